#pragma once

// What the clock tests observe: the bytes that reach a recorded MIDI output, with the time they
// arrived on the scheduler's clock, and the log lines written meanwhile.

#include "ClockOutput.h"
#include "ClockScheduler.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct SentMidi
{
    std::vector<std::uint8_t> bytes;
    double atMs = 0.0;
    juce::String device;
};

class MidiRecord
{
public:
    void add(const std::uint8_t* bytes, int count, const juce::String& device)
    {
        const double at = ClockScheduler::nowMs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({std::vector<std::uint8_t>(bytes, bytes + count), at, device});
            byteCount += static_cast<std::size_t>(count);
        }
        changed.notify_all();
    }

    std::vector<SentMidi> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> all;
        for (const auto& m : messages())
            all.insert(all.end(), m.bytes.begin(), m.bytes.end());
        return all;
    }

    // Waits until at least `count` bytes arrived; false on time-out.
    bool waitForBytes(std::size_t count, int timeoutMs = 10000) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return byteCount >= count; });
    }

private:
    mutable std::mutex mutex; // guards sent and byteCount
    mutable std::condition_variable changed;
    std::vector<SentMidi> sent;
    std::size_t byteCount = 0;
};

class RecordingClockOutput final : public ClockOutputDevice
{
public:
    RecordingClockOutput(MidiRecord& target, juce::String deviceName) : record(target), name(std::move(deviceName)) {}
    void sendNow(const std::uint8_t* bytes, int count) override { record.add(bytes, count, name); }

private:
    MidiRecord& record;
    const juce::String name;
};

// Devices of a pretend machine: the listed outputs open, publishing works when allowed.
class RecordingClockDevices final : public ClockOutputDevices
{
public:
    RecordingClockDevices(MidiRecord& target, std::vector<juce::String> outputs, bool canPublish)
        : record(target), names(std::move(outputs)), publishes(canPublish)
    {
    }

    std::unique_ptr<ClockOutputDevice> publishVirtual(const juce::String& name) override
    {
        if (!publishes)
            return nullptr;
        return std::make_unique<RecordingClockOutput>(record, name);
    }

    std::unique_ptr<ClockOutputDevice> openNamed(const juce::String& name) override
    {
        if (std::find(names.begin(), names.end(), name) == names.end())
            return nullptr;
        return std::make_unique<RecordingClockOutput>(record, name);
    }

private:
    MidiRecord& record;
    const std::vector<juce::String> names;
    const bool publishes;
};

// Collects the framework's log lines while it is installed.
class LogCapture final : public juce::Logger
{
public:
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

    int count(const std::string& line) const
    {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

protected:
    void logMessage(const juce::String& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back(message.toStdString());
    }

private:
    mutable std::mutex mutex; // guards captured
    std::vector<std::string> captured;
};

// Percentiles of a set of figures, for the reports the timing tests print.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Arrival latency of audio through two links on loopback. The offerer streams Opus
// frames in real time at its host rate, with an impulse every ~50 ms at a position that
// moves through the frame; the answerer runs at 48 kHz. An impulse's latency is the time
// from its capture instant (when it would have been recorded) to the arrival of the
// decoded block holding it. Converted rates add the converter's delay on top of the
// equal-rate figure; the link's reported resampler latency is printed beside it.
#include "peer_test_support.h"

#include "audio/audio_sender.h"
#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace peertest;

// What the answerer's audio callback saw: when each loud sample arrived, and block sizes.
struct Arrivals {
    std::mutex mutex; // guards everything below
    long frames = 0;
    long lastPeak = -100000;
    std::vector<Clock::time_point> peaks;
    std::vector<int> blocks;

    void take(const float* samples, int n)
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back(n);
        for (int i = 0; i < n; ++i, ++frames)
            if (samples[i] > 0.2f && frames - lastPeak > 200) {
                lastPeak = frames;
                peaks.push_back(now);
            }
    }
};

struct Result {
    double medianMs = 0, meanMs = 0, worstMs = 0, reportedMs = 0;
    int impulses = 0, found = 0, minBlock = 0, maxBlock = 0;
};

Result run(const char* transport, int offererRate, int answererRate)
{
    LoopbackOnly loopback;
    Recorder offererRec, answererRec; // outlive the links
    Arrivals arrivals;
    auto offererInfo = localInfo("offerer-socket", transport, offererRate);
    auto answererInfo = localInfo("answerer-socket", transport, answererRate);
    auto offererCb = offererRec.callbacks("answerer-socket");
    auto answererCb = answererRec.callbacks("offerer-socket");
    answererCb.onAudio = [&arrivals](const std::string&, const std::string&, const float* s, int n, int, int) {
        arrivals.take(s, n);
    };
    auto offererGone = std::make_shared<LinkGone>();
    auto answererGone = std::make_shared<LinkGone>();
    auto offerer = makeLink(offererGone, std::string("answerer-socket"), true, offererInfo,
                            std::vector<std::string>{}, offererCb);
    auto answerer = makeLink(answererGone, std::string("offerer-socket"), false, answererInfo,
                             std::vector<std::string>{}, answererCb);
    std::weak_ptr<QuorvantaPeer> toAnswerer = answerer, toOfferer = offerer;
    offererRec.relay = [toAnswerer](const std::string& p) {
        if (auto l = toAnswerer.lock())
            l->onRemoteSignal(json::parse(p));
    };
    answererRec.relay = [toOfferer](const std::string& p) {
        if (auto l = toOfferer.lock())
            l->onRemoteSignal(json::parse(p));
    };
    answerer->start();
    offerer->start();

    const bool rtp = std::string(transport) == quorvanta::kTransportNativeRtp;
    const bool ready = waitFor([&] {
        return offererRec.saw("audio channel 'audio-channel' OPEN") &&
               answererRec.saw("audio channel 'audio-channel' OPEN") &&
               (!rtp || (offererRec.saw("RTP track '0' OPEN") && answererRec.saw("RTP track '0' OPEN")));
    });
    Result r;
    if (!ready) {
        std::fprintf(stderr, "links did not open\n");
        releaseLink(offerer, *offererGone);
        releaseLink(answerer, *answererGone);
        return r;
    }
    r.reportedMs = answerer->resamplerLatencyMs();

    const int frameLen = rtp ? 960 : 120;
    quorvanta::AudioSender sender(frameLen, 2, 48000, 192000, 6, false, true);
    const long spacing = offererRate / 20 + 3; // ~50 ms, moving through the frame
    const long warmUp = offererRate / 5;
    const long total = offererRate * 3L;
    std::vector<long> impulseAt;
    for (long s = warmUp; s < total - offererRate / 5; s += spacing)
        impulseAt.push_back(s);

    std::vector<float> planar(2 * static_cast<std::size_t>(frameLen));
    const auto t0 = Clock::now();
    const auto at = [&](long sample) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(sample) / offererRate));
    };
    std::size_t next = 0;
    for (long start = 0; start + frameLen <= total; start += frameLen) {
        std::fill(planar.begin(), planar.end(), 0.0f);
        while (next < impulseAt.size() && impulseAt[next] < start + frameLen) {
            planar[static_cast<std::size_t>(impulseAt[next] - start)] = 0.9f;
            planar[static_cast<std::size_t>(frameLen + impulseAt[next] - start)] = 0.9f;
            ++next;
        }
        // A frame leaves once its last sample has been captured.
        std::this_thread::sleep_until(at(start + frameLen));
        const auto* frame = sender.encode(planar.data());
        if (frame == nullptr)
            continue;
        if (rtp)
            offerer->sendRtpAudio(sender.lastOpusPayload().data(), sender.lastOpusPayload().size());
        else
            offerer->sendAudioFrame(frame->data(), frame->size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> ms;
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (std::size_t i = 0; i < std::min(arrivals.peaks.size(), impulseAt.size()); ++i)
            ms.push_back(std::chrono::duration<double, std::milli>(arrivals.peaks[i] - at(impulseAt[i])).count());
        if (!arrivals.blocks.empty()) {
            // The first blocks carry the start-up; the steady state is what the ring sees.
            const auto from = arrivals.blocks.begin() + static_cast<std::ptrdiff_t>(arrivals.blocks.size() / 10);
            r.minBlock = *std::min_element(from, arrivals.blocks.end());
            r.maxBlock = *std::max_element(from, arrivals.blocks.end());
        }
    }
    r.impulses = static_cast<int>(impulseAt.size());
    r.found = static_cast<int>(ms.size());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        r.medianMs = ms[ms.size() / 2];
        r.meanMs = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
        r.worstMs = ms.back();
    }

    releaseLink(offerer, *offererGone);
    releaseLink(answerer, *answererGone);
    return r;
}

} // namespace

int main()
{
    struct Config {
        const char* transport;
        int offererRate;
    };
    const Config configs[] = {{quorvanta::kTransportUdp, 48000},
                              {quorvanta::kTransportUdp, 44100},
                              {quorvanta::kTransportNativeRtp, 48000},
                              {quorvanta::kTransportNativeRtp, 44100}};
    std::printf("%-28s %7s %9s %9s %9s %11s %9s %11s\n", "transport", "from Hz", "median", "mean", "worst",
                "reported", "found", "blocks");
    for (const auto& c : configs) {
        const Result r = run(c.transport, c.offererRate, 48000);
        std::printf("%-28s %7d %6.2f ms %6.2f ms %6.2f ms %8.2f ms %4d/%-4d %4d..%-4d\n", c.transport,
                    c.offererRate, r.medianMs, r.meanMs, r.worstMs, r.reportedMs, r.found, r.impulses, r.minBlock,
                    r.maxBlock);
    }
    return 0;
}

// The stand-alone application: the framework's plug-in window, with a first start that
// captures the input, and SIGTERM / SIGINT quitting the way the window's close button does.

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "PluginProcessor.h"
#include "peer/quorvanta_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{

// The wrapper's stored option; absent on a fresh install, where the wrapper would mute.
constexpr const char* muteInputKey = "shouldMuteInput";

int quitPipe[2] = {-1, -1};

extern "C" void requestQuitFromSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quitPipe[1], &byte, 1);
}

// Benchmarks watch a member's jitter buffer from outside through this trace: every 100 ms, one
// line per member on standard output, from the same snapshot the editor reads.
class FillTrace : public juce::Timer
{
public:
    explicit FillTrace(juce::StandaloneFilterWindow& w) : window(w) { startTimer(100); }
    ~FillTrace() override { stopTimer(); }

    void timerCallback() override
    {
        auto* holder = window.getPluginHolder();
        auto* processor = holder != nullptr ? dynamic_cast<QuorvantaAudioProcessor*>(holder->processor.get()) : nullptr;
        if (processor == nullptr || !processor->engine)
            return;
        const auto now = juce::Time::getMillisecondCounterHiRes();
        for (const auto& p : processor->engine->snapshot().peers)
            std::printf("fill-trace %.1f %s fill=%.3f target=%.3f splices=%d trimmed=%d underruns=%d "
                        "arrival=%.3f input=%.3f wait=%.3f jitter=%.3f\n",
                        now, p.name.toRawUTF8(), static_cast<double>(p.fillMs), static_cast<double>(p.targetMs),
                        p.splices, p.trimmedFrames, p.underrunFrames, p.arrivalLatencyMs, p.remoteInputMs,
                        p.ringWaitMs.figure(), p.jitterBufferMs);
        std::fflush(stdout);
    }

private:
    juce::StandaloneFilterWindow& window;
};

class QuorvantaStandaloneApp : public juce::JUCEApplication
{
public:
    QuorvantaStandaloneApp()
    {
        // The same settings file as the framework's own stand-alone application.
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        properties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        auto* settings = properties.getUserSettings();
        // A musician's first start sends the input to the room; the option stays for muting.
        if (settings != nullptr && !settings->containsKey(muteInputKey))
            settings->setValue(muteInputKey, false);

        // Tests keep every link's candidates on one address (loopback) through this variable.
        if (const char* bind = std::getenv("QUORVANTA_TEST_BIND_ADDRESS"); bind != nullptr && *bind != '\0')
            quorvanta::QuorvantaPeer::setBindAddressForTesting(bind);

        window = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
            settings, false);
        window->setVisible(true);
        if (const char* trace = std::getenv("QUORVANTA_TEST_FILL_TRACE"); trace != nullptr && *trace != '\0')
            fillTrace = std::make_unique<FillTrace>(*window);
        watchQuitSignals();
    }

    void shutdown() override
    {
        if (quitPipe[0] >= 0)
            juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
        fillTrace = nullptr;
        window = nullptr;
        properties.saveIfNeeded();
    }

    // The window's close button, a signal and the system all end here.
    void systemRequestedQuit() override
    {
        if (window != nullptr)
            window->pluginHolder->savePluginState();
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            juce::Timer::callAfterDelay(100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        else
            quit();
    }

private:
    // A signal handler may only write to a pipe; the message thread reads it and quits.
    void watchQuitSignals()
    {
        if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [this](int fd) {
            char bytes[16];
            while (::read(fd, bytes, sizeof bytes) > 0)
            {
            }
            systemRequestedQuit();
        });
        struct sigaction action{};
        action.sa_handler = requestQuitFromSignal;
        sigemptyset(&action.sa_mask);
        // A second signal ends the process the ordinary way, should the quit hang.
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<FillTrace> fillTrace;
};

} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new QuorvantaStandaloneApp();
}

// The real stand-alone application on a dummy JACK server: what it does with its input,
// how it starts for the first time, and how it stops on a signal.

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;

constexpr double rate = 48000.0;

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StandalonePassThrough, ToneComesOutOnBothChannelsUnchanged)
{
    Session session({false, 1, 2});
    REQUIRE_SESSION(session);
    auto* app = session.startInstance({});
    ASSERT_NE(app, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(app->inputPort(1), app->outputPort(1), 30s)) << "no pass-through";

    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(2.0 * rate));
    const auto played = session.play(tone, {app->inputPort(1), app->inputPort(2)},
                                     {app->outputPort(1), app->outputPort(2)}, static_cast<std::size_t>(0.2 * rate));
    ASSERT_TRUE(played.ok) << session.error();
    const auto jackLag = played.jack.measurement.lag;
    ASSERT_TRUE(jackLag.valid);
    for (const auto& heard : played.sources)
    {
        SCOPED_TRACE(heard.port);
        const auto& m = heard.measurement;
        ASSERT_TRUE(m.tone.valid);
        EXPECT_NEAR(m.tone.frequencyHz, 997.0, 0.1);
        EXPECT_NEAR(m.tone.levelDbfs, -12.0, 0.1);
        ASSERT_TRUE(m.lag.valid);
        // The wrapper processes inside JACK's cycle: nothing beyond JACK's own latency.
        EXPECT_EQ(m.lag.frames, jackLag.frames);
    }
}

TEST(StandalonePassThrough, ClicksArriveAfterJacksOwnLatencyOnly)
{
    Session session({false, 1, 1});
    REQUIRE_SESSION(session);
    auto* app = session.startInstance({});
    ASSERT_NE(app, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(app->inputPort(1), app->outputPort(1), 30s)) << "no pass-through";

    const auto clicks = probe::makeClicks(rate, -6.0, static_cast<std::size_t>(2.0 * rate),
                                          static_cast<std::size_t>(0.01 * rate), static_cast<std::size_t>(0.1 * rate));
    const auto played =
        session.play(clicks, {app->inputPort(1)}, {app->outputPort(1)}, static_cast<std::size_t>(0.05 * rate));
    ASSERT_TRUE(played.ok) << session.error();
    const auto& jack = played.jack.measurement.clicks;
    const auto& heard = played.sources.front().measurement.clicks;
    ASSERT_FALSE(jack.lags.empty());
    // A loaded machine may drop a cycle of the application now and then, and a click with it.
    ASSERT_GE(heard.lags.size(), clicks.clickFrames.size() / 2);
    EXPECT_EQ(probe::median(heard.lags), probe::median(jack.lags));
    // One-sample clicks come through whole: the pass-through is not filtered.
    EXPECT_NEAR(played.sources.front().measurement.peakDbfs, -6.0, 0.01);
}

struct MuteCase
{
    const char* name;
    std::optional<bool> storedMute;
    bool heard;
};

class StandaloneFirstStart : public ::testing::TestWithParam<MuteCase>
{
};

// A fresh install has no stored mute option: the input is captured. A stored choice holds.
TEST_P(StandaloneFirstStart, InputIsCapturedUnlessTheUserMutedIt)
{
    const auto& param = GetParam();
    Session session({false, 1, 1});
    REQUIRE_SESSION(session);
    InstanceOptions options;
    options.muteInput = param.storedMute;
    auto* app = session.startInstance(options);
    ASSERT_NE(app, nullptr) << session.error();

    if (param.heard)
    {
        EXPECT_TRUE(session.waitUntilHeard(app->inputPort(1), app->outputPort(1), 30s));
    }
    else
    {
        // Give the device time to run before listening for silence.
        std::this_thread::sleep_for(2s);
        const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(1.0 * rate));
        const auto played =
            session.play(tone, {app->inputPort(1)}, {app->outputPort(1)}, static_cast<std::size_t>(0.1 * rate));
        ASSERT_TRUE(played.ok) << session.error();
        EXPECT_TRUE(played.jack.measurement.tone.valid);
        EXPECT_LT(played.sources.front().measurement.peakDbfs, -90.0);
    }

    // The option stays the wrapper's: saved at quit, muted or not.
    const auto status = app->stop(SIGTERM, 20s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    const auto settings = readAll(app->settingsPath());
    EXPECT_NE(settings.find(std::string("name=\"shouldMuteInput\" val=\"") + (param.heard ? "0" : "1") + "\""),
              std::string::npos)
        << settings;
}

INSTANTIATE_TEST_SUITE_P(MuteOption, StandaloneFirstStart,
                         ::testing::Values(MuteCase{"FreshInstall", std::nullopt, true},
                                           MuteCase{"StoredUnmuted", false, true},
                                           MuteCase{"StoredMuted", true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

struct SignalCase
{
    const char* name;
    int signal;
};

class StandaloneSignal : public ::testing::TestWithParam<SignalCase>
{
};

// Stopped by a signal, the application quits as when its window closes: the engine goes.
TEST_P(StandaloneSignal, QuitsCleanlyAndTheEngineShutsDown)
{
    Session session({false, 1, 1});
    REQUIRE_SESSION(session);
    auto* app = session.startInstance({});
    ASSERT_NE(app, nullptr) << session.error();
    ASSERT_TRUE(app->waitForLog("engine created", 30s)) << app->log();
    ASSERT_TRUE(session.waitUntilHeard(app->inputPort(1), app->outputPort(1), 30s));

    const auto status = app->stop(GetParam().signal, 20s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(app->log().find("engine shutting down"), std::string::npos) << app->log();
}

INSTANTIATE_TEST_SUITE_P(Signals, StandaloneSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Interrupt", SIGINT}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace quorvanta::e2e

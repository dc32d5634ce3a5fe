// Two and three real stand-alone applications in one room on the dummy JACK server: what one
// plays into its input comes out of the others, on every transport and quality.

#include "e2e_session.h"
#include "peer/transport_vocabulary.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace quorvanta::e2e
{
namespace
{

// The test tone as it was played: 997 Hz at -12 dBFS, heard within 1 Hz and 1 dB.
constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -12.0;
constexpr double kToneTolerance = 1.0;

void expectTheTone(const probe::Measurement& m)
{
    ASSERT_TRUE(m.tone.valid);
    EXPECT_NEAR(m.tone.frequencyHz, kToneHz, kToneTolerance);
    EXPECT_NEAR(m.tone.levelDbfs, kToneDbfs, kToneTolerance);
}

// What expectTheTone checks, as a verdict.
bool isTheTone(const probe::Measurement& m)
{
    return m.tone.valid && std::abs(m.tone.frequencyHz - kToneHz) <= kToneTolerance &&
           std::abs(m.tone.levelDbfs - kToneDbfs) <= kToneTolerance;
}

using namespace std::chrono_literals;

constexpr double rate = 48000.0;

InstanceOptions member(const std::string& room, const std::string& name)
{
    InstanceOptions options;
    options.room = room;
    options.displayName = name;
    return options;
}

std::int32_t to16(float sample)
{
    return static_cast<std::int32_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

// The share of the settled played samples that come out equal in 16 bits at one of the lags the
// recording holds for a stretch. The lag itself moves by whole cycles when a loaded machine drops
// or holds one, so each stretch has its own constant lag.
double share16BitExact(const std::vector<float>& played, const std::vector<float>& recorded, std::int64_t maxLag)
{
    // Leave the first half second: the link's fade-in and the buffer settling.
    const auto first = static_cast<std::size_t>(rate / 2);
    if (played.size() <= first)
        return 0.0;
    const auto count = played.size() - first;
    const auto equalAt = [&](std::size_t i, std::int64_t lag) {
        const auto at = static_cast<std::int64_t>(i) + lag;
        return at < static_cast<std::int64_t>(recorded.size()) &&
               to16(played[i]) == to16(recorded[static_cast<std::size_t>(at)]);
    };
    std::vector<std::int64_t> stretchLags;
    for (std::int64_t lag = 0; lag <= maxLag; ++lag)
    {
        // Every 8th sample tells a lag that holds for 20 ms or more; a tone matches elsewhere
        // only by chance.
        std::size_t same = 0;
        for (std::size_t i = first; i < played.size(); i += 8)
            same += equalAt(i, lag) ? 1 : 0;
        if (same >= static_cast<std::size_t>(0.02 * rate / 8))
            stretchLags.push_back(lag);
    }
    std::size_t exact = 0;
    for (std::size_t i = first; i < played.size(); ++i)
        exact += std::any_of(stretchLags.begin(), stretchLags.end(), [&](std::int64_t lag) { return equalAt(i, lag); })
                     ? 1
                     : 0;
    return static_cast<double>(exact) / static_cast<double>(count);
}

// A plays a tone into both inputs and B's outputs carry it unchanged; with lossless audio on a
// data channel, exact in 16 bits between the cycles a loaded machine drops.
void expectToneFromAHeardAtB(int framesPerPeriod, const std::string& transport, const std::string& quality)
{
    Session::Options options;
    options.probeOutputs = 1;
    options.probeInputs = 2;
    options.jackFramesPerPeriod = framesPerPeriod;
    Session session(options);
    REQUIRE_SESSION(session);
    auto a = member("tone", "A");
    a.transport = transport;
    a.audioQuality = quality;
    auto b = member("tone", "B");
    b.transport = transport;
    b.audioQuality = quality;
    auto* A = session.startInstance(a);
    ASSERT_NE(A, nullptr) << session.error();
    auto* B = session.startInstance(b);
    ASSERT_NE(B, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(A->inputPort(1), B->outputPort(1), 90s))
        << "B never heard A\nA: " << A->log() << "\nB: " << B->log();

    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(3.0 * rate));
    const auto played = session.play(tone, {A->inputPort(1), A->inputPort(2)}, {B->outputPort(1), B->outputPort(2)},
                                     static_cast<std::size_t>(0.5 * rate));
    ASSERT_TRUE(played.ok) << session.error();
    for (const auto& heard : played.sources)
    {
        SCOPED_TRACE(heard.port);
        const auto& m = heard.measurement;
        ASSERT_NO_FATAL_FAILURE(expectTheTone(m));
        if (quality == "lossless" && transport != kTransportNativeRtp)
        {
            // Cycles a loaded machine drops or holds move the lag; between them it is exact.
            const double exact = share16BitExact(tone.samples, heard.samples, static_cast<std::int64_t>(0.5 * rate));
            EXPECT_GE(exact, 0.25) << "16-bit exact share " << exact;
            std::printf("16-bit exact share %s: %.3f\n", heard.port.c_str(), exact);
        }
    }
}

class RoomTone : public ::testing::TestWithParam<std::tuple<std::string, std::string>>
{
};

TEST_P(RoomTone, ToneFromAIsHeardAtBUnchanged)
{
    const auto& [transport, quality] = GetParam();
    expectToneFromAHeardAtB(128, transport, quality);
}

// A host block of 2048 frames fills the processor's whole scratch buffer every block.
TEST(RoomToneAtLargeBlocks, ToneFromAIsHeardAtBAt2048FramesPerPeriod)
{
    expectToneFromAHeardAtB(2048, "", "high");
}

std::string caseName(const ::testing::TestParamInfo<RoomTone::ParamType>& info)
{
    std::string name;
    for (const char c : std::get<0>(info.param) + "_" + std::get<1>(info.param))
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (c == '_' || c == ' ')
            name += '_';
    name.erase(std::unique(name.begin(), name.end(), [](char x, char y) { return x == '_' && y == '_'; }),
               name.end());
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, RoomTone,
                         ::testing::Combine(::testing::ValuesIn(supportedTransports()),
                                            ::testing::Values(std::string("high"), std::string("lossless"))),
                         caseName);

// Dropouts in the settled recording: stretches of 128-frame blocks whose level is more than 3 dB
// off the tone's, those less than 150 ms apart counted as one. A ring that keeps running dry makes
// one every few hundred milliseconds (eight or so in the stretch measured, at the default buffer
// and a rate 8 % off); a loaded machine's stall makes one now and then.
int dropouts(const std::vector<float>& heard, double heardRate, double levelDbfs)
{
    const double expectedRms = probe::dbfsToAmplitude(levelDbfs) / std::sqrt(2.0);
    // From 0.8 s into the tone to 0.3 s before its end, where every recording of it has the tone.
    const auto begin = static_cast<std::size_t>(0.8 * heardRate);
    const auto end = std::min(static_cast<std::size_t>(2.7 * heardRate), heard.size());
    int stretches = 0;
    std::size_t lastOff = 0;
    bool any = false;
    for (std::size_t at = begin; at + 128 <= end; at += 128)
    {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 128; ++i)
            sum += static_cast<double>(heard[i]) * heard[i];
        const double db = 20.0 * std::log10(std::sqrt(sum / 128.0) / expectedRms + 1e-12);
        if (std::abs(db) <= 3.0)
            continue;
        if (!any || static_cast<double>(at - lastOff) >= 0.15 * heardRate)
            ++stretches;
        any = true;
        lastOff = at;
    }
    return stretches;
}

// A tone played into from's inputs is heard at to's outputs at its pitch and level, with no more
// dropouts than a loaded machine's stalls make, whichever JACK servers the two run on.
void expectHeardWhole(Session& session, AppInstance* from, AppInstance* to)
{
    SCOPED_TRACE(from->jackClient() + " on server " + std::to_string(from->server()) + " to " + to->jackClient() +
                 " on server " + std::to_string(to->server()));
    ASSERT_TRUE(session.waitUntilHeard(*from, 1, *to, 1, 90s))
        << "never heard\nfrom: " << from->log() << "\nto: " << to->log();
    const double fromRate = session.sampleRate(from->server());
    const double toRate = session.sampleRate(to->server());
    const auto tone = probe::makeTone(fromRate, 997.0, -12.0, static_cast<std::size_t>(3.0 * fromRate));
    // A loaded machine's stalls (host cycles lost, a thread kept off its CPU) make a dropout
    // now and then; a ring that runs dry or a wrong rate misses on every take. A take that
    // misses is played again, up to three.
    constexpr int kTakes = 3;
    constexpr int kMostDropouts = 4;
    for (int take = 1; take <= kTakes; ++take)
    {
        SCOPED_TRACE("take " + std::to_string(take));
        const auto played =
            session.playAcross(from->server(), tone, {from->inputPort(1), from->inputPort(2)}, to->server(),
                               {to->outputPort(1), to->outputPort(2)}, static_cast<std::size_t>(0.5 * fromRate));
        ASSERT_TRUE(played.ok) << session.error();
        ASSERT_EQ(played.sources.size(), 2u);
        // The take that counts is the first good one, or the last.
        bool good = true;
        std::vector<int> off;
        for (const auto& heard : played.sources)
        {
            const auto& m = heard.measurement;
            // The tone's settled part starts at its lag in the recording.
            const auto from0 = static_cast<std::size_t>(std::max<std::int64_t>(m.lag.frames, 0));
            const std::vector<float> settled(heard.samples.begin() +
                                                 static_cast<std::ptrdiff_t>(std::min(from0, heard.samples.size())),
                                             heard.samples.end());
            off.push_back(m.tone.valid ? dropouts(settled, toRate, -12.0) : -1);
            std::printf("take %d, %s: %.2f Hz, %.2f dBFS, %d dropouts, xruns %u\n", take, heard.port.c_str(),
                        m.tone.frequencyHz, m.tone.levelDbfs, off.back(), played.xruns);
            good = good && isTheTone(m) && off.back() <= kMostDropouts;
        }
        if (!good && take < kTakes)
            continue;
        for (std::size_t i = 0; i < played.sources.size(); ++i)
        {
            SCOPED_TRACE(played.sources[i].port);
            ASSERT_NO_FATAL_FAILURE(expectTheTone(played.sources[i].measurement));
            EXPECT_LE(off[i], kMostDropouts);
        }
        break;
    }
}

// Two stand-alones whose hosts run at 44100 and 48000 Hz, each on a dummy JACK server of its own
// rate: both hear the other at the right pitch and level, whichever joined first (the member in
// the room offers, the newcomer answers).
struct MixedRateCase
{
    const char* name;
    const char* transport;
    bool slowerJoinsFirst;
};

class MixedRateRoom : public ::testing::TestWithParam<MixedRateCase>
{
};

TEST_P(MixedRateRoom, EachHearsTheOtherAtItsPitch)
{
    const auto& c = GetParam();
    Session::Options options;
    options.probeOutputs = 1;
    options.probeInputs = 2;
    options.sampleRate = 48000.0;
    options.secondRate = 44100.0;
    Session session(options);
    REQUIRE_SESSION(session);
    auto slower = member("mixed", "S");
    slower.transport = c.transport;
    slower.onSecondServer = true;
    auto faster = member("mixed", "F");
    faster.transport = c.transport;
    AppInstance* first = session.startInstance(c.slowerJoinsFirst ? slower : faster);
    ASSERT_NE(first, nullptr) << session.error();
    AppInstance* second = session.startInstance(c.slowerJoinsFirst ? faster : slower);
    ASSERT_NE(second, nullptr) << session.error();

    for (const auto& [from, to] : {std::make_pair(first, second), std::make_pair(second, first)})
        ASSERT_NO_FATAL_FAILURE(expectHeardWhole(session, from, to));
    EXPECT_TRUE(first->running() && second->running());
}

INSTANTIATE_TEST_SUITE_P(
    Roles, MixedRateRoom,
    ::testing::Values(MixedRateCase{"NativeRtp44100Offers", kTransportNativeRtp, true},
                      MixedRateCase{"NativeRtp48000Offers", kTransportNativeRtp, false},
                      MixedRateCase{"DataChannelUdp44100Offers", kTransportUdp, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A sender whose host runs large blocks (on a dummy JACK server of its own) arrives in bursts, one
// per block; a member at 128 frames hears it whole on either path.
using LargeBlockCase = std::tuple<int, std::string>; // the sender's block, the transport

class LargeBlockSender : public ::testing::TestWithParam<LargeBlockCase>
{
};

TEST_P(LargeBlockSender, IsHeardWholeByAMemberAt128Frames)
{
    const auto& [block, transport] = GetParam();
    Session::Options options;
    options.probeOutputs = 1;
    options.probeInputs = 2;
    options.secondRate = rate;
    options.secondFramesPerPeriod = block;
    Session session(options);
    REQUIRE_SESSION(session);
    auto sender = member("blocks", "A");
    sender.transport = transport;
    sender.onSecondServer = true;
    auto listener = member("blocks", "B");
    listener.transport = transport;
    AppInstance* a = session.startInstance(sender);
    ASSERT_NE(a, nullptr) << session.error();
    AppInstance* b = session.startInstance(listener);
    ASSERT_NE(b, nullptr) << session.error();
    ASSERT_NO_FATAL_FAILURE(expectHeardWhole(session, a, b));
    EXPECT_TRUE(a->running() && b->running());
}

INSTANTIATE_TEST_SUITE_P(Blocks, LargeBlockSender,
                         ::testing::Combine(::testing::Values(512, 1024, 2048),
                                            ::testing::Values(std::string(kTransportUdp),
                                                              std::string(kTransportNativeRtp))),
                         [](const auto& testInfo)
                         {
                             return "At" + std::to_string(std::get<0>(testInfo.param)) +
                                    (std::get<1>(testInfo.param) == kTransportUdp ? "_DataChannelUdp" : "_NativeRtp");
                         });

TEST(RoomMembers, MemberLeavingAndRejoiningIsHeardAgain)
{
    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    auto* A = session.startInstance(member("rejoin", "A"));
    ASSERT_NE(A, nullptr) << session.error();
    auto* B = session.startInstance(member("rejoin", "B"));
    ASSERT_NE(B, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(B->inputPort(1), A->outputPort(1), 90s)) << "A never heard B";

    // B leaves while A hears it: the tone is still playing into B's input when B quits.
    const auto stopped = B->stop(SIGTERM, 10s);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(A->running()) << "A ended when B left\n" << A->log();

    auto* again = session.startInstance(member("rejoin", "B"));
    ASSERT_NE(again, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(again->inputPort(1), A->outputPort(1), 90s))
        << "A does not hear B after it rejoined\nA: " << A->log();

    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(2.0 * rate));
    const auto played =
        session.play(tone, {again->inputPort(1)}, {A->outputPort(1)}, static_cast<std::size_t>(0.5 * rate));
    ASSERT_TRUE(played.ok) << session.error();
    const auto& m = played.sources.front().measurement;
    ASSERT_NO_FATAL_FAILURE(expectTheTone(m));
    EXPECT_TRUE(A->running());
}

TEST(RoomMembers, RecordExecutiveHearsEveryoneAndSendsNothing)
{
    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    auto* A = session.startInstance(member("record", "A"));
    ASSERT_NE(A, nullptr) << session.error();
    auto* B = session.startInstance(member("record", "B"));
    ASSERT_NE(B, nullptr) << session.error();
    auto c = member("record", "C");
    c.recordExecutive = true;
    auto* C = session.startInstance(c);
    ASSERT_NE(C, nullptr) << session.error();
    ASSERT_TRUE(session.waitUntilHeard(A->inputPort(1), C->outputPort(1), 90s)) << "C never heard A\n" << C->log();
    ASSERT_TRUE(session.waitUntilHeard(B->inputPort(1), C->outputPort(1), 90s)) << "C never heard B\n" << C->log();
    // C delays the member that reaches it sooner, and a delay that moves glides, which bends the
    // tone: the tone plays once C's alignment has settled on what A's and B's packets wait (or
    // after 30 s in any case, when the tone itself says whether a delay moved).
    waitForSteadyAlignment(*C, 3s, 30s);

    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(2.0 * rate));
    for (auto* from : {A, B})
    {
        SCOPED_TRACE(from->jackClient());
        const auto played =
            session.play(tone, {from->inputPort(1)}, {C->outputPort(1)}, static_cast<std::size_t>(0.5 * rate));
        ASSERT_TRUE(played.ok) << session.error();
        const auto& m = played.sources.front().measurement;
        ASSERT_NO_FATAL_FAILURE(expectTheTone(m));
    }

    // What C plays into its input reaches neither A nor B: only its own pass-through.
    const auto played = session.play(tone, {C->inputPort(1), C->inputPort(2)},
                                     {A->outputPort(1), B->outputPort(1)}, static_cast<std::size_t>(0.5 * rate));
    ASSERT_TRUE(played.ok) << session.error();
    for (const auto& heard : played.sources)
    {
        SCOPED_TRACE(heard.port);
        EXPECT_LT(heard.measurement.peakDbfs, -60.0);
    }
    EXPECT_TRUE(A->running() && B->running() && C->running());
}

} // namespace
} // namespace quorvanta::e2e

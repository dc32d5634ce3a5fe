// A sender as the engine thread is one: every 2.5 ms (a data-channel frame of 120 samples at
// 48 kHz) it wakes, encodes one stereo Opus frame at the engine's settings and sends it as a UDP
// datagram on loopback, while twice as many threads as the machine has cores spin as ordinary
// work. The gaps between two sends are what a receiver hears as dry spells.
//
//   quorvanta_sender_load_bench [seconds per take=20] [takes of each kind=2]
//
// Takes alternate: the sender at the priority of ordinary work (a plain thread, as before) and
// on the audio road (rtc::raiseToAudioRoad, as the engine thread now runs). Each take is bounded
// by its seconds; at most 120 s and 5 takes of each kind.

#include "audio/opus_encoder_core.h"
#include "rtc/thread_priority.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int kFrame = 120;
constexpr auto kPeriod = std::chrono::microseconds(2500);

struct Take
{
    bool raised = false;
    std::string priority;
    double longestMs = 0.0;
    double p999Ms = 0.0;
    long over10ms = 0;
    long over30ms = 0;
    long packets = 0;
};

Take runTake(bool raise, int seconds, int loaders)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < loaders; ++i)
        load.emplace_back(
            [&stop]
            {
                rtc::lowerToOrdinaryWork();
                volatile std::uint64_t x = 1;
                while (!stop.load(std::memory_order_relaxed))
                    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            });

    Take take;
    std::thread sender(
        [&]
        {
            if (raise)
            {
                const auto got = rtc::raiseToAudioRoad();
                take.raised = got.raised;
                take.priority = got.text;
            }
            else
                take.priority = "ordinary work";
            quorvanta::OpusEncoderCore encoder(kFrame, 2, 48000, 192000, true);
            encoder.SetComplexity(6);
            std::vector<float> planar(2 * kFrame);
            std::vector<std::uint8_t> packet(static_cast<std::size_t>(std::max<std::uint64_t>(encoder.maxPacketBytes, 1500)));
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9); // discard: nothing listens, the send is what counts
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<double> gaps;
            gaps.reserve(static_cast<std::size_t>(seconds) * 400 + 16);
            double phase = 0.0;
            const auto end = Clock::now() + std::chrono::seconds(seconds);
            auto next = Clock::now();
            Clock::time_point last{};
            while (Clock::now() < end)
            {
                next += kPeriod;
                std::this_thread::sleep_until(next);
                for (int i = 0; i < kFrame; ++i, phase += 2.0 * M_PI * 997.0 / 48000.0)
                    planar[i] = planar[kFrame + i] = static_cast<float>(0.25 * std::sin(phase));
                const int bytes = encoder.Encode(planar.data(), packet.data(), 2);
                ::sendto(fd, packet.data(), static_cast<std::size_t>(std::max(bytes, 1)), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
                const auto now = Clock::now();
                if (last != Clock::time_point{})
                    gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                // A late pass does not send a burst to catch up, as the engine's does not either.
                if (now > next + kPeriod)
                    next = now;
            }
            ::close(fd);
            take.packets = static_cast<long>(gaps.size()) + 1;
            for (const double g : gaps)
            {
                take.over10ms += g > 10.0 ? 1 : 0;
                take.over30ms += g > 30.0 ? 1 : 0;
            }
            if (!gaps.empty())
            {
                std::sort(gaps.begin(), gaps.end());
                take.longestMs = gaps.back();
                take.p999Ms = gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(0.999 * gaps.size()))];
            }
        });
    sender.join();
    stop.store(true);
    for (auto& t : load)
        t.join();
    return take;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 20, 1, 120);
    const int takes = std::clamp(argc > 2 ? std::atoi(argv[2]) : 2, 1, 5);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int loaders = 2 * cores;
    std::printf("sender every 2.5 ms (Opus 120 samples, stereo, 192 kb/s, complexity 6), %d spinning threads of "
                "ordinary work on %d cores, %d s a take\n",
                loaders, cores, seconds);
    std::printf("%-10s %-46s %8s %10s %10s %9s %9s\n", "take", "sender's priority", "packets", "longest ms",
                "99.9% ms", ">10 ms", ">30 ms");
    for (int i = 0; i < takes; ++i)
        for (const bool raise : {false, true})
        {
            const Take t = runTake(raise, seconds, loaders);
            std::printf("%-10s %-46s %8ld %10.2f %10.2f %9ld %9ld\n", raise ? "after" : "before", t.priority.c_str(),
                        t.packets, t.longestMs, t.p999Ms, t.over10ms, t.over30ms);
            std::fflush(stdout);
        }
    return 0;
}

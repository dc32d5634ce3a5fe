#pragma once

// The peer-connection tests' own UDP relay on loopback: two connections each told the
// relay's port instead of the other's, so the test decides what crosses: a share of the
// datagrams lost, the rest delayed with jitter (which reorders them), or, while blocked,
// nothing at all (an outage of the path, both ways).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pctest
{

class LossyRelay
{
public:
    explicit LossyRelay(double loss = 0, int delayMs = 0, int jitterMs = 0)
        : lossRate(loss), delay(delayMs), jitter(jitterMs)
    {
        facingA = bound(portA);
        facingB = bound(portB);
        receiver = std::thread([this] { receive(); });
        sender = std::thread([this] { send(); });
    }
    ~LossyRelay()
    {
        stop = true;
        cv.notify_all();
        receiver.join();
        sender.join();
        close(facingA);
        close(facingB);
    }

    std::uint16_t portFacingA() const { return portA; } // A sends here, believing it is B
    std::uint16_t portFacingB() const { return portB; } // B sends here, believing it is A
    std::atomic<std::uint16_t> realA{0}, realB{0};
    // While set, every datagram is dropped on arrival, both ways.
    std::atomic<bool> blocked{false};

private:
    struct Datagram
    {
        std::chrono::steady_clock::time_point due;
        int socket;
        std::uint16_t port;
        std::vector<std::uint8_t> bytes;
        bool operator<(const Datagram& o) const { return due > o.due; }
    };

    static int bound(std::uint16_t& port)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        return s;
    }

    void receive()
    {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> coin(0, 1);
        std::uniform_int_distribution<int> spread(-jitter * 1000, jitter * 1000);
        pollfd fds[2] = {{facingA, POLLIN, 0}, {facingB, POLLIN, 0}};
        std::vector<std::uint8_t> buf(65536);
        while (!stop)
        {
            if (poll(fds, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i)
            {
                if (!(fds[i].revents & POLLIN))
                    continue;
                const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0 || blocked || coin(rng) < lossRate)
                    continue;
                // From A (facingA) out through facingB to B, and back the other way.
                Datagram d{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) +
                               std::chrono::microseconds(spread(rng)),
                           i == 0 ? facingB : facingA, i == 0 ? realB.load() : realA.load(),
                           std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
                if (d.port == 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    queue.push(std::move(d));
                }
                cv.notify_all();
            }
        }
    }

    void send()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop)
        {
            if (queue.empty())
            {
                cv.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            const auto due = queue.top().due;
            if (std::chrono::steady_clock::now() < due)
            {
                cv.wait_until(lock, due);
                continue;
            }
            Datagram d = queue.top();
            queue.pop();
            lock.unlock();
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(d.port);
            sendto(d.socket, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            lock.lock();
        }
    }

    const double lossRate;
    const int delay, jitter;
    int facingA = -1, facingB = -1;
    std::uint16_t portA = 0, portB = 0;
    std::atomic<bool> stop{false};
    std::thread receiver, sender;
    std::mutex mutex; // guards queue
    std::condition_variable cv;
    std::priority_queue<Datagram> queue;
};

// Swaps the port of a host candidate; returns the old one.
inline std::string withPort(const std::string& candidate, std::uint16_t port, std::uint16_t& old)
{
    std::istringstream in(candidate);
    std::vector<std::string> f;
    for (std::string w; in >> w;)
        f.push_back(w);
    old = static_cast<std::uint16_t>(std::stoi(f.at(5)));
    f[5] = std::to_string(port);
    std::string out;
    for (const auto& w : f)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

} // namespace pctest

#pragma once

// The way in for the engine's handlers on other threads (the signalling client's, the links'):
// they hold a WeakEngine, never the engine itself, so the last owner always destroys it, on its
// own thread. The destructor closes the gate first: nothing enters from then on, and it waits
// for the handlers inside, which still find the whole engine.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QuorvantaEngine;

class EngineGate
{
public:
    // A handler's stay inside; empty when the gate was closed. Lets the gate know when it ends.
    class Pass
    {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept
            : gate(std::exchange(other.gate, nullptr)), engine(std::exchange(other.engine, nullptr))
        {
        }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass()
        {
            if (gate)
                gate->leave();
        }

        explicit operator bool() const { return engine != nullptr; }
        QuorvantaEngine* operator->() const { return engine; }
        QuorvantaEngine& operator*() const { return *engine; }

    private:
        friend class EngineGate;
        Pass(EngineGate* g, QuorvantaEngine* e) : gate(g), engine(e) {}

        EngineGate* gate = nullptr;
        QuorvantaEngine* engine = nullptr;
    };

    explicit EngineGate(QuorvantaEngine& e) : engine(&e) {}
    EngineGate(const EngineGate&) = delete;
    EngineGate& operator=(const EngineGate&) = delete;

    Pass enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (engine == nullptr)
            return {};
        runners.push_back(std::this_thread::get_id());
        return Pass(this, engine);
    }

    // Refuses every later entry and waits for those on other threads. A stay on the calling
    // thread itself is not waited for: it could never end.
    void close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        engine = nullptr;
        const auto self = std::this_thread::get_id();
        idle.wait(lock,
                  [&] { return std::all_of(runners.begin(), runners.end(), [&](auto id) { return id == self; }); });
    }

private:
    void leave()
    {
        bool closing = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = std::find(runners.begin(), runners.end(), std::this_thread::get_id());
            if (it != runners.end())
                runners.erase(it);
            closing = engine == nullptr;
        }
        // Only a closing gate has anyone waiting; every audio packet passes here.
        if (closing)
            idle.notify_all();
    }

    std::mutex mutex; // guards engine and runners
    std::condition_variable idle;
    QuorvantaEngine* engine;              // null once closed
    std::vector<std::thread::id> runners; // one entry per stay, a thread's nested ones included
};

// What a handler captures: lock() lets it in while the engine lives and keeps the engine's
// destructor waiting until the returned pass goes; it never makes the handler an owner.
class WeakEngine
{
public:
    explicit WeakEngine(std::shared_ptr<EngineGate> g) : gate(std::move(g)) {}
    EngineGate::Pass lock() const { return gate ? gate->enter() : EngineGate::Pass(); }

private:
    std::shared_ptr<EngineGate> gate;
};

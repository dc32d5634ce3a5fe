#pragma once

// A mutex whose holder is lifted to the priority of its highest waiter while it holds it.
// The audio thread waits for the engine's peers lock at its host's real-time priority: a
// holder that a busy scheduler put aside would otherwise keep it waiting for as long as the
// scheduler likes. Used with the standard lock guards.

#include <pthread.h>

class PriorityInheritingMutex
{
public:
    PriorityInheritingMutex();
    ~PriorityInheritingMutex();

    PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
    PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // 0 when the platform gave the mutex priority inheritance; otherwise its error number
    // (the mutex then works as a plain one).
    int refusal() const { return refused; }

private:
    pthread_mutex_t mutex;
    int refused = 0;
};

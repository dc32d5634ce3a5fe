// The engine thread's body. Until it sends captured audio and the master's clock to the links,
// it keeps the capture ring and the clock FIFO from filling up.

#include "QuorvantaEngine.h"

#include <chrono>

void QuorvantaEngine::engineThreadRun()
{
    while (running.load())
    {
        {
            std::lock_guard<std::mutex> lock(captureMutex);
            captureRing.readIndex.store(captureRing.writeIndex.load(std::memory_order_acquire),
                                        std::memory_order_release);
        }
        ClockEvent event;
        while (masterClockFifo.pop(event))
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

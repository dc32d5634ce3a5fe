/*
 * Wraps a POSIX mutex that asks for the priority-inheritance protocol where the platform offers it
 * and otherwise falls back to a plain mutex, recording why in refused. lock turns failures into
 * exceptions, try_lock reports only whether it succeeded, and unlock ignores errors.
 */
#include "PriorityInheritingMutex.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

PriorityInheritingMutex::PriorityInheritingMutex()
{
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "mutex attributes");
#if defined(_POSIX_THREAD_PRIO_INHERIT) && _POSIX_THREAD_PRIO_INHERIT > 0
    refused = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
#else
    refused = ENOTSUP;
#endif
    error = pthread_mutex_init(&mutex, &attributes);
    // Retries only when the protocol attribute was accepted; a failure with a refused protocol is
    // final and is thrown below.
    if (error != 0 && refused == 0)
    {
        // The attributes were taken but the mutex could not be made with them: a plain one.
        refused = error;
        error = pthread_mutex_init(&mutex, nullptr);
    }
    pthread_mutexattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "mutex");
}

PriorityInheritingMutex::~PriorityInheritingMutex()
{
    pthread_mutex_destroy(&mutex);
}

void PriorityInheritingMutex::lock()
{
    const int error = pthread_mutex_lock(&mutex);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "mutex lock");
}

bool PriorityInheritingMutex::try_lock()
{
    return pthread_mutex_trylock(&mutex) == 0;
}

void PriorityInheritingMutex::unlock()
{
    pthread_mutex_unlock(&mutex);
}

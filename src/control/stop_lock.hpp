#pragma once

#include <pthread.h>

#include <mutex>
#include <new>

// The one lock of the emergency stop's machinery: its registry of controllers, its
// sockets, the IDLE frames its watcher still looks after. Never taken by the signal
// handler or a receive thread; a control loop only tries it, never waits for it.
//
// A stop in progress holds it until the process ends, so that no controller leaves
// the registry half-stopped. A thread of the program may fork meanwhile (or while
// another thread holds it for a moment): the child has no thread that would ever
// release it, so it gets the lock fresh, unheld.
class StopLock {
public:
    static std::unique_lock<std::mutex> hold() {
        _watchForks();
        return std::unique_lock<std::mutex>(_mutex);
    }

    // For the stop, which takes it and never lets go.
    static std::mutex& mutex() {
        _watchForks();
        return _mutex;
    }

private:
    static void _watchForks() {
        static const bool registered = ::pthread_atfork(nullptr, nullptr, &_renewInChild) == 0;
        (void)registered;
    }

    // Runs in the child right after fork(), with no other thread there: the old lock's
    // storage simply gets a new, unheld lock.
    static void _renewInChild() noexcept { ::new (&_mutex) std::mutex(); }

    static inline std::mutex _mutex;
};

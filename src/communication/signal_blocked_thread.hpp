#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Starts a std::thread with every blockable signal blocked in it, so that
// SIGINT and SIGTERM are delivered to the interpreter's threads and never
// interrupt our receive, control or watcher threads. The thread carries `name`
// (at most 15 characters), which top -H, ps -L and gdb show, so that a robot's
// operator can tell the control loop from the receive thread and the stop.
template <typename Function>
std::thread startSignalBlockedThread(const char* name, Function&& body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct RestoreMask {
        sigset_t* mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    std::thread thread(std::forward<Function>(body));
    // Named from here, so that the name is there once this returns. Only a name
    // longer than 15 characters fails, and it would only be missing.
    ::pthread_setname_np(thread.native_handle(), name);
    return thread;
}

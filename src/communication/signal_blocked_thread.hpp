#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "signal_stack.hpp"

// Starts a std::thread with every blockable signal blocked in it, so that the stop
// signals are delivered to the interpreter's threads and never interrupt our
// receive, control or watcher threads. The crash signals stay open: one that a
// thread of ours raises by a fault must reach the emergency stop's crash handler
// (the kernel would end the process without it if it were blocked), which runs on
// the thread's own alternate signal stack. The thread carries `name` (at most 15
// characters), which top -H, ps -L and gdb show, so that a robot's operator can
// tell the control loop from the receive thread and the stop.
template <typename Function>
std::thread startSignalBlockedThread(const char* name, Function&& body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigdelset(&all, crash);
    }
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct RestoreMask {
        sigset_t* mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    std::thread thread([body = std::forward<Function>(body)]() mutable {
        const SignalStack stack;
        body();
    });
    // Named from here, so that the name is there once this returns. Only a name
    // longer than 15 characters fails, and it would only be missing.
    ::pthread_setname_np(thread.native_handle(), name);
    return thread;
}

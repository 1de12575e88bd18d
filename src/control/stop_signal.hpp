#pragma once

#include <errno.h>
#include <linux/can.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "../communication/odrive_protocol.hpp"
#include "../communication/send_gate.hpp"

// One motor of one controller, as the emergency stop's signal handler idles it.
struct StopTarget {
    int aheadFd = -1;             // a socket of the priority band for the node
    int behindFd = -1;            // a socket of the commands' band on the interface
    canid_t idleId = 0;           // SET_AXIS_STATE for the node
    const void* owner = nullptr;  // the controller
    std::size_t motor = 0;        // the motor's place in the controller's list
};

// The emergency stop's signal handler, and everything it reads.
//
// On SIGINT or SIGTERM the handler itself puts the first IDLE frames on the bus, so
// that they wait for no thread of the process: for every registered motor one IDLE
// ahead of what is queued (a socket of the priority band), then for every motor one
// behind it (a socket of the commands' band), each offered once. It records what the
// kernel said of each, and wakes the stop's watcher, which does the rest (a send
// that was in progress, frames the kernel refused, the text, the end).
//
// Only async-signal-safe work happens in the handler: getpid, clock_gettime, send,
// write, signal and raise are on POSIX's list, and the rest is loads and stores of
// lock-free atomics and of a frame on its own stack. It never binds, allocates,
// locks or waits. What it reads is published by registration (under StopLock, never
// in the handler): a table of the motors with their sockets, two copies of it so
// that a registration rewrites the copy the handler cannot be reading. The sockets
// belong to StopSockets and are never closed, so a descriptor in the table is never
// one that was closed and reused meanwhile.
class StopSignal {
public:
    using Clock = std::chrono::steady_clock;

    using Target = StopTarget;

    // Motors the handler idles itself; the watcher offers any further ones at once.
    static constexpr std::size_t kCapacity = 128;

    // ---- arming, under StopLock ----

    // Publishes the motors the handler idles. Once a stop has begun nothing changes:
    // the watcher reads what the handler went through.
    static void publish(const Target* targets, std::size_t count) noexcept {
        if (_begun.load()) {
            return;
        }
        const int next = 1 - _active.load();
        count = count < kCapacity ? count : kCapacity;
        for (std::size_t i = 0; i < count; ++i) {
            _tables[next][i] = targets[i];
        }
        _counts[next].store(count);
        _active.store(next);
        // A handler that began before the switch may still be reading the other copy,
        // which the next registration rewrites: it is short, and it never waits.
        while (_readers.load() != 0) {
        }
    }

    // Arms the stop of this process: the handler writes the signal's number to
    // `wakeFd`. The process id goes last: until it matches, the handler leaves the
    // signal to its default action, so that a child of fork() never writes to a pipe
    // it shares with its parent.
    static void arm(int wakeFd) noexcept {
        _wakeFd.store(wakeFd);
        _armedPid.store(::getpid());
    }

    // At the end of the interpreter: from here on a signal takes its default action.
    static void disarm() noexcept { _armedPid.store(0); }

    // For the first registration in a child of fork(), before it arms: a stop its
    // parent had begun is not the child's.
    static void forgetParentsStop() noexcept {
        _armedPid.store(0);
        _begun.store(false);
        _counts[0].store(0);
        _counts[1].store(0);
        _readers.store(0);
        SendGate::reopenAfterFork();
    }

    static void install() noexcept {
        struct sigaction action {};
        action.sa_handler = &StopSignal::handle;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    static bool isHandler(void (*handler)(int)) noexcept { return handler == &StopSignal::handle; }

    // ---- for the watcher, once the handler has woken it ----

    // When the handler ran.
    static Clock::time_point signalledAt() noexcept {
        return Clock::time_point(std::chrono::nanoseconds(_signalledNs.load()));
    }

    // Sends that may have been in progress on other threads when the gate closed.
    static unsigned passesInFlightAtClose() noexcept { return _inFlightAtClose.load(); }

    // What the handler did for motor `motor` of `owner`: whether it is in the table it
    // went through, and what the kernel said of its two frames.
    static bool handled(const void* owner, std::size_t motor, int& ahead, int& behind) noexcept {
        const int table = _handledTable.load();
        const std::size_t count = _counts[table].load();
        for (std::size_t i = 0; i < count; ++i) {
            const Target& target = _tables[table][i];
            if (target.owner == owner && target.motor == motor) {
                ahead = _aheadResults[i].load();
                behind = _behindResults[i].load();
                return true;
            }
        }
        return false;
    }

    // ---- the handler ----

    static void handle(int signum) noexcept {
        // errno is saved and restored: the interrupted code may be between a call and
        // its look at errno, and send() and write() below set it.
        const int savedErrno = errno;
        // getpid() is async-signal-safe; the pid is a lock-free atomic.
        if (_armedPid.load() != ::getpid()) {
            // Not this process's stop: a child of fork() without a controller of its
            // own, or an interpreter past its end. The signal's default action ends it
            // (signal() and raise() are async-signal-safe).
            ::signal(signum, SIG_DFL);
            ::raise(signum);
            errno = savedErrno;
            return;
        }
        // One atomic exchange: of two signals, on any threads, only the first goes on.
        if (_begun.exchange(true)) {
            errno = savedErrno;  // a second signal: the stop is under way already
            return;
        }
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe; steady_clock's clock
        _signalledNs.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
        // The gate is a lock-free counter: closing it only stores, it waits for no pass.
        SendGate::close();
        _inFlightAtClose.store(SendGate::inFlight());

        // The table is read, never written, here; the count of readers tells a
        // registration which copy it may not rewrite yet. Each frame is built on this
        // stack and sent with send(MSG_DONTWAIT), async-signal-safe and never blocking.
        _readers.fetch_add(1);
        const int table = _active.load();
        _handledTable.store(table);
        const std::size_t count = _counts[table].load();
        for (std::size_t i = 0; i < count; ++i) {
            _aheadResults[i].store(_sendIdle(_tables[table][i].aheadFd, _tables[table][i].idleId));
        }
        for (std::size_t i = 0; i < count; ++i) {
            _behindResults[i].store(_sendIdle(_tables[table][i].behindFd, _tables[table][i].idleId));
        }
        _readers.fetch_sub(1);

        // The watcher does the rest; write() to its non-blocking pipe is async-signal-safe.
        const unsigned char byte = static_cast<unsigned char>(signum);
        ssize_t ignored = ::write(_wakeFd.load(), &byte, 1);
        (void)ignored;
        errno = savedErrno;
    }

private:
    // One IDLE frame, built on the stack: 0 once the kernel took it, else its errno.
    static int _sendIdle(int fd, canid_t id) noexcept {
        struct can_frame frame {};
        frame.can_id = id;
        frame.len = 4;
        frame.data[0] = IDLE;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof frame) {
                return 0;
            }
            // An interface that went down and came back leaves ENETDOWN (or ENODEV)
            // pending on a socket, reported by the next send, which sends nothing.
            if (errno != ENETDOWN && errno != ENODEV) {
                break;
            }
        }
        return errno;
    }

    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                      std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                      std::atomic<pid_t>::is_always_lock_free,
                  "the signal handler uses lock-free atomics only");

    static inline std::atomic<pid_t> _armedPid{0};
    static inline std::atomic<int> _wakeFd{-1};
    static inline std::atomic<bool> _begun{false};
    static inline std::atomic<int64_t> _signalledNs{0};
    static inline std::atomic<unsigned> _inFlightAtClose{0};

    static inline Target _tables[2][kCapacity];
    static inline std::atomic<std::size_t> _counts[2] = {0, 0};
    static inline std::atomic<int> _active{0};
    static inline std::atomic<int> _readers{0};  // handlers reading a table now
    static inline std::atomic<int> _handledTable{0};
    static inline std::atomic<int> _aheadResults[kCapacity];
    static inline std::atomic<int> _behindResults[kCapacity];
};

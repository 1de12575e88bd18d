#pragma once

#include <errno.h>
#include <linux/can.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "../communication/bus_nodes.hpp"
#include "../communication/fork_generation.hpp"
#include "../communication/odrive_protocol.hpp"
#include "../communication/send_gate.hpp"

// One motor of one controller, as the emergency stop's signal handler idles it.
struct StopTarget {
    int aheadFd = -1;             // a socket of the priority band for the node
    int behindFd = -1;            // a socket of the commands' band on the interface
    canid_t idleId = 0;           // SET_AXIS_STATE for the node
    const void* owner = nullptr;  // the controller
    std::size_t motor = 0;        // the motor's place in the controller's list
    const BusNodes* bus = nullptr;  // its interface's record
    unsigned node = 0;
};

// The emergency stop's signal handlers, and everything they read.
//
// On SIGINT, SIGTERM, SIGHUP (the terminal or the ssh session went away) or SIGQUIT
// the handler itself puts the first IDLE frames on the bus, so that they wait for no
// thread of the process: for every registered motor, and every node a link of the
// process put into closed loop and has not idled since, one IDLE ahead of what is
// queued (a socket of the priority band), then for each one behind it (a socket of
// the commands' band), each offered once. It records what the kernel said of each,
// and wakes the stop's watcher, which does the rest (a send that was in progress,
// frames the kernel refused, the heartbeats, the text, the end).
//
// On a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) the handler puts the same
// frames out, then hands the signal on, to the handler that was there before ours
// (a traceback dumper such as Python's faulthandler) or to its default action: the
// process ends by that signal, with its core dump, as it would have. The handlers
// run on the thread's alternate signal stack where it has one (SignalStack gives
// the library's threads and the arming thread one), so a stack overflow is covered.
//
// Only async-signal-safe work happens in the handlers: getpid, clock_gettime, send,
// write, poll, sigaction, raise and _exit are on POSIX's list, and the rest is loads
// and stores of lock-free atomics and of a frame on its own stack. They never bind,
// allocate, lock or wait. What they read is published by registration (under
// StopLock, never in a handler): a table of the motors with their sockets, two
// copies of it so that a registration rewrites the copy a handler cannot be reading,
// and the interfaces' BusNodes, which are never destroyed. The sockets belong to
// StopSockets and are never closed, so a descriptor read here is never one that was
// closed and reused meanwhile.
class StopSignal {
public:
    using Clock = std::chrono::steady_clock;

    using Target = StopTarget;

    // Motors of controllers the handler idles itself; the watcher offers any further
    // ones at once.
    static constexpr std::size_t kCapacity = 128;

    static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static constexpr const char* kStopSignalNames[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};
    static constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

    // ---- arming, under StopLock ----

    // Publishes the motors the handler idles, of `controllers` controllers. Once a stop
    // has begun nothing changes: the watcher reads what the handler went through.
    static void publish(const Target* targets, std::size_t count, std::size_t controllers) noexcept {
        if (_begun.load()) {
            return;
        }
        const int next = 1 - _active.load();
        count = count < kCapacity ? count : kCapacity;
        for (auto& mask : _controlled[next]) {
            mask.store(0);
        }
        for (std::size_t i = 0; i < count; ++i) {
            _tables[next][i] = targets[i];
            // A node a controller idles is not idled again as a link's.
            _controlled[next][targets[i].bus->index()].fetch_or(uint64_t{1} << targets[i].node);
        }
        _counts[next].store(count);
        _active.store(next);
        _controllers.store(controllers);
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
        _watcherGone.store(false);
        _armedPid.store(::getpid());
    }

    // The process is ending and its watcher has been joined (static destructors run):
    // the stop stays armed for the controllers that were never dropped, and a handler
    // now ends the process itself once its frames are out.
    static void watcherGone() noexcept { _watcherGone.store(true); }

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
        struct sigaction stop {};
        stop.sa_handler = &StopSignal::handle;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART | SA_ONSTACK;
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            // A program started with SIGHUP ignored (nohup) asked to outlive its
            // terminal: that is kept.
            struct sigaction current {};
            const bool keepIgnored = kStopSignals[i] == SIGHUP && ::sigaction(SIGHUP, nullptr, &current) == 0 &&
                                     (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
            _taken[i].store(!keepIgnored);
            if (!keepIgnored) {
                ::sigaction(kStopSignals[i], &stop, nullptr);
            }
        }
        struct sigaction crash {};
        crash.sa_sigaction = &StopSignal::handleCrash;
        sigemptyset(&crash.sa_mask);
        crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
        for (int signum : kCrashSignals) {
            struct sigaction previous {};
            ::sigaction(signum, &crash, &previous);
            if (!_isOurs(previous)) {  // armed again in a child of fork(): keep what was there first
                _previous[signum] = previous;
            }
        }
    }

    static bool isHandler(void (*handler)(int)) noexcept { return handler == &StopSignal::handle; }

    // Whether the stop is armed in this process (not only in a parent of fork()).
    static bool armedHere() noexcept { return _armedPid.load() == ::getpid(); }

    // The interpreter's end is taking SIGINT back from its own books (InterpreterEnd):
    // what the handlers look like meanwhile is no program's doing.
    static void noteInterpreterEnding() noexcept { _interpreterEnding.store(true); }
    static bool interpreterEnding() noexcept { return _interpreterEnding.load(); }

    // Whether `signum` runs the stop now.
    static bool runsStop(int signum) noexcept {
        struct sigaction current {};
        return ::sigaction(signum, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
               isHandler(current.sa_handler);
    }

    // Installs the stop's handler for `signum` again, after someone else set it
    // without meaning to take it (the interpreter's own bookkeeping).
    static void retake(int signum) noexcept {
        struct sigaction stop {};
        stop.sa_handler = &StopSignal::handle;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART | SA_ONSTACK;
        ::sigaction(signum, &stop, nullptr);
    }

    // Whether kStopSignals[i] was taken for the stop when it was armed.
    static bool taken(std::size_t i) noexcept { return _taken[i].load(); }

    // ---- for the watcher, once the handler has woken it ----

    // When the handler ran.
    static Clock::time_point signalledAt() noexcept {
        return Clock::time_point(std::chrono::nanoseconds(_signalledNs.load()));
    }

    // Sends that may have been in progress on other threads when the gate closed.
    static unsigned passesInFlightAtClose() noexcept { return _inFlightAtClose.load(); }

    // What the handler did for motor `motor` of `owner`: whether it is in the table it
    // went through, and what the kernel said of its two frames (0 or an errno).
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

    // The nodes of interface `busIndex` (BusNodes::at) the handler idled as a link's.
    static uint64_t linkNodesHandled(std::size_t busIndex) noexcept { return _linkHandled[busIndex].load(); }
    static void linkNodeResults(std::size_t busIndex, unsigned node, int& ahead, int& behind) noexcept {
        ahead = _linkAhead[busIndex][node].load();
        behind = _linkBehind[busIndex][node].load();
    }

    // ---- the handlers ----

    static void handle(int signum) noexcept {
        // errno is saved and restored: the interrupted code may be between a call and
        // its look at errno, and send() and write() below set it.
        const int savedErrno = errno;
        // getpid() is async-signal-safe; the pid is a lock-free atomic.
        if (_armedPid.load() != ::getpid()) {
            // Not this process's stop: a child of fork() without a controller of its
            // own. The signal's default action ends it (signal() and raise() are
            // async-signal-safe).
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
        _idleAll();
        if (_watcherGone.load()) {
            _endAlone(signum);
        }
        // The watcher does the rest; write() to its non-blocking pipe is async-signal-safe.
        const unsigned char byte = static_cast<unsigned char>(signum);
        ssize_t ignored = ::write(_wakeFd.load(), &byte, 1);
        (void)ignored;
        errno = savedErrno;
    }

    static void handleCrash(int signum, siginfo_t* /*info*/, void* /*context*/) noexcept {
        const int savedErrno = errno;
        if (_armedPid.load() == ::getpid() && !_begun.exchange(true)) {
            _idleAll();
        }
        // Handed on: the handler that was there before (which may print a traceback,
        // after the IDLE frames), or the default action, which ends the process by
        // this signal. Raised now, it is delivered as this handler returns (it is
        // blocked while it runs); a fault would also come again from the instruction.
        struct sigaction next = _previous[signum];
        const bool handler = (next.sa_flags & SA_SIGINFO) != 0 || (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN);
        if (!handler || _isOurs(next)) {
            std::memset(&next, 0, sizeof next);
            next.sa_handler = SIG_DFL;  // never SIG_IGN: an ignored fault would come back forever
        }
        ::sigaction(signum, &next, nullptr);
        ::raise(signum);
        errno = savedErrno;
    }

private:
    // Closes the gate and puts the IDLE frames out: ahead of what is queued, for every
    // motor and link node, then behind it. Each frame is built on this stack and sent
    // with send(MSG_DONTWAIT), async-signal-safe and never blocking.
    static void _idleAll() noexcept {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe; steady_clock's clock
        _signalledNs.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
        // The gate is a lock-free counter: closing it only stores, it waits for no pass.
        SendGate::close();
        _inFlightAtClose.store(SendGate::inFlight());

        // The table is read, never written, here; the count of readers tells a
        // registration which copy it may not rewrite yet.
        _readers.fetch_add(1);
        const int table = _active.load();
        _handledTable.store(table);
        const std::size_t count = _counts[table].load();
        const std::size_t buses = BusNodes::count();
        for (std::size_t b = 0; b < buses; ++b) {
            _linkHandled[b].store(_linkNodesToIdle(b, table));
        }
        for (std::size_t i = 0; i < count; ++i) {
            _aheadResults[i].store(_sendIdle(_tables[table][i].aheadFd, _tables[table][i].idleId));
        }
        _eachLinkNode(buses, [](std::size_t b, unsigned node) {
            _linkAhead[b][node].store(_sendIdle(BusNodes::at(b).stopAhead[node].load(), _idleId(node)));
        });
        for (std::size_t i = 0; i < count; ++i) {
            _behindResults[i].store(_sendIdle(_tables[table][i].behindFd, _tables[table][i].idleId));
        }
        _eachLinkNode(buses, [](std::size_t b, unsigned node) {
            _linkBehind[b][node].store(_sendIdle(BusNodes::at(b).stopBehind.load(), _idleId(node)));
        });
        _readers.fetch_sub(1);
    }

    // The nodes of interface `b` a link of this process put into closed loop, less
    // those a controller's motors cover; none whose sockets are a parent's.
    static uint64_t _linkNodesToIdle(std::size_t b, int table) noexcept {
        const BusNodes& bus = BusNodes::at(b);
        if (bus.stopGeneration.load() != ForkGeneration::current()) {
            return 0;
        }
        return bus.closedLoop() & ~_controlled[table][b].load();
    }

    template <typename Visit>
    static void _eachLinkNode(std::size_t buses, Visit visit) noexcept {
        for (std::size_t b = 0; b < buses; ++b) {
            const uint64_t nodes = _linkHandled[b].load();
            for (unsigned node = 0; node < BusNodes::kNodes; ++node) {
                if ((nodes & (uint64_t{1} << node)) != 0) {
                    visit(b, node);
                }
            }
        }
    }

    static canid_t _idleId(unsigned node) noexcept { return static_cast<canid_t>(node << 5 | SET_AXIS_STATE); }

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

    // At the very end of the process, with no watcher left: the frames are out; each
    // controller's line goes to standard output only if it takes it at once (poll and
    // write are async-signal-safe), and the process ends with the signal's number.
    [[noreturn]] static void _endAlone(int signum) noexcept {
        static constexpr char kLine[] = "Running ESTOP\n";
        for (std::size_t i = _controllers.load(); i > 0; --i) {
            struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0 ||
                ::write(STDOUT_FILENO, kLine, sizeof kLine - 1) != static_cast<ssize_t>(sizeof kLine - 1)) {
                break;
            }
        }
        ::_exit(signum);
    }

    static bool _isOurs(const struct sigaction& action) noexcept {
        return (action.sa_flags & SA_SIGINFO) != 0 ? action.sa_sigaction == &StopSignal::handleCrash
                                                   : action.sa_handler == &StopSignal::handle;
    }

    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                      std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                      std::atomic<pid_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
                  "the signal handlers use lock-free atomics only");

    static inline std::atomic<pid_t> _armedPid{0};
    static inline std::atomic<int> _wakeFd{-1};
    static inline std::atomic<bool> _watcherGone{false};
    static inline std::atomic<bool> _interpreterEnding{false};
    static inline std::atomic<bool> _begun{false};
    static inline std::atomic<int64_t> _signalledNs{0};
    static inline std::atomic<unsigned> _inFlightAtClose{0};
    static inline struct sigaction _previous[NSIG] = {};
    static inline std::atomic<bool> _taken[std::size(kStopSignals)] = {};  // the crash signals' handlers before ours

    static inline Target _tables[2][kCapacity];
    static inline std::atomic<std::size_t> _counts[2] = {0, 0};
    static inline std::atomic<uint64_t> _controlled[2][BusNodes::kMostInterfaces] = {};
    static inline std::atomic<std::size_t> _controllers{0};
    static inline std::atomic<int> _active{0};
    static inline std::atomic<int> _readers{0};  // handlers reading a table now
    static inline std::atomic<int> _handledTable{0};
    static inline std::atomic<int> _aheadResults[kCapacity];
    static inline std::atomic<int> _behindResults[kCapacity];
    static inline std::atomic<uint64_t> _linkHandled[BusNodes::kMostInterfaces] = {};
    static inline std::atomic<int> _linkAhead[BusNodes::kMostInterfaces][BusNodes::kNodes];
    static inline std::atomic<int> _linkBehind[BusNodes::kMostInterfaces][BusNodes::kNodes];
};

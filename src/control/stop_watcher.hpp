#pragma once

#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../communication/can_socket.hpp"
#include "../communication/fork_generation.hpp"
#include "../communication/line_output.hpp"
#include "../communication/signal_blocked_thread.hpp"
#include "../communication/signal_stack.hpp"
#include "../communication/unique_fd.hpp"
#include "idle_sequence.hpp"
#include "stop_budget.hpp"
#include "stop_lock.hpp"
#include "stop_signal.hpp"
#include "stop_sockets.hpp"

// The emergency stop's thread. It sleeps until the signal handler has put the first
// IDLE frames out and woken it, then runs the rest of the stop. Meanwhile it does the
// stop's housekeeping, none of which may happen on a control loop:
//  - it finishes what dropping a controller left: IDLE frames the kernel refused,
//    offered again in turn with every other bus's, and frames watched until they have
//    left this machine, then reported, so that a program that drops several
//    controllers (as the interpreter does at its end) never waits on one bus for
//    another;
//  - it finishes a control loop's IDLE for a motor whose estimates stopped the same
//    way, writes the loop's line about it (a loop never writes: standard error may be
//    a slow file), and reads the node's heartbeats until they say it idled;
//  - it binds again the send sockets (the stop's own, the control loops') whose
//    interface was removed and has come back, which may wait for the kernel's rtnl
//    lock;
//  - a few times a second it looks whether the stop signals still run the stop, and
//    says once, on standard error, when the program has taken one back.
//
// One per process generation: a child of fork() that builds a controller starts its
// own. Started under StopLock; ended when static objects are destroyed at the end of
// the process, after which the signal handler ends a stop by itself.
class StopWatcher {
public:
    using Clock = std::chrono::steady_clock;
    using StopFunction = void (*)(int signum, std::vector<IdleSequence::Run>& dropsLeft);

    // Starts the thread and arms the handler, unless done in this process already;
    // true when it did. Under StopLock.
    static bool startOnce(StopFunction stop) {
        State& state = _state();
        const unsigned generation = ForkGeneration::watch();
        if (state.started && state.generation == generation) {
            return false;
        }
        if (state.started) {
            // The first controller of a child of fork(): the thread, the pipe and the
            // work left are its parent's.
            StopSignal::forgetParentsStop();
            forgetInheritedThread(state.thread);
            state.drops.clear();
            state.sendSockets.clear();
            std::fill(std::begin(state.toldReplaced), std::end(state.toldReplaced), false);
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) {
            throw std::system_error(errno, std::generic_category(), "emergency-stop pipe");
        }
        // A full pipe must never block the handler; one pending byte is enough.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        state.wakeRead = UniqueFd(fds[0]);
        state.wakeWrite = UniqueFd(fds[1]);
        state.stop = stop;
        state.thread = startSignalBlockedThread("torvane-stop", [&state] { _watch(state); });
        state.generation = generation;
        state.started = true;
        // The thread that arms the stop (the interpreter's, as a rule) gets an
        // alternate signal stack, so that a crash by stack overflow still idles.
        SignalStack::giveThisThreadOne();
        StopSignal::arm(fds[1]);
        StopSignal::install();
        return true;
    }

    // Under StopLock: a control loop's send socket, bound again here once its
    // interface is back.
    static void watchSendSocket(std::shared_ptr<CanSocket> socket) { _state().sendSockets.push_back(std::move(socket)); }

    static void forgetSendSocket(const CanSocket* socket) {
        auto& sockets = _state().sendSockets;
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                     [socket](const std::shared_ptr<CanSocket>& s) { return s.get() == socket; }),
                      sockets.end());
    }

    // What is left of a controller's drop: refused frames to offer again until
    // `retry_until`, frames to watch until they have left. Finished here, on the
    // watcher; at once where there is no watcher (left) to do it.
    static void finishDrop(IdleSequence::Run run, Clock::time_point retry_until) {
        if (IdleSequence::done(run) && !IdleSequence::owesReport(run)) {
            return;  // every frame taken and gone: nothing to finish, nothing to say
        }
        std::unique_lock<std::mutex> lock = StopLock::hold();
        _finish(Drop{std::move(run), retry_until, {}, std::string()}, lock);
    }

    // For a control loop, which must not wait for StopLock (a registration holds it
    // across socket calls, a stop until the process ends), nor for standard error:
    // `line` is written by the watcher, and where `run` has frames, what is left of
    // them is finished there, and its nodes' heartbeats read until `answer_until`
    // (when the run asks for answers). False, with both untouched, when the lock is
    // busy; the loop hands them over on a later pass.
    static bool tryHandOver(IdleSequence::Run& run, std::string& line, Clock::time_point retry_until,
                            Clock::time_point answer_until) {
        std::unique_lock<std::mutex> lock(StopLock::mutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            return false;
        }
        _finish(Drop{std::move(run), retry_until, answer_until, std::move(line)}, lock);
        return true;
    }

    // How many controllers the stop would idle now: the handlers are looked at only
    // while there is one.
    static void setRegistered(std::size_t count) noexcept { _registered.store(count); }

    // For the stop, which holds StopLock: the drops not yet taken by the watcher.
    static void takeDrops(std::vector<IdleSequence::Run>& into) {
        for (Drop& drop : _state().drops) {
            into.push_back(std::move(drop.run));
        }
        _state().drops.clear();
    }

private:
    static constexpr unsigned char kQuit = 0;
    static constexpr unsigned char kWakeForDrop = 0xFF;

    struct Drop {
        IdleSequence::Run run;
        Clock::time_point retryUntil;
        Clock::time_point answerUntil;  // its nodes' heartbeats read until then, where the run asks
        std::string line;               // written first, by the watcher (a loop's)
        bool bound = false;             // sockets of removed interfaces bound again
    };

    // Under `lock` (StopLock): the drop goes to the watcher, or where there is none, is
    // finished here once the lock is let go.
    static void _finish(Drop drop, std::unique_lock<std::mutex>& lock) {
        State& state = _state();
        if (state.started && state.generation == ForkGeneration::current() && state.thread.joinable()) {
            state.drops.push_back(std::move(drop));
            const unsigned char wake = kWakeForDrop;
            ssize_t ignored = ::write(state.wakeWrite.get(), &wake, 1);
            (void)ignored;
            return;
        }
        lock.unlock();
        _writeLine(drop);
        while (!_step(drop)) {
            std::this_thread::sleep_for(StopBudget::kRetryStep);
        }
        _report(drop);
    }

    static void _writeLine(Drop& drop) {
        if (!drop.line.empty()) {
            LineOutput::write(STDERR_FILENO, drop.line.data(), drop.line.size(), Clock::now() + StopBudget::kDropReport);
            drop.line.clear();
        }
    }

    struct State {
        bool started = false;
        unsigned generation = 0;
        UniqueFd wakeRead;
        UniqueFd wakeWrite;  // the handler writes the signal's number here
        StopFunction stop = nullptr;
        std::thread thread;
        std::vector<Drop> drops;  // queued for the watcher, under StopLock
        std::vector<std::shared_ptr<CanSocket>> sendSockets;
        bool toldReplaced[std::size(StopSignal::kStopSignals)] = {};  // the watcher's own

        ~State() {
            if (!started || generation != ForkGeneration::current()) {
                // A forked child at exit: the thread and the pipe are its parent's, and
                // a byte written here would end the parent's watcher.
                forgetInheritedThread(thread);
                return;
            }
            // The end of the process: the watcher finishes what drops left, then ends.
            // The stop stays armed: a controller never dropped still gets its IDLE, from
            // the handler alone from here on. The pipe stays open: a handler that read
            // the descriptor before may still write.
            StopSignal::watcherGone();
            if (thread.joinable()) {
                const unsigned char quit = kQuit;
                while (::write(wakeWrite.get(), &quit, 1) < 0 && errno == EINTR) {
                }
                thread.join();
            }
            (void)wakeRead.release();
            (void)wakeWrite.release();
        }
    };

    static inline std::atomic<std::size_t> _registered{0};

    static State& _state() {
        static State state;
        return state;
    }

    // The watcher must not wait for the scheduler once a signal came: where this
    // process may (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO as robot setups grant),
    // it runs SCHED_FIFO, so that its wake-up preempts the program's own threads,
    // the busy interpreter and the control loops included. It sleeps until there is
    // something to do, so it takes nothing from them before. Elsewhere it stays an
    // ordinary thread.
    static void _raisePriority() noexcept {
        constexpr int kWanted = 49;  // above ordinary real-time work, below the kernel's interrupt threads
        struct sched_param param {};
        param.sched_priority = std::min(kWanted, ::sched_get_priority_max(SCHED_FIFO));
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0) {
            return;
        }
        struct rlimit allowed {};
        if (::getrlimit(RLIMIT_RTPRIO, &allowed) == 0 && allowed.rlim_cur > 0) {
            param.sched_priority = static_cast<int>(std::min<rlim_t>(allowed.rlim_cur, param.sched_priority));
            ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
        }
    }

    static void _watch(State& state) {
        _raisePriority();
        std::vector<Drop> drops;  // taken from the queue
        auto nextRound = Clock::now() + StopBudget::kWatchPeriod;
        bool quitting = false;
        for (;;) {
            const auto now = Clock::now();
            const auto wakeAt = drops.empty() ? nextRound : std::min(nextRound, now + StopBudget::kRetryStep);
            struct pollfd wake = {state.wakeRead.get(), POLLIN, 0};
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
            const int ready = quitting ? 0 : ::poll(&wake, 1, static_cast<int>(std::max<long long>(timeout, 0)));
            if (ready > 0) {
                unsigned char byte = 0;
                const ssize_t got = ::read(state.wakeRead.get(), &byte, 1);
                if (got == 1 && byte != kQuit && byte != kWakeForDrop) {
                    std::vector<IdleSequence::Run> left;
                    for (Drop& drop : drops) {
                        left.push_back(std::move(drop.run));
                    }
                    state.stop(byte, left);  // ends the process
                }
                quitting = quitting || (got == 1 && byte == kQuit) || got == 0;
            }
            {
                const auto lock = StopLock::hold();
                for (Drop& drop : state.drops) {
                    drops.push_back(std::move(drop));
                }
                state.drops.clear();
            }
            for (Drop& drop : drops) {
                _writeLine(drop);
            }
            for (auto drop = drops.begin(); drop != drops.end();) {
                if (_step(*drop)) {
                    _report(*drop);
                    drop = drops.erase(drop);
                } else {
                    ++drop;
                }
            }
            if (quitting) {
                if (drops.empty()) {
                    return;
                }
                std::this_thread::sleep_for(StopBudget::kRetryStep);
                continue;
            }
            if (Clock::now() >= nextRound) {
                nextRound = Clock::now() + StopBudget::kWatchPeriod;
                _tellReplacedHandlers(state);
                _bindAgainWhereBack(state);
            }
        }
    }

    // One round of a drop's frames; true when it is finished (or its time is up).
    static bool _step(Drop& drop) {
        const IdleSequence::Runs runs(drop.run);
        if (!drop.bound) {
            IdleSequence::bindWhereRemoved(runs);
            drop.bound = true;
        }
        const auto now = Clock::now();
        if (now < drop.retryUntil) {
            IdleSequence::offerRefusedAgain(runs);
        }
        const auto until = std::max(drop.retryUntil + StopBudget::kConfirm, drop.answerUntil);
        return IdleSequence::done(drop.run) || now >= until;
    }

    static void _report(Drop& drop) {
        const IdleSequence::Runs runs(drop.run);
        IdleSequence::noteStillQueued(runs);
        IdleSequence::noteUnanswered(runs);
        std::string lines;
        IdleSequence::report(drop.run, StopBudget::kConfirm, lines);
        IdleSequence::reportAnswers(
            drop.run, "torvane", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drop.run.answerFrom),
            lines);
        if (!lines.empty()) {
            LineOutput::write(STDERR_FILENO, lines.data(), lines.size(), Clock::now() + StopBudget::kDropReport);
        }
    }

    static void _bindAgainWhereBack(State& state) {
        std::vector<CanSocket*> stopSockets;
        std::vector<std::shared_ptr<CanSocket>> sendSockets;
        {
            const auto lock = StopLock::hold();
            stopSockets = StopSockets::all();
            for (const auto& socket : state.sendSockets) {
                if (socket->needsBind()) {
                    sendSockets.push_back(socket);
                }
            }
        }
        for (CanSocket* socket : stopSockets) {
            if (!socket->bound()) {
                socket->bind();
            }
        }
        for (const auto& socket : sendSockets) {
            socket->bind();
        }
    }

    // The program asked for the signal: it is not taken back, but the user learns
    // that it no longer idles the motors.
    static void _tellReplacedHandlers(State& state) noexcept {
        if (_registered.load() == 0) {
            return;
        }
        for (std::size_t i = 0; i < std::size(StopSignal::kStopSignals); ++i) {
            struct sigaction current {};
            if (state.toldReplaced[i] || !StopSignal::taken(i) ||
                ::sigaction(StopSignal::kStopSignals[i], nullptr, &current) < 0) {
                continue;
            }
            const bool siginfo = (current.sa_flags & SA_SIGINFO) != 0;
            if (!siginfo && StopSignal::isHandler(current.sa_handler)) {
                continue;
            }
            // Looked at after the handler: the interpreter's end notes itself before it
            // touches the handler.
            if (!Py_IsInitialized() || _Py_IsFinalizing() || StopSignal::interpreterEnding()) {
                continue;
            }
            const char* what = "another handler was installed";
            if (!siginfo && current.sa_handler == SIG_IGN) {
                what = "the program ignores it";
            } else if (!siginfo && current.sa_handler == SIG_DFL) {
                what = "it was set back to its default action";
            }
            LineOutput::Line line;
            line.format("torvane: %s no longer runs the emergency stop: %s", StopSignal::kStopSignalNames[i], what);
            LineOutput::writeNow(STDERR_FILENO, line);
            state.toldReplaced[i] = true;
        }
    }
};

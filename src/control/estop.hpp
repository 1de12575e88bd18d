#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../communication/can_socket.hpp"
#include "../communication/fork_generation.hpp"
#include "../communication/line_output.hpp"
#include "../communication/send_gate.hpp"
#include "../communication/wait_until.hpp"
#include "idle_sequence.hpp"
#include "process_output.hpp"
#include "stop_budget.hpp"
#include "stop_lock.hpp"
#include "stop_signal.hpp"
#include "stop_watcher.hpp"

// Process-wide emergency stop. Objects of derived classes register themselves once
// complete; the first registration arms the stop: a handler for SIGINT and SIGTERM
// (StopSignal) and a watcher thread (StopWatcher). On the signal:
//  1. The handler closes the send gate, so that nothing of this process but IDLE
//     frames is sent any more, and puts every registered motor's IDLE frames out
//     itself: one ahead of what is queued, one behind it, each offered once on every
//     bus. Then it wakes the watcher.
//  2. The watcher waits for a send that was in progress on another thread when the
//     gate closed; such a send may have followed the IDLE onto the bus, so every
//     motor gets one more IDLE behind it.
//  3. It runs every registered stop action, in registration order: each takes its
//     controller's part of what the handler did, and what it could not (a motor past
//     the handler's table), and joins the stop (join_stop).
//  4. It offers the frames the kernel refused again, in turn on every bus, and watches
//     every IDLE until it has left this machine (IdleSequence).
//  5. Only now it writes text: the program's own buffered output, then each joined
//     action's line on standard output ("Running ESTOP"), and on standard error every
//     IDLE that was refused or is still queued, each through LineOutput, which never
//     waits for a reader past its bound.
//  6. It ends the process with the signal number as its exit status.
// Each step has its bound (StopBudget), so the process ends within half a second of
// the signal whatever the buses, standard output and standard error are doing.
//
// A child of fork() has a stop of its own: its first registration arms the stop
// there, and the parent's controllers are not part of it (the parent may still be
// driving them). Nothing a child does reaches the parent's stop.
class Estop {
public:
    virtual void estop(int signum) = 0;

    // Arms the stop; a no-op once done in this process.
    static void initialize_estop_handler() {
        const auto lock = StopLock::hold();
        StopWatcher::startOnce(&Estop::_runStop);
    }

protected:
    Estop() = default;
    // Non-virtual: derived objects are never destroyed through an Estop pointer.
    // A derived class unregisters in its own destructor; this is a safety net.
    ~Estop() { unregister_estop(); }

    Estop(const Estop&) = delete;
    Estop& operator=(const Estop&) = delete;

    // Called by the most-derived constructor as its last step, so a stop never
    // reaches an object that is not yet complete. `name` says which object a failure
    // is about; `targets` are the motors the signal handler idles itself;
    // `sendSocket` (if any) is bound again by the watcher when its interface is back.
    void register_estop(std::string name, const std::vector<StopSignal::Target>& targets,
                        std::shared_ptr<CanSocket> sendSocket) {
        const auto lock = StopLock::hold();
        StopWatcher::startOnce(&Estop::_runStop);
        auto& entries = _entries();
        entries.push_back(Entry{this, std::move(name), targets, sendSocket.get()});
        if (sendSocket) {
            StopWatcher::watchSendSocket(std::move(sendSocket));
        }
        _published();
    }

    // For a stop action, on the watcher thread: `run` is completed with every other
    // controller's, and `line` is written on standard output once every IDLE frame
    // is out.
    static void join_stop(IdleSequence::Run run, const char* line) {
        _stopRuns().push_back(std::move(run));
        _stopLines().append(line).push_back('\n');
    }

    // After this returns, this object's stop action is neither running nor will it
    // run: a stop in progress holds the lock until the process ends.
    void unregister_estop() noexcept {
        const auto lock = StopLock::hold();
        auto& entries = _entries();
        const auto mine = std::find_if(entries.begin(), entries.end(), [this](const Entry& e) { return e.object == this; });
        if (mine == entries.end()) {
            return;
        }
        if (mine->sendSocket != nullptr) {
            StopWatcher::forgetSendSocket(mine->sendSocket);
        }
        entries.erase(mine);
        _published();
    }

private:
    struct Entry {
        Estop* object;
        std::string name;
        std::vector<StopSignal::Target> targets;
        const CanSocket* sendSocket;
    };

    // The registered objects of this process, in registration order; under StopLock.
    // A child of fork() starts with none: its parent's are not its own.
    static std::vector<Entry>& _entries() {
        static std::vector<Entry> entries;
        static unsigned generation = 0;
        if (generation != ForkGeneration::current()) {
            entries.clear();
            _stopRuns().clear();
            _stopLines().clear();
            generation = ForkGeneration::current();
        }
        return entries;
    }

    // Tells the handler and the watcher what is registered now.
    static void _published() {
        std::vector<StopSignal::Target> targets;
        for (const Entry& entry : _entries()) {
            targets.insert(targets.end(), entry.targets.begin(), entry.targets.end());
        }
        StopSignal::publish(targets.data(), targets.size());
        StopWatcher::setRegistered(_entries().size());
    }

    // The stop in progress: the watcher's alone.
    static std::vector<IdleSequence::Run>& _stopRuns() {
        static std::vector<IdleSequence::Run> runs;
        return runs;
    }
    static std::string& _stopLines() {  // for standard output
        static std::string lines;
        return lines;
    }
    static std::string& _stopErrors() {  // for standard error
        static std::string lines;
        return lines;
    }
    static std::chrono::steady_clock::time_point& _stopEnd() {
        static std::chrono::steady_clock::time_point end;
        return end;
    }

    // The stop's lines, each stream within its share of the time left: standard
    // output gets half, so that a terminal that takes nothing does not cost
    // standard error its lines.
    static void _writeStopLines() noexcept {
        const auto until = _stopEnd();
        const std::string& out = _stopLines();
        const auto now = std::chrono::steady_clock::now();
        LineOutput::write(STDOUT_FILENO, out.data(), out.size(), now + (until - now) / 2);
        const std::string& err = _stopErrors();
        if (!err.empty()) {
            LineOutput::write(STDERR_FILENO, err.data(), err.size(), until);
        }
    }

    // A send that was still in progress when the gate closed: ended late (and was
    // followed), or not at all.
    static void _sayLateSend(bool ended, std::chrono::steady_clock::duration after) {
        const auto ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
        LineOutput::Line line;
        if (ended) {
            line.format("ESTOP: a send in progress when the stop began took %lld ms to end; the IDLE frames were "
                        "queued behind it again",
                        ms);
        } else {
            line.format("ESTOP: a send in progress when the stop began had not ended after %lld ms: a command may "
                        "reach the bus after the IDLE frames",
                        ms);
        }
        _stopErrors().append(line.data(), line.size());
    }

    // On the watcher, once the handler has put the first IDLE frames out.
    [[noreturn]] static void _runStop(int signum, std::vector<IdleSequence::Run>& dropsLeft) {
        using Clock = std::chrono::steady_clock;
        // The lock is never released: the process ends while holding it, so no
        // object can leave the registry half-stopped.
        StopLock::mutex().lock();
        const auto began = StopSignal::signalledAt();
        const auto end = began + StopBudget::kEnd;
        _stopEnd() = end;

        // A send in progress on another thread when the gate closed may go out after
        // the handler's IDLE frames: once it has ended, every motor gets another IDLE
        // behind it. Sends never wait for the bus; a late one was held up.
        bool followed = SendGate::drain(began + StopBudget::kDrain);
        const bool lateSend = !followed;
        auto followedAt = Clock::now();

        for (const Entry& entry : _entries()) {
            try {
                entry.object->estop(signum);
            } catch (const std::exception& error) {
                _stopErrors() += "ESTOP: the stop action of " + entry.name + " failed: " + error.what() + "\n";
            } catch (...) {
                _stopErrors() += "ESTOP: the stop action of " + entry.name + " failed\n";
            }
        }
        std::vector<IdleSequence::Run>& runs = _stopRuns();
        std::move(dropsLeft.begin(), dropsLeft.end(), std::back_inserter(runs));
        StopWatcher::takeDrops(runs);
        std::vector<IdleSequence::Run*> all;
        for (IdleSequence::Run& run : runs) {
            all.push_back(&run);
        }
        IdleSequence::Run* const* each = all.data();
        const std::size_t count = all.size();

        // What the handler could not send; behind again after a send that was in progress.
        IdleSequence::offerAhead(each, count);
        IdleSequence::offerBehind(each, count, followed && StopSignal::passesInFlightAtClose() > 0);
        const auto followLateSend = [&] {
            if (!followed && SendGate::inFlight() == 0) {
                followed = true;
                followedAt = Clock::now();
                IdleSequence::offerBehind(each, count, true);
            }
            return followed;
        };
        // Refused frames again, in turn on every bus, until every one is in.
        IdleSequence::bindWhereRemoved(each, count);
        waitUntil(
            began + StopBudget::kRetry,
            [&] {
                const bool allIn = IdleSequence::offerRefusedAgain(each, count);
                return followLateSend() && allIn;
            },
            StopBudget::kRetryStep);
        // Every IDLE ahead watched until it has left this machine.
        waitUntil(std::min(Clock::now() + StopBudget::kConfirm, end - StopBudget::kLinesReserve), [&] {
            const bool allLeft = IdleSequence::allLeft(each, count);
            return followLateSend() && allLeft;
        });
        IdleSequence::noteStillQueued(each, count);
        // A send still in progress (a thread the scheduler holds up) is waited for as
        // long as the end allows, the program's own output given up for it: once it
        // has ended, the IDLE frames follow it.
        waitUntil(end - StopBudget::kLinesReserve - StopBudget::kLastSendEnds, followLateSend);
        if (!followed) {
            // Still held up as the process must end: should it go on before the end,
            // the loops' sockets take nothing more from it. A thread let go on another
            // CPU just now may already be inside its send, which then still queues
            // its frame; the gate being closed, its pass ends right after, and the
            // IDLE goes behind that. Held up still, the IDLE goes behind whatever it
            // queued before.
            for (const Entry& entry : _entries()) {
                if (entry.sendSocket != nullptr) {
                    entry.sendSocket->refuseFurtherSends();
                }
            }
            waitUntil(end - StopBudget::kLinesReserve, followLateSend);
            if (!followed) {
                IdleSequence::offerBehind(each, count, true);
            }
        }

        // Every IDLE frame is out: now the text, each part within its bound. What the
        // program printed first, so that its output comes before the stop's.
        process_output::flushWithin(std::min(Clock::now() + StopBudget::kProgramOutput,
                                             end - StopBudget::kLinesReserve));
        for (const IdleSequence::Run& run : runs) {
            IdleSequence::report(run, StopBudget::kConfirm, _stopErrors());
        }
        if (lateSend) {
            _sayLateSend(followed, (followed ? followedAt : Clock::now()) - began);
        }
        // LineOutput never waits for a reader past its bound, but a write to a file
        // waits for its disk: then the stop's own lines go out on a thread that is
        // left behind at the end.
        static process_output::BoundedWork lines{&_writeStopLines};
        if (LineOutput::waitsForDisk(STDOUT_FILENO) || LineOutput::waitsForDisk(STDERR_FILENO)) {
            process_output::runWithin(lines, end);
        } else {
            _writeStopLines();
        }
        // _exit rather than exit: the interpreter and our own threads are still
        // running, and static destructors must not run underneath them.
        ::_exit(signum);
    }
};

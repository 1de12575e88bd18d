#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../communication/bus_nodes.hpp"
#include "../communication/can_socket.hpp"
#include "../communication/fork_generation.hpp"
#include "../communication/line_output.hpp"
#include "../communication/send_gate.hpp"
#include "../communication/wait_until.hpp"
#include "idle_sequence.hpp"
#include "process_output.hpp"
#include "stop_budget.hpp"
#include "stop_lock.hpp"
#include "stop_sequence.hpp"
#include "stop_signal.hpp"
#include "stop_sockets.hpp"
#include "stop_watcher.hpp"

// Process-wide emergency stop. Objects of derived classes register themselves once
// complete; the first registration arms the stop: a handler for SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and the crash signals (StopSignal) and a watcher thread
// (StopWatcher). On a stop signal:
//  1. The handler closes the send gate, so that nothing of this process but IDLE
//     frames is sent any more, and puts the IDLE frames out itself, for every
//     registered motor and every node a link of the process put into closed loop:
//     one ahead of what is queued, one behind it, each offered once on every bus.
//     Then it wakes the watcher.
//  2. The watcher runs every registered stop action, in registration order: each
//     takes its controller's part of what the handler did, and what it could not (a
//     motor past the handler's table), and joins the stop (join_stop).
//  3. StopSequence finishes it for every controller and link node together: a send
//     that was in progress when the gate closed, frames the kernel refused, every
//     IDLE watched until it has left this machine, and (once the first lines are
//     out) the drives' heartbeats read until each says it idled.
//  4. Only once every IDLE frame is out it writes text: the program's own buffered
//     output, then each joined action's line on standard output ("Running ESTOP"),
//     and on standard error every IDLE that was refused or is still queued; after the
//     heartbeats, every node whose heartbeat did not say it idled. Each goes through
//     LineOutput, which never waits for a reader past its bound.
//  5. It ends the process with the signal number as its exit status.
// Each step has its bound (StopBudget), so the process ends within half a second of
// the signal whatever the buses, standard output and standard error are doing.
//
// What the handler and the watcher read is never destroyed, and the stop stays armed
// while the process lives, through the interpreter's end (InterpreterEnd) and the
// destruction of static objects: a controller alive then is still stopped.
//
// A child of fork() has a stop of its own: its first registration arms the stop
// there, and the parent's controllers and link nodes are not part of it (the parent
// may still be driving them). Nothing a child does reaches the parent's stop.
class Estop {
public:
    virtual void estop(int signum) = 0;

    // Arms the stop; a no-op once done in this process.
    static void initialize_estop_handler() {
        const auto lock = StopLock::hold();
        _arm();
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
        _arm();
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

    // Under StopLock: the watcher and the handlers, once per process (generation);
    // from then on every node a link puts into closed loop gets the stop's sockets at
    // once, and so do those it had put there before.
    static void _arm() {
        if (!StopWatcher::startOnce(&Estop::_runStop)) {
            return;
        }
        BusNodes::setClosedLoopHook(&Estop::_prepareLinkNode);
        for (std::size_t b = 0; b < BusNodes::count(); ++b) {
            BusNodes& bus = BusNodes::at(b);
            const uint64_t nodes = bus.closedLoop();
            for (unsigned node = 0; node < BusNodes::kNodes; ++node) {
                if ((nodes & (uint64_t{1} << node)) != 0) {
                    _prepareSockets(bus, node);
                }
            }
        }
    }

    // A node a link has just put into closed loop, on the thread that sent it: the
    // handler gets a socket to idle it from.
    // The caller may hold a send pass (a controller's set_axis_state), which a stop that
    // has begun waits for while it holds the lock: the lock is only tried, and given up
    // once the gate has closed (the stop has read the nodes by then).
    static void _prepareLinkNode(BusNodes& bus, unsigned node) {
        std::unique_lock<std::mutex> lock(StopLock::mutex(), std::defer_lock);
        while (!lock.try_lock()) {
            if (SendGate::closed()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        _prepareSockets(bus, node);
    }

    // Under StopLock. The descriptors are stored before the generation: a handler
    // never reads a parent's descriptor as the child's.
    static void _prepareSockets(BusNodes& bus, unsigned node) {
        const unsigned generation = ForkGeneration::current();
        if (bus.stopGeneration.load() != generation) {
            for (auto& fd : bus.stopAhead) {
                fd.store(-1);
            }
            bus.stopBehind.store(StopSockets::behind(bus.name()).fd());
        }
        bus.stopAhead[node].store(StopSockets::ahead(bus.name(), node).fd());
        bus.stopGeneration.store(generation);
    }

    // The registered objects of this process, in registration order; under StopLock.
    // A child of fork() starts with none: its parent's are not its own. Never
    // destroyed (nor is anything else the stop reads): a signal may come while static
    // objects are destroyed at the end of the process.
    static std::vector<Entry>& _entries() {
        static auto* entries = new std::vector<Entry>;
        static unsigned generation = 0;
        if (generation != ForkGeneration::current()) {
            entries->clear();
            _stopRuns().clear();
            _stopLines().clear();
            generation = ForkGeneration::current();
        }
        return *entries;
    }

    // Tells the handler and the watcher what is registered now.
    static void _published() {
        std::vector<StopSignal::Target> targets;
        for (const Entry& entry : _entries()) {
            targets.insert(targets.end(), entry.targets.begin(), entry.targets.end());
        }
        StopSignal::publish(targets.data(), targets.size(), _entries().size());
        StopWatcher::setRegistered(_entries().size());
    }

    // The stop in progress: the watcher's alone.
    static std::vector<IdleSequence::Run>& _stopRuns() {
        static auto* runs = new std::vector<IdleSequence::Run>;
        return *runs;
    }
    static std::string& _stopLines() {  // for standard output
        static auto* lines = new std::string;
        return *lines;
    }
    static std::string& _stopErrors() {  // for standard error
        static auto* lines = new std::string;
        return *lines;
    }

    // Each registered object's stop action, in registration order; a failure is
    // reported with the stop's lines, and the others still run.
    static void _runStopActions(int signum) {
        for (const Entry& entry : _entries()) {
            try {
                entry.object->estop(signum);
            } catch (const std::exception& error) {
                _stopErrors() += "ESTOP: the stop action of " + entry.name + " failed: " + error.what() + "\n";
            } catch (...) {
                _stopErrors() += "ESTOP: the stop action of " + entry.name + " failed\n";
            }
        }
    }

    // The nodes links put into closed loop, as the handler idled them.
    static void _addLinkRuns(std::vector<IdleSequence::Run>& runs) {
        for (std::size_t b = 0; b < BusNodes::count(); ++b) {
            if (StopSignal::linkNodesHandled(b) != 0) {
                runs.push_back(IdleSequence::linkRun(b));
            }
        }
    }

    // The stop's lines, written in two batches: what is known once the frames are out
    // (standard output's "Running ESTOP" among them), then what the heartbeats said.
    struct LineBatch {
        std::string out;  // for standard output
        std::string err;  // for standard error
        std::chrono::steady_clock::time_point until{};
    };
    static LineBatch& _batch(int which) {
        static auto* batches = new LineBatch[2];
        return batches[which];
    }

    // One batch, each stream within its share of the time it has: standard output gets
    // half, so that a terminal that takes nothing does not cost standard error its lines.
    template <int Which>
    static void _writeBatch() noexcept {
        const LineBatch& batch = _batch(Which);
        const auto now = std::chrono::steady_clock::now();
        if (!batch.out.empty()) {
            LineOutput::write(STDOUT_FILENO, batch.out.data(), batch.out.size(), now + (batch.until - now) / 2);
        }
        if (!batch.err.empty()) {
            LineOutput::write(STDERR_FILENO, batch.err.data(), batch.err.size(), batch.until);
        }
    }

    // LineOutput never waits for a reader past its bound, but a write to a file waits
    // for its disk: then the batch goes out on a thread that is left behind once its
    // time is up.
    template <int Which>
    static void _writeBatchWithin(std::chrono::steady_clock::time_point until) {
        static process_output::BoundedWork lines{&_writeBatch<Which>};
        _batch(Which).until = until;
        if (LineOutput::waitsForDisk(STDOUT_FILENO) || LineOutput::waitsForDisk(STDERR_FILENO)) {
            process_output::runWithin(lines, until);
        } else {
            _writeBatch<Which>();
        }
    }

    static std::vector<const CanSocket*> _loopSockets() {
        std::vector<const CanSocket*> sockets;
        for (const Entry& entry : _entries()) {
            if (entry.sendSocket != nullptr) {
                sockets.push_back(entry.sendSocket);
            }
        }
        return sockets;
    }

    // On the watcher, once the handler has put the first IDLE frames out.
    [[noreturn]] static void _runStop(int signum, std::vector<IdleSequence::Run>& dropsLeft) {
        // The lock is never released: the process ends while holding it, so no
        // object can leave the registry half-stopped.
        StopLock::mutex().lock();
        StopSequence stop;
        stop.waitForSendsInProgress();

        _runStopActions(signum);
        std::vector<IdleSequence::Run>& runs = _stopRuns();
        _addLinkRuns(runs);
        std::move(dropsLeft.begin(), dropsLeft.end(), std::back_inserter(runs));
        StopWatcher::takeDrops(runs);
        stop.take(runs);

        stop.offerWhatTheHandlerCouldNot();
        stop.offerRefusedUntilIn();
        stop.watchUntilLeft();
        // Every IDLE frame is out: now the text. What the program printed first, so
        // that its output comes before the stop's; then what is known of the frames.
        stop.flushProgramOutput();
        LineBatch& first = _batch(0);
        first.out = _stopLines();
        first.err = _stopErrors();
        stop.reportFrames(first.err);
        _writeBatchWithin<0>(stop.firstLinesUntil());
        // Then what the drives say, and whether a late send ended.
        stop.hearHeartbeats();
        stop.endLateSend(_loopSockets());
        stop.reportAnswers(_batch(1).err);
        _writeBatchWithin<1>(stop.end());
        // _exit rather than exit: the interpreter and our own threads are still
        // running, and static destructors must not run underneath them.
        ::_exit(signum);
    }
};

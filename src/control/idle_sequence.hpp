#pragma once

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../communication/bus_nodes.hpp"
#include "../communication/bus_state.hpp"
#include "../communication/can_socket.hpp"
#include "../communication/line_output.hpp"
#include "../communication/odrive_protocol.hpp"
#include "idle_answer.hpp"
#include "idle_offer.hpp"
#include "stop_lock.hpp"
#include "stop_signal.hpp"
#include "stop_sockets.hpp"

// How a controller's motors are idled, when it is dropped and in an emergency stop,
// so that on a busy, slow or stalled bus the IDLE gets there first, stays the last
// word, and is said to be lost when it is:
//
//  1. Ahead. One IDLE frame per motor from a socket of the priority band
//     (TC_PRIO_INTERACTIVE), which pfifo_fast, the default queue of a CAN interface
//     on the kernels we test, sends first: it overtakes what this process has
//     queued. Not every system gives a CAN interface pfifo_fast; under fq_codel
//     every CAN frame is one flow and priority does not count (measured: the IDLE
//     left 20th of 21), so the IDLE waits behind the queue. Frames already inside an
//     adapter (a USB adapter holds several) are overtaken by nothing.
//  2. Behind. A command queued before the IDLE (a CLOSED_LOOP_CONTROL asked for a
//     moment earlier, on any socket of this process) would reach the axis after it
//     and undo it. One more IDLE per motor follows from a socket of the commands'
//     band, queued at once behind what is queued. In an emergency stop always; when a
//     controller is dropped, whenever a command socket of this process on the
//     interface had frames queued as the IDLE overtook them. Frames queued by other
//     processes are out of reach.
//  3. Offered again. A frame the kernel refused because a queue was full is offered
//     again every millisecond, in turn with every other refused frame on every bus,
//     until the budget is spent: no bus waits for another. A socket whose interface
//     was removed and has come back is bound again first.
//  4. Confirmed. A frame the kernel took is not yet on the wire. Each motor's IDLE
//     ahead is watched until it has left this machine (the kernel returns a socket's
//     send memory once the driver is done with a frame: when a controller that
//     echoes reports it sent, at hand-over for vcan), for at most a bound.
//  5. Answered. Where asked (the emergency stop, a loop's feedback guard), each
//     node's heartbeats are read until they say it left CLOSED_LOOP_CONTROL, for at
//     most a bound (IdleAnswer).
//  6. Reported. Only after every IDLE frame is anything written: each IDLE the
//     kernel refused, each one still queued at the bound, with what the CAN
//     controller last said of the bus, and each node whose heartbeat did not answer.
//
// The sockets are the emergency stop's (StopSockets), kept for the life of the
// process, so what is left of a drop can be finished after its controller is gone.
class IdleSequence {
public:
    using Clock = std::chrono::steady_clock;

    // One motor's IDLE frames.
    struct Frame {
        unsigned int node;
        CanSocket* ahead;
        CanSocket* behind;
        IdleOffer aheadOffer = IdleOffer::notTried();
        IdleOffer behindOffer = IdleOffer::notNeeded();
        bool stillQueued = false;  // taken, but had not left this machine at the bound
        IdleAnswer::Answer answer = IdleAnswer::Answer::Waiting;
    };

    // One controller's motors (or the nodes a link put into closed loop), idled once.
    struct Run {
        const char* who;  // begins each line about its frames: "ESTOP", "MotorController"
        std::string interface;
        std::shared_ptr<const BusState> busState;  // may be null
        const BusNodes* nodes;                     // their heartbeats
        std::vector<Frame> frames;                 // one per motor, in list order, a repeated id once
        // Set where the drives' heartbeats are to confirm the IDLE: when it was sent.
        Clock::time_point answerFrom{};
    };

    // The runs of one drop or one stop, gone through frame by frame.
    class Runs {
    public:
        Runs(Run* const* runs, std::size_t count) noexcept : _runs(runs), _count(count) {}
        explicit Runs(Run& run) noexcept : _runs(&_one), _count(1), _one(&run) {}
        Runs(const Runs&) = delete;
        Runs& operator=(const Runs&) = delete;

        template <typename Visit>
        void eachFrame(Visit&& visit) const {
            for (std::size_t r = 0; r < _count; ++r) {
                for (Frame& frame : _runs[r]->frames) {
                    visit(*_runs[r], frame);
                }
            }
        }
        template <typename Test>
        bool anyFrame(Test&& test) const {
            bool any = false;
            eachFrame([&](Run& run, Frame& frame) { any = any || test(run, frame); });
            return any;
        }

    private:
        Run* const* _runs;
        std::size_t _count;
        Run* _one = nullptr;
    };

    IdleSequence(const std::string& interface, const std::vector<unsigned int>& motor_ids,
                 std::shared_ptr<const BusState> busState)
        : _interface(interface), _busState(std::move(busState)), _nodes(&BusNodes::of(interface)) {
        const auto lock = StopLock::hold();
        CanSocket& behind = StopSockets::behind(interface);
        for (unsigned int id : motor_ids) {
            // An id the list repeats is idled once: IDLE twice says nothing more, and
            // the stop's work stays bounded by the motors, not by the list.
            if (std::none_of(_frames.begin(), _frames.end(), [id](const Frame& f) { return f.node == id; })) {
                _frames.push_back(Frame{id, &StopSockets::ahead(interface, id), &behind});
            }
        }
    }

    IdleSequence(const IdleSequence&) = delete;
    IdleSequence& operator=(const IdleSequence&) = delete;

    Run newRun(const char* who) const { return Run{who, _interface, _busState, _nodes, _frames}; }

    // A run for one of the motors, `node`, alone.
    Run runFor(const char* who, unsigned int node) const {
        Run run{who, _interface, _busState, _nodes, {}};
        for (const Frame& frame : _frames) {
            if (frame.node == node) {
                run.frames.push_back(frame);
            }
        }
        return run;
    }

    // An emergency stop's run for `owner`'s motors: what the signal handler did for
    // each, and for a motor it did not handle (past its table), both frames still to
    // offer.
    Run stopRun(const void* owner) const {
        Run run = newRun("ESTOP");
        for (std::size_t k = 0; k < run.frames.size(); ++k) {
            Frame& frame = run.frames[k];
            int ahead = 0;
            int behind = 0;
            if (StopSignal::handled(owner, k, ahead, behind)) {
                frame.aheadOffer = IdleOffer::fromSend(ahead);
                frame.behindOffer = IdleOffer::fromSend(behind);
            } else {
                frame.aheadOffer = frame.behindOffer = IdleOffer::notTried();
            }
        }
        return run;
    }

    // The emergency stop's run for the nodes a link put into closed loop on `nodes`'
    // interface, as the signal handler idled them. Under StopLock.
    static Run linkRun(std::size_t busIndex) {
        BusNodes& nodes = BusNodes::at(busIndex);
        Run run{"ESTOP", nodes.name(), nodes.busState(), &nodes, {}};
        const uint64_t handled = StopSignal::linkNodesHandled(busIndex);
        for (unsigned node = 0; node < BusNodes::kNodes; ++node) {
            if ((handled & (uint64_t{1} << node)) == 0) {
                continue;
            }
            int ahead = 0;
            int behind = 0;
            StopSignal::linkNodeResults(busIndex, node, ahead, behind);
            Frame frame{node, &StopSockets::ahead(nodes.name(), node), &StopSockets::behind(nodes.name())};
            frame.aheadOffer = IdleOffer::fromSend(ahead);
            frame.behindOffer = IdleOffer::fromSend(behind);
            run.frames.push_back(frame);
        }
        return run;
    }

    // What the signal handler needs to idle these motors of `owner` itself.
    std::vector<StopSignal::Target> targets(const void* owner) const {
        std::vector<StopSignal::Target> targets;
        for (std::size_t k = 0; k < _frames.size(); ++k) {
            const Frame& frame = _frames[k];
            targets.push_back(StopSignal::Target{frame.ahead->fd(), frame.behind->fd(),
                                                 odrive_frames::axisState(frame.node, IDLE).can_id, owner, k,
                                                 _nodes, frame.node});
        }
        return targets;
    }

    // ---- steps over the runs of one drop or one stop ----

    // Step 1, for every frame not offered yet.
    static void offerAhead(const Runs& runs) noexcept {
        runs.eachFrame([](Run&, Frame& frame) {
            if (frame.aheadOffer.notTriedYet()) {
                frame.aheadOffer = _offer(*frame.ahead, frame.node);
            }
        });
    }

    // Step 2, for every frame behind not offered yet; with `again`, for every motor,
    // also where an IDLE went behind before (a send that was still in progress may
    // have followed it).
    static void offerBehind(const Runs& runs, bool again) noexcept {
        runs.eachFrame([again](Run&, Frame& frame) {
            if (again || frame.behindOffer.notTriedYet()) {
                frame.behindOffer = _offer(*frame.behind, frame.node);
            }
        });
    }

    // Step 3, the first time: a socket whose interface was removed is bound again
    // where it is back. This may wait for the kernel's rtnl lock.
    static void bindWhereRemoved(const Runs& runs) noexcept {
        runs.eachFrame([](Run&, Frame& frame) {
            if (frame.aheadOffer.interfaceRemoved() && _bindAgain(*frame.ahead)) {
                frame.aheadOffer = _offer(*frame.ahead, frame.node);
            }
            if (frame.behindOffer.interfaceRemoved() && _bindAgain(*frame.behind)) {
                frame.behindOffer = _offer(*frame.behind, frame.node);
            }
        });
    }

    // Step 3, one round: every frame a full queue refused is offered once more. True
    // when none is left to offer.
    static bool offerRefusedAgain(const Runs& runs) noexcept {
        runs.eachFrame([](Run&, Frame& frame) {
            if (frame.aheadOffer.mayPassLater()) {
                frame.aheadOffer = _offer(*frame.ahead, frame.node);
            }
            if (frame.behindOffer.mayPassLater()) {
                frame.behindOffer = _offer(*frame.behind, frame.node);
            }
        });
        return !runs.anyFrame([](Run&, Frame& frame) { return _leftToOffer(frame); });
    }

    // Step 4: true once every IDLE ahead the kernel took has left this machine.
    static bool allLeft(const Runs& runs) noexcept {
        return !runs.anyFrame([](Run&, Frame& frame) { return _stillQueued(frame); });
    }

    static void noteStillQueued(const Runs& runs) noexcept {
        runs.eachFrame([](Run&, Frame& frame) { frame.stillQueued = _stillQueued(frame); });
    }

    // Step 5, for the runs that ask for it: true once every node whose IDLE went out
    // has said so in its heartbeat.
    static bool allAnswered(const Runs& runs) noexcept {
        runs.eachFrame([](Run& run, Frame& frame) {
            if (_awaitsAnswer(run, frame)) {
                frame.answer = IdleAnswer::now(*run.nodes, frame.node, run.answerFrom);
            }
        });
        return !runs.anyFrame([](Run& run, Frame& frame) { return _awaitsAnswer(run, frame); });
    }

    // Step 5 at its bound: each node still waited for is named.
    static void noteUnanswered(const Runs& runs) noexcept {
        runs.eachFrame([](Run& run, Frame& frame) {
            if (_awaitsAnswer(run, frame)) {
                frame.answer = IdleAnswer::atBound(*run.nodes, frame.node, run.answerFrom);
            }
        });
    }

    // Step 6: a line for each IDLE frame that did not do its part, appended to `lines`.
    static void report(const Run& run, std::chrono::milliseconds confirmWait, std::string& lines) {
        for (const Frame& frame : run.frames) {
            char reason[128];
            LineOutput::Line line;
            if (!frame.aheadOffer.taken()) {
                line.format("%s: IDLE for node %u not sent: %s", run.who, frame.node,
                            frame.aheadOffer.reason(reason, sizeof reason));
                _append(line, lines);
                continue;
            }
            if (frame.stillQueued) {
                line.format("%s: IDLE for node %u still queued on %s after %lld ms: it has not left this machine (",
                            run.who, frame.node, run.interface.c_str(), static_cast<long long>(confirmWait.count()));
                if (run.busState) {
                    run.busState->describe(line);
                }
                line.add(")");
                _append(line, lines);
            }
            if (frame.behindOffer.refused()) {
                LineOutput::Line behind;
                behind.format("%s: IDLE for node %u sent ahead of the frames still queued, but not after them: %s",
                              run.who, frame.node, frame.behindOffer.reason(reason, sizeof reason));
                _append(behind, lines);
            }
        }
    }

    // Step 6 for the heartbeats: a line for each node that did not say it idled, each
    // beginning with `who`.
    static void reportAnswers(const Run& run, const char* who, std::chrono::milliseconds waited,
                              std::string& lines) {
        for (const Frame& frame : run.frames) {
            LineOutput::Line line;
            const long long ms = static_cast<long long>(waited.count());
            if (frame.answer == IdleAnswer::Answer::StillClosedLoop) {
                line.format("%s: node %u on %s still reports CLOSED_LOOP_CONTROL %lld ms after its IDLE: its motor "
                            "may still be driven; check the drive and the bus",
                            who, frame.node, run.interface.c_str(), ms);
            } else if (frame.answer == IdleAnswer::Answer::NoHeartbeat) {
                line.format("%s: node %u on %s sent no heartbeat in the %lld ms after its IDLE: the drive may be off "
                            "the bus or its heartbeat turned off; whether it idled is not known",
                            who, frame.node, run.interface.c_str(), ms);
            } else if (frame.answer == IdleAnswer::Answer::NeverHeard) {
                line.format("%s: node %u on %s has sent no heartbeat since the program opened the bus: whether it "
                            "idled is not known (set the drive's heartbeat rate to see it)",
                            who, frame.node, run.interface.c_str());
            } else {
                continue;
            }
            _append(line, lines);
        }
    }

    // True when nothing of `run` is left to offer again, to watch or to hear.
    static bool done(Run& run) noexcept {
        const Runs runs(run);
        return !runs.anyFrame([](Run&, Frame& frame) { return _leftToOffer(frame); }) && allLeft(runs) &&
               allAnswered(runs);
    }

    // True when `run` owes a line even with nothing left to try: a frame refused for
    // good (its interface down or gone), or a node that has not answered.
    static bool owesReport(const Run& run) noexcept {
        return std::any_of(run.frames.begin(), run.frames.end(), [&run](const Frame& frame) {
            return !frame.aheadOffer.taken() || frame.behindOffer.refused() ||
                   (run.answerFrom != Clock::time_point{} && frame.answer != IdleAnswer::Answer::Idled);
        });
    }

private:
    static IdleOffer _offer(CanSocket& socket, unsigned int node) noexcept {
        return IdleOffer::fromSend(socket.offer(odrive_frames::axisState(node, IDLE)));
    }

    static bool _leftToOffer(const Frame& frame) noexcept {
        return frame.aheadOffer.mayPassLater() || frame.behindOffer.mayPassLater();
    }

    static bool _stillQueued(const Frame& frame) noexcept {
        return frame.aheadOffer.taken() && frame.ahead->queuedBytes() > 0;
    }

    static bool _awaitsAnswer(const Run& run, const Frame& frame) noexcept {
        return run.answerFrom != Clock::time_point{} && run.nodes != nullptr && frame.aheadOffer.taken() &&
               frame.answer == IdleAnswer::Answer::Waiting;
    }

    static bool _bindAgain(CanSocket& socket) noexcept { return socket.bound() || socket.bind(); }

    static void _append(LineOutput::Line& line, std::string& lines) { lines.append(line.data(), line.size()); }

    const std::string _interface;
    const std::shared_ptr<const BusState> _busState;
    const BusNodes* _nodes;
    std::vector<Frame> _frames;  // one per motor, in list order, a repeated id once
};

#pragma once

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../communication/bus_state.hpp"
#include "../communication/can_socket.hpp"
#include "../communication/line_output.hpp"
#include "../communication/odrive_protocol.hpp"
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
//  5. Reported. Only after every IDLE frame is anything written: each IDLE the
//     kernel refused, each one still queued at the bound, with what the CAN
//     controller last said of the bus.
//
// The sockets are the emergency stop's (StopSockets), kept for the life of the
// process, so what is left of a drop can be finished after its controller is gone.
class IdleSequence {
public:
    using Clock = std::chrono::steady_clock;

    // A frame not offered yet, and a frame behind that is not needed.
    static constexpr int kNotTried = -1;
    static constexpr int kNotNeeded = -2;

    // One motor's IDLE frames.
    struct Frame {
        unsigned int node;
        CanSocket* ahead;
        CanSocket* behind;
        int aheadResult = kNotTried;  // 0 once the kernel took it, else the errno of its last refusal
        int behindResult = kNotNeeded;
        bool stillQueued = false;     // taken, but had not left this machine at the bound
    };

    // One controller's motors, idled once.
    struct Run {
        const char* who;  // begins each line: "ESTOP", "MotorController"
        std::string interface;
        std::shared_ptr<const BusState> busState;
        std::vector<Frame> frames;  // one per motor, in list order, a repeated id once
    };

    IdleSequence(const std::string& interface, const std::vector<unsigned int>& motor_ids,
                 std::shared_ptr<const BusState> busState)
        : _interface(interface), _busState(std::move(busState)) {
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

    Run newRun(const char* who) const { return Run{who, _interface, _busState, _frames}; }

    // A run for one of the motors, `node`, alone.
    Run runFor(const char* who, unsigned int node) const {
        Run run{who, _interface, _busState, {}};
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
            if (!StopSignal::handled(owner, k, frame.aheadResult, frame.behindResult)) {
                frame.aheadResult = frame.behindResult = kNotTried;
            }
        }
        return run;
    }

    // What the signal handler needs to idle these motors of `owner` itself.
    std::vector<StopSignal::Target> targets(const void* owner) const {
        std::vector<StopSignal::Target> targets;
        for (std::size_t k = 0; k < _frames.size(); ++k) {
            const Frame& frame = _frames[k];
            targets.push_back(StopSignal::Target{frame.ahead->fd(), frame.behind->fd(),
                                                 odrive_frames::axisState(frame.node, IDLE).can_id, owner, k});
        }
        return targets;
    }

    // ---- steps over the runs of one drop or one stop ----

    // Step 1, for every frame not offered yet.
    static void offerAhead(Run* const* runs, std::size_t count) noexcept {
        for (std::size_t r = 0; r < count; ++r) {
            for (Frame& frame : runs[r]->frames) {
                if (frame.aheadResult == kNotTried) {
                    frame.aheadResult = frame.ahead->offer(_idle(frame.node));
                }
            }
        }
    }

    // Step 2, for every frame behind not offered yet; with `again`, for every motor,
    // also where an IDLE went behind before (a send that was still in progress may
    // have followed it).
    static void offerBehind(Run* const* runs, std::size_t count, bool again) noexcept {
        for (std::size_t r = 0; r < count; ++r) {
            for (Frame& frame : runs[r]->frames) {
                if (again || frame.behindResult == kNotTried) {
                    frame.behindResult = frame.behind->offer(_idle(frame.node));
                }
            }
        }
    }

    // Step 3, the first time: a socket whose interface was removed is bound again
    // where it is back. This may wait for the kernel's rtnl lock.
    static void bindWhereRemoved(Run* const* runs, std::size_t count) noexcept {
        for (std::size_t r = 0; r < count; ++r) {
            for (Frame& frame : runs[r]->frames) {
                if (frame.aheadResult == ENXIO && _bindAgain(*frame.ahead)) {
                    frame.aheadResult = frame.ahead->offer(_idle(frame.node));
                }
                if (frame.behindResult == ENXIO && _bindAgain(*frame.behind)) {
                    frame.behindResult = frame.behind->offer(_idle(frame.node));
                }
            }
        }
    }

    // Step 3, one round: every frame a full queue refused is offered once more. True
    // when none is left to offer.
    static bool offerRefusedAgain(Run* const* runs, std::size_t count) noexcept {
        bool left = false;
        for (std::size_t r = 0; r < count; ++r) {
            for (Frame& frame : runs[r]->frames) {
                if (_mayPassLater(frame.aheadResult)) {
                    frame.aheadResult = frame.ahead->offer(_idle(frame.node));
                    left = left || _mayPassLater(frame.aheadResult);
                }
                if (_mayPassLater(frame.behindResult)) {
                    frame.behindResult = frame.behind->offer(_idle(frame.node));
                    left = left || _mayPassLater(frame.behindResult);
                }
            }
        }
        return !left;
    }

    // Step 4: true once every IDLE ahead the kernel took has left this machine.
    static bool allLeft(Run* const* runs, std::size_t count) noexcept {
        for (std::size_t r = 0; r < count; ++r) {
            for (const Frame& frame : runs[r]->frames) {
                if (_stillQueued(frame)) {
                    return false;
                }
            }
        }
        return true;
    }

    static void noteStillQueued(Run* const* runs, std::size_t count) noexcept {
        for (std::size_t r = 0; r < count; ++r) {
            for (Frame& frame : runs[r]->frames) {
                frame.stillQueued = _stillQueued(frame);
            }
        }
    }

    // Step 5: a line for each IDLE frame that did not do its part, appended to `lines`.
    static void report(const Run& run, std::chrono::milliseconds confirmWait, std::string& lines) {
        for (const Frame& frame : run.frames) {
            char reason[128];
            if (frame.aheadResult != 0) {
                LineOutput::Line line;
                line.format("%s: IDLE for node %u not sent: %s", run.who, frame.node,
                            _reason(frame.aheadResult, reason, sizeof reason));
                lines.append(line.data(), line.size());
                continue;
            }
            if (frame.stillQueued) {
                LineOutput::Line line;
                line.format("%s: IDLE for node %u still queued on %s after %lld ms: it has not left this machine (",
                            run.who, frame.node, run.interface.c_str(), static_cast<long long>(confirmWait.count()));
                run.busState->describe(line);
                line.add(")");
                lines.append(line.data(), line.size());
            }
            if (frame.behindResult > 0) {
                LineOutput::Line line;
                line.format("%s: IDLE for node %u sent ahead of the frames still queued, but not after them: %s",
                            run.who, frame.node, ::strerror_r(frame.behindResult, reason, sizeof reason));
                lines.append(line.data(), line.size());
            }
        }
    }

    // True when nothing of `run` is left to offer again or to watch.
    static bool done(Run& run) noexcept {
        Run* runs[] = {&run};
        for (const Frame& frame : run.frames) {
            if (_mayPassLater(frame.aheadResult) || _mayPassLater(frame.behindResult)) {
                return false;
            }
        }
        return allLeft(runs, 1);
    }

    // True when a frame of `run` was refused for good (its interface down or gone):
    // a run can be done with nothing left to try and still owe a report.
    static bool anyFailed(const Run& run) noexcept {
        for (const Frame& frame : run.frames) {
            if (frame.aheadResult != 0 || frame.behindResult > 0) {
                return true;
            }
        }
        return false;
    }

private:
    static struct can_frame _idle(unsigned int node) noexcept { return odrive_frames::axisState(node, IDLE); }

    // A full queue (the socket's send buffer, or the interface's queue) may take the
    // frame a moment later; an interface that is down or gone will not.
    static bool _mayPassLater(int result) noexcept {
        return result == EAGAIN || result == EWOULDBLOCK || result == ENOBUFS || result == EINTR;
    }

    static bool _stillQueued(const Frame& frame) noexcept {
        return frame.aheadResult == 0 && frame.ahead->queuedBytes() > 0;
    }

    static bool _bindAgain(CanSocket& socket) noexcept { return socket.bound() || socket.bind(); }

    static const char* _reason(int error, char* buffer, std::size_t size) noexcept {
        return error == kNotTried ? "the stop ended before it was offered" : ::strerror_r(error, buffer, size);
    }

    const std::string _interface;
    const std::shared_ptr<const BusState> _busState;
    std::vector<Frame> _frames;  // one per motor, in list order, a repeated id once
};

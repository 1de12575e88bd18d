#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../communication/can_socket.hpp"
#include "../communication/line_output.hpp"
#include "../communication/send_gate.hpp"
#include "../communication/wait_until.hpp"
#include "idle_sequence.hpp"
#include "process_output.hpp"
#include "stop_budget.hpp"
#include "stop_signal.hpp"

// The emergency stop on its watcher thread, after the signal handler has put the
// first IDLE frames out: each step below waits for one thing, within its share of
// the half second the process has (StopBudget), counted from the signal.
//
// Throughout, it looks after a send that was in progress on another thread when the
// gate closed (LateSend): once it has ended, its frames may be queued behind the
// handler's IDLE, so every motor gets one more IDLE behind them.
class StopSequence {
public:
    using Clock = std::chrono::steady_clock;

    StopSequence() : _began(StopSignal::signalledAt()), _end(_began + StopBudget::kEnd) {}

    StopSequence(const StopSequence&) = delete;
    StopSequence& operator=(const StopSequence&) = delete;

    Clock::time_point end() const noexcept { return _end; }

    // Sends never wait for the bus: one still in progress was held up by the
    // scheduler, and is waited for a little here, and then alongside every later step.
    void waitForSendsInProgress() {
        _late.followed = SendGate::drain(_began + StopBudget::kDrain);
        _late.wasLate = !_late.followed;
        _late.followedAt = Clock::now();
    }

    // The runs to finish: the controllers' (their stop actions), the link nodes', the
    // drops the watcher had not finished. They live until the process ends.
    void take(std::vector<IdleSequence::Run>& runs) {
        for (IdleSequence::Run& run : runs) {
            run.answerFrom = _began;  // every node's heartbeat is to say it idled
            _runs.push_back(&run);
        }
    }

    // What the handler could not send (a motor past its table), and behind again
    // where a send that was in progress when the gate closed has ended meanwhile.
    void offerWhatTheHandlerCouldNot() {
        const IdleSequence::Runs runs(_runs.data(), _runs.size());
        IdleSequence::offerAhead(runs);
        IdleSequence::offerBehind(runs, _late.followed && StopSignal::passesInFlightAtClose() > 0);
    }

    // Frames a full queue refused, offered again in turn on every bus until every one
    // is in; a socket whose interface was removed and is back is bound again first.
    void offerRefusedUntilIn() {
        const IdleSequence::Runs runs(_runs.data(), _runs.size());
        IdleSequence::bindWhereRemoved(runs);
        waitUntil(
            _began + StopBudget::kRetry,
            [&] {
                const bool allIn = IdleSequence::offerRefusedAgain(runs);
                return _late.check(runs) && allIn;
            },
            StopBudget::kRetryStep);
    }

    // Every IDLE ahead, until it has left this machine.
    void watchUntilLeft() {
        const IdleSequence::Runs runs(_runs.data(), _runs.size());
        waitUntil(std::min(Clock::now() + StopBudget::kConfirm, _end - StopBudget::kLinesReserve), [&] {
            const bool allLeft = IdleSequence::allLeft(runs);
            return _late.check(runs) && allLeft;
        });
        IdleSequence::noteStillQueued(runs);
    }

    // Every IDLE frame is out: the program's own buffered output goes first, on a
    // thread of its own, waited for until its bound.
    void flushProgramOutput() {
        const auto until = std::min(Clock::now() + StopBudget::kProgramOutput, _end - StopBudget::kLinesReserve);
        if (process_output::startFlush()) {
            waitUntil(until, [] { return process_output::flushed(); });
        }
    }

    // When the lines of what is known once the frames are out must be written by: a
    // share of the time left, the heartbeats and the last lines keeping theirs.
    Clock::time_point firstLinesUntil() const {
        return std::min(Clock::now() + StopBudget::kFirstLines, _end - StopBudget::kLinesReserve);
    }

    // Each node's heartbeat, until it says the node left CLOSED_LOOP_CONTROL.
    void hearHeartbeats() {
        const IdleSequence::Runs runs(_runs.data(), _runs.size());
        const auto until = std::min(_began + StopBudget::kHeartbeats, _end - StopBudget::kLinesReserve);
        waitUntil(
            until,
            [&] {
                const bool answered = IdleSequence::allAnswered(runs);
                return _late.check(runs) && answered;
            },
            StopBudget::kRetryStep);
        IdleSequence::noteUnanswered(runs);
        _heardFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _began);
    }

    // A send still held up as the process must end: should its thread go on before
    // the end, the loops' sockets take nothing more from it. A thread let go on another
    // CPU just now may already be inside its send, which then still queues its frame;
    // the gate being closed, its pass ends right after, and the IDLE goes behind that.
    void endLateSend(const std::vector<const CanSocket*>& loopSockets) {
        const IdleSequence::Runs runs(_runs.data(), _runs.size());
        waitUntil(_end - StopBudget::kLinesReserve - StopBudget::kLastSendEnds, [&] { return _late.check(runs); });
        if (_late.followed) {
            return;
        }
        for (const CanSocket* socket : loopSockets) {
            socket->refuseFurtherSends();
        }
        waitUntil(_end - StopBudget::kLinesReserve, [&] { return _late.check(runs); });
        if (!_late.followed) {
            IdleSequence::offerBehind(runs, true);
        }
    }

    // The stop's lines on standard error about its frames: IDLE frames that did not go
    // out or leave.
    void reportFrames(std::string& lines) const {
        for (const IdleSequence::Run* run : _runs) {
            IdleSequence::report(*run, StopBudget::kConfirm, lines);
        }
    }

    // ... and, last, the nodes that did not answer, and a late send.
    void reportAnswers(std::string& lines) const {
        for (const IdleSequence::Run* run : _runs) {
            IdleSequence::reportAnswers(*run, "ESTOP", _heardFor, lines);
        }
        if (_late.wasLate) {
            _late.say(_began, lines);
        }
    }

private:
    struct LateSend {
        bool followed = true;  // no send in progress, or it has ended and been followed
        bool wasLate = false;
        Clock::time_point followedAt{};

        // True once no send is in progress; the first time it has ended, every motor
        // gets another IDLE behind it.
        bool check(const IdleSequence::Runs& runs) {
            if (!followed && SendGate::inFlight() == 0) {
                followed = true;
                followedAt = Clock::now();
                IdleSequence::offerBehind(runs, true);
            }
            return followed;
        }

        void say(Clock::time_point began, std::string& lines) const {
            const auto after = (followed ? followedAt : Clock::now()) - began;
            const auto ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
            LineOutput::Line line;
            if (followed) {
                line.format("ESTOP: a send in progress when the stop began took %lld ms to end; the IDLE frames were "
                            "queued behind it again",
                            ms);
            } else {
                line.format("ESTOP: a send in progress when the stop began had not ended after %lld ms: a command may "
                            "reach the bus after the IDLE frames",
                            ms);
            }
            lines.append(line.data(), line.size());
        }
    };

    const Clock::time_point _began;
    const Clock::time_point _end;
    std::vector<IdleSequence::Run*> _runs;
    LateSend _late;
    std::chrono::milliseconds _heardFor{0};
};

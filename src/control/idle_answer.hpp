#pragma once

#include <chrono>

#include "../communication/bus_nodes.hpp"
#include "../communication/odrive_protocol.hpp"

// Whether a drive says it took an IDLE: a frame the kernel took, or even one on the
// wire, is not yet an idle axis (a driver that reports frames done as it takes them,
// a frame lost on the bus, a drive that ignores the request). Its heartbeat tells.
// The one rule for the emergency stop, a control loop's feedback guard and the
// bridge: a heartbeat counts as the answer only once received kAfterIdle after the
// IDLE (one sent before the drive took it may still be on its way); any state but
// CLOSED_LOOP_CONTROL then confirms it. A node that has not confirmed by the bound
// still reports CLOSED_LOOP_CONTROL, or sent no heartbeat at all since. A node that
// never sent one while the process listened long enough to hear several (its
// heartbeat turned off) is not waited for: nothing will come.
class IdleAnswer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kAfterIdle{20};
    // Three of an ODrive's default heartbeat periods: listened to this long, a node
    // that has sent none has its heartbeat turned off.
    static constexpr std::chrono::milliseconds kSilentDriveAfter{300};

    enum class Answer { Waiting, Idled, StillClosedLoop, NoHeartbeat, NeverHeard };

    // What `node`'s heartbeats say of an IDLE sent at `sentAt` so far: Idled,
    // NeverHeard, or Waiting.
    static Answer now(const BusNodes& nodes, unsigned node, Clock::time_point sentAt) noexcept {
        const BusNodes::Heartbeat beat = nodes.heartbeat(node);
        if (beat.at == Clock::time_point{}) {
            const auto since = nodes.listeningSince();
            return since != Clock::time_point{} && sentAt - since >= kSilentDriveAfter ? Answer::NeverHeard
                                                                                        : Answer::Waiting;
        }
        return _answers(beat, sentAt) && beat.state != CLOSED_LOOP_CONTROL ? Answer::Idled : Answer::Waiting;
    }

    // The verdict once the bound has come: Idled, StillClosedLoop or NoHeartbeat.
    static Answer atBound(const BusNodes& nodes, unsigned node, Clock::time_point sentAt) noexcept {
        const BusNodes::Heartbeat beat = nodes.heartbeat(node);
        if (!_answers(beat, sentAt)) {
            return Answer::NoHeartbeat;
        }
        return beat.state == CLOSED_LOOP_CONTROL ? Answer::StillClosedLoop : Answer::Idled;
    }

private:
    static bool _answers(const BusNodes::Heartbeat& beat, Clock::time_point sentAt) noexcept {
        return beat.at != Clock::time_point{} && beat.at > sentAt + kAfterIdle;
    }
};

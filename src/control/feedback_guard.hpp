#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "../communication/line_output.hpp"
#include "../communication/odrive_protocol.hpp"

// Keeps a control loop from acting on encoder estimates that stopped arriving. A
// drive that goes silent (its encoder message rate set to 0, its logic side without
// power, a cable) leaves its last position and velocity in the link's cache; a loop
// that went on computing kp·(setpoint − position) from them would push a constant
// torque toward a setpoint it can never see reached.
//
// Per node, for the loop's thread only: a motor is commanded while its last estimate
// is at most kBound old. One that has had none that fresh for kBound since the loop
// started (or since the program re-armed it) gets no more commands from the loop and,
// once the loop has seen that on a few passes in a row, is idled once, with one line
// on standard error. When its estimates come back, one
// line says so, and it stays idled until the program asks the node for
// CLOSED_LOOP_CONTROL again, through any link or controller of the process: whether
// a motor moves again is the program's decision. Allocates nothing; its lines go out
// through LineOutput, never waiting for standard error.
class FeedbackGuard {
public:
    using Clock = std::chrono::steady_clock;

    // ODrives send their encoder estimates every 10 ms by default; the loop runs
    // every 2 ms. 100 ms is ten missed estimates in a row: a busy bus delays an
    // estimate by a few frames (some 0.5 ms each at 250 kbit/s, and an estimate's
    // identifier wins arbitration over most commands), never by ten periods, while a
    // torque loop acting on one stale value for 100 ms (50 passes) has not run far.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized build is a test instrument, several times slower in every thread:
    // on an emulated test machine its receive thread and the tests' simulated drives
    // were once held up past 100 ms (106 and 139 ms), which no drive does. The guard
    // works the same there, on a longer leash.
    static constexpr std::chrono::milliseconds kBound{400};
#else
    static constexpr std::chrono::milliseconds kBound{100};
#endif

    // A stale estimate is not yet a silent drive: when this process was held up (a
    // loaded machine, a stopped process, a hypervisor), the loop may wake before the
    // receive thread has read what the drive sent meanwhile. A motor is idled only
    // once the loop has found its estimates stale on this many passes in a row, with
    // a sleep between each two in which the receive thread catches up; until then it
    // gets no command. At the loop's 2 ms this adds some 8 ms to a real silence.
    static constexpr unsigned kStalePassesToIdle = 5;

    enum class Verdict { Command, Wait, IdleNow };

    // The loop begins: every motor not idled waits for a fresh estimate from now on.
    void loopStarted(Clock::time_point now) noexcept {
        for (Node& node : _nodes) {
            if (!node.idled) {
                node.since = now;
                node.stalePasses = 0;
            }
        }
    }

    // What the loop does with motor `id` this pass, given when its last estimate
    // arrived (a default time point when none ever did) and how many times the
    // process has asked the node for CLOSED_LOOP_CONTROL. IdleNow comes once; the
    // caller idles the motor and calls sayIdled().
    Verdict verdict(unsigned id, Clock::time_point estimateAt, unsigned closedLoopRequests,
                    Clock::time_point now) noexcept {
        Node& node = _nodes[id];
        if (closedLoopRequests != node.closedLoopRequestsSeen) {
            node.closedLoopRequestsSeen = closedLoopRequests;
            if (node.idled) {
                // Re-armed by the program: commanded again once its estimates are fresh.
                node.idled = false;
                node.since = now;
            }
        }
        const bool fresh = estimateAt != Clock::time_point{} && now - estimateAt <= kBound;
        if (node.idled) {
            if (fresh && !node.resumeSaid) {
                node.resumeSaid = true;
                LineOutput::Line line;
                line.format("torvane: node %u sends encoder estimates again; its motor stays idled until the program "
                            "asks for CLOSED_LOOP_CONTROL again (set_axis_state)",
                            id);
                LineOutput::writeNow(2, line);
            }
            return Verdict::Wait;
        }
        if (fresh) {
            node.stalePasses = 0;
            return Verdict::Command;
        }
        if (now - node.since <= kBound) {
            return Verdict::Wait;  // not one fresh estimate yet since the loop (re)started
        }
        if (++node.stalePasses < kStalePassesToIdle) {
            return Verdict::Wait;
        }
        node.stalePasses = 0;
        node.idled = true;
        node.resumeSaid = false;
        return Verdict::IdleNow;
    }

    // The line for a motor just idled: how long its node has been silent, and what the
    // loop last saw of it.
    void sayIdled(unsigned id, Clock::time_point estimateAt, float lastPosition, Clock::time_point now) noexcept {
        LineOutput::Line line;
        if (estimateAt == Clock::time_point{}) {
            line.format("torvane: node %u has sent no encoder estimate in the %lld ms the loop waited for one: its motor "
                        "is idled. Set the drive's encoder message rate (10 ms by default; 0 sends none) and check the "
                        "bus.",
                        id, _ms(now - _nodes[id].since));
        } else {
            line.format("torvane: node %u has sent no encoder estimate for %lld ms: its motor is idled (the loop last "
                        "saw %.3f turns). Check the drive's encoder message rate and the bus.",
                        id, _ms(now - estimateAt), static_cast<double>(lastPosition));
        }
        LineOutput::writeNow(2, line);
    }

private:
    static long long _ms(Clock::duration d) noexcept {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }

    struct Node {
        Clock::time_point since{};  // when the motor began to wait for a fresh estimate
        unsigned closedLoopRequestsSeen = 0;
        unsigned stalePasses = 0;   // passes in a row that found its estimate stale
        bool idled = false;
        bool resumeSaid = false;
    };

    std::array<Node, MAX_CANID + 1> _nodes{};  // the loop's thread's own
};

#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "../communication/line_output.hpp"
#include "../communication/odrive_protocol.hpp"
#include "../communication/odrive_socket.hpp"

// Keeps a control loop from acting on encoder estimates that stopped arriving. A
// drive that goes silent (its encoder message rate set to 0, its logic side without
// power, a cable) leaves its last position and velocity in the link's cache; a loop
// that went on computing kp·(setpoint − position) from them would push a constant
// torque toward a setpoint it can never see reached.
//
// Per node, for the loop's thread only: a motor is commanded while its last estimate
// is fresh (bound()). One that has had none that fresh for that long since the loop
// started (or since the program re-armed it) gets no more commands from the loop and,
// once the loop has seen that on a few passes in a row, is idled once, with one line.
// When its estimates come back, one line says so, and it stays idled until the
// program asks the node for CLOSED_LOOP_CONTROL again, through any link or
// controller of the process: whether a motor moves again is the program's decision.
// Re-armed, it is held where its fresh estimate says it is until the program gives a
// command after the re-arm: the drive may have rebooted or been moved by hand, and
// the last setpoint would be a lunge.
//
// Allocates nothing and writes nothing: its lines are for the loop to hand over.
class FeedbackGuard {
public:
    using Clock = std::chrono::steady_clock;

    // How stale an estimate may be: ten of the node's own periods (the shortest
    // interval between its last estimates), never less than kFloor nor more than kCap.
    // ODrives send their estimates every 10 ms by default, and the loop runs every
    // 2 ms: ten missed estimates in a row is no busy bus (that delays an estimate by a
    // few frames, some 0.5 ms each at 250 kbit/s, and an estimate's identifier wins
    // arbitration over most commands), while a torque loop acting on one stale value
    // for 100 ms (50 passes) has not run far. A drive set to send every 20 to 50 ms
    // gets 200 to 500 ms; slower than that is no feedback for a 2 ms impedance loop,
    // and half a second of acting on a stale value is the most we allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized build is a test instrument, several times slower in every thread:
    // on an emulated test machine its receive thread and the tests' simulated drives
    // were once held up past 100 ms (106 and 139 ms), which no drive does. The guard
    // works the same there, on a longer leash.
    static constexpr std::chrono::milliseconds kFloor{400};
    static constexpr std::chrono::milliseconds kCap{1000};
#else
    static constexpr std::chrono::milliseconds kFloor{100};
    static constexpr std::chrono::milliseconds kCap{500};
#endif
    static constexpr unsigned kPeriodsOfSilence = 10;

    // A stale estimate is not yet a silent drive: when this process was held up (a
    // loaded machine, a stopped process, a hypervisor), the loop may wake before the
    // receive thread has read what the drive sent meanwhile. A motor is idled only
    // once the loop has found its estimates stale on this many passes in a row, with
    // a sleep between each two in which the receive thread catches up; until then it
    // gets no command. At the loop's 2 ms this adds some 8 ms to a real silence.
    static constexpr unsigned kStalePassesToIdle = 5;

    // Command: as the program commands. Hold: where holdPosition() says, velocity and
    // torque feed-forward 0. Wait: no command this pass. IdleNow: once; the caller
    // idles the motor.
    enum class Verdict { Command, Hold, Wait, IdleNow };

    static Clock::duration bound(Clock::duration period) noexcept {
        return std::clamp<Clock::duration>(period * kPeriodsOfSilence, kFloor, kCap);
    }

    // The loop begins: every motor not idled waits for a fresh estimate from now on.
    void loopStarted(Clock::time_point now) noexcept {
        for (Node& node : _nodes) {
            if (!node.idled) {
                node.since = now;
                node.stalePasses = 0;
            }
        }
    }

    // What the loop does with motor `id` this pass, given its last estimate and the
    // tick (BusNodes::nextTick) of the program's last command to the loop. Where there
    // is something to say, it is formatted into `say`.
    Verdict verdict(unsigned id, const EncoderEstimate& estimate, uint64_t commandTick, Clock::time_point now,
                    LineOutput::Line& say) noexcept {
        Node& node = _nodes[id];
        _noteRearm(node, estimate.rearmTick, now);
        const bool fresh = estimate.at != Clock::time_point{} && now - estimate.at <= bound(estimate.period);
        if (node.idled) {
            if (fresh && !node.resumeSaid) {
                node.resumeSaid = true;
                say.format("torvane: node %u sends encoder estimates again; its motor stays idled until the program "
                           "asks for CLOSED_LOOP_CONTROL again (set_axis_state)",
                           id);
            }
            return Verdict::Wait;
        }
        if (fresh) {
            node.stalePasses = 0;
            return _commandOrHold(node, estimate, commandTick);
        }
        if (now - node.since <= bound(estimate.period)) {
            return Verdict::Wait;  // not one fresh estimate yet since the loop (re)started
        }
        if (++node.stalePasses < kStalePassesToIdle) {
            return Verdict::Wait;
        }
        node.stalePasses = 0;
        node.idled = true;
        node.resumeSaid = false;
        _sayIdled(id, estimate, now, say);
        return Verdict::IdleNow;
    }

    // Where a held motor is held: its first fresh position after the re-arm.
    float holdPosition(unsigned id) const noexcept { return _nodes[id].holdPosition; }

private:
    struct Node {
        Clock::time_point since{};  // when the motor began to wait for a fresh estimate
        uint64_t rearmSeen = 0;     // the last CLOSED_LOOP_CONTROL request's tick the loop has seen
        unsigned stalePasses = 0;   // passes in a row that found its estimate stale
        bool idled = false;
        bool resumeSaid = false;
        bool holding = false;       // re-armed after an idle, no command given since
        bool holdPositionSet = false;
        uint64_t heldSince = 0;     // the re-arm's tick
        float holdPosition = 0.0f;
    };

    static void _noteRearm(Node& node, uint64_t rearmTick, Clock::time_point now) noexcept {
        if (rearmTick == node.rearmSeen) {
            return;
        }
        node.rearmSeen = rearmTick;
        if (node.idled) {
            // Re-armed by the program: commanded again once its estimates are fresh,
            // held until it gives a command.
            node.idled = false;
            node.since = now;
            node.stalePasses = 0;
            node.holding = true;
            node.holdPositionSet = false;
            node.heldSince = rearmTick;
        }
    }

    static Verdict _commandOrHold(Node& node, const EncoderEstimate& estimate, uint64_t commandTick) noexcept {
        if (!node.holding) {
            return Verdict::Command;
        }
        if (commandTick > node.heldSince) {
            node.holding = false;
            return Verdict::Command;
        }
        if (!node.holdPositionSet) {
            node.holdPosition = estimate.position;
            node.holdPositionSet = true;
        }
        return Verdict::Hold;
    }

    void _sayIdled(unsigned id, const EncoderEstimate& estimate, Clock::time_point now,
                   LineOutput::Line& say) const noexcept {
        if (estimate.at == Clock::time_point{}) {
            say.format("torvane: node %u has sent no encoder estimate in the %lld ms the loop waited for one: its motor "
                       "is idled. Set the drive's encoder message rate (10 ms by default; 0 sends none) and check the "
                       "bus.",
                       id, _ms(now - _nodes[id].since));
        } else {
            say.format("torvane: node %u has sent no encoder estimate for %lld ms: its motor is idled (the loop last "
                       "saw %.3f turns). Check the drive's encoder message rate and the bus.",
                       id, _ms(now - estimate.at), static_cast<double>(estimate.position));
        }
    }

    static long long _ms(Clock::duration d) noexcept {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }

    std::array<Node, MAX_CANID + 1> _nodes{};  // the loop's thread's own
};

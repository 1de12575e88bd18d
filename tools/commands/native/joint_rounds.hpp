#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cdr_writer.hpp"

// Gathers one bus's encoder estimates into rounds, one sensor_msgs/JointState per
// round with every joint of the bus, as ROS's joint_state_broadcaster publishes
// them. A round ends when every joint still reporting has reported, or when one
// reports a second time (a slower or silent joint never holds the others up). A
// joint whose last estimate is older than three of its own intervals is sent as
// NaN: a drive that went silent shows as a gap, not as a value held.
class JointRounds {
public:
    static constexpr int kNodes = 64;
    static constexpr int kIntervals = 8;
    static constexpr int64_t kDefaultIntervalNs = 10'000'000;  // an ODrive's default estimate rate
    static constexpr int kStaleIntervals = 3;

    struct Joint {
        std::string name;
        bool listed = false;    // in the message: named on the command line, or heard
        bool heard = false;
        double position = std::numeric_limits<double>::quiet_NaN();  // rad
        double velocity = std::numeric_limits<double>::quiet_NaN();  // rad/s
        double effort = std::numeric_limits<double>::quiet_NaN();    // Nm
        bool hasEffort = false;
        int64_t lastStampNs = 0;
        std::array<int64_t, kIntervals> intervals{};
        int intervalCount = 0;
        int nextInterval = 0;

        int64_t interval() const {
            int64_t shortest = 0;
            for (int i = 0; i < intervalCount; ++i) {
                if (intervals[i] > 0 && (shortest == 0 || intervals[i] < shortest)) {
                    shortest = intervals[i];
                }
            }
            return shortest > 0 ? shortest : kDefaultIntervalNs;
        }

        bool staleAt(int64_t stampNs) const {
            return !heard || stampNs - lastStampNs > kStaleIntervals * interval();
        }
    };

    // One round, ready to encode: the joints in node order.
    struct Round {
        int64_t stampNs;
        std::vector<const Joint*> joints;
        std::vector<bool> fresh;  // false: sent as NaN
        bool anyEffort;
    };

    JointRounds() {
        for (int node = 0; node < kNodes; ++node) {
            _joints[node].name = "node" + std::to_string(node);
        }
    }

    void name(int node, std::string name) {
        _joints[node].name = std::move(name);
        _joints[node].listed = true;
    }

    const Joint& joint(int node) const { return _joints[node]; }

    // An estimate in turns and turn/s; calls `emit(round)` for each round it ends.
    template <typename Emit>
    void estimate(int node, int64_t stampNs, float positionTurns, float velocityTurns, Emit&& emit) {
        const uint64_t bit = uint64_t{1} << node;
        if (_pending & bit) {
            end(emit);
        }
        Joint& joint = _joints[node];
        if (joint.heard && stampNs > joint.lastStampNs) {
            joint.intervals[joint.nextInterval] = stampNs - joint.lastStampNs;
            joint.nextInterval = (joint.nextInterval + 1) % kIntervals;
            if (joint.intervalCount < kIntervals) {
                ++joint.intervalCount;
            }
        }
        constexpr double kTurn = 2.0 * 3.14159265358979323846;
        joint.position = static_cast<double>(positionTurns) * kTurn;
        joint.velocity = static_cast<double>(velocityTurns) * kTurn;
        joint.lastStampNs = stampNs;
        joint.heard = joint.listed = true;
        _pending |= bit;
        if (stampNs > _newestNs) {
            _newestNs = stampNs;
        }
        uint64_t reporting = 0;
        for (int other = 0; other < kNodes; ++other) {
            if (_joints[other].heard && !_joints[other].staleAt(stampNs)) {
                reporting |= uint64_t{1} << other;
            }
        }
        if ((_pending & reporting) == reporting) {
            end(emit);
        }
    }

    void torque(int node, float torqueEstimate) {
        _joints[node].effort = torqueEstimate;
        _joints[node].hasEffort = true;
    }

    // Ends the round in progress, if any (the record's end).
    template <typename Emit>
    void flush(Emit&& emit) {
        if (_pending) {
            end(emit);
        }
    }

private:
    template <typename Emit>
    void end(Emit& emit) {
        _round.stampNs = _newestNs;
        _round.joints.clear();
        _round.fresh.clear();
        _round.anyEffort = false;
        for (int node = 0; node < kNodes; ++node) {
            if (_joints[node].listed) {
                _round.joints.push_back(&_joints[node]);
                _round.fresh.push_back((_pending >> node & 1) != 0 || !_joints[node].staleAt(_newestNs));
                _round.anyEffort = _round.anyEffort || _joints[node].hasEffort;
            }
        }
        emit(_round);
        _pending = 0;
        _newestNs = std::numeric_limits<int64_t>::min();
    }

    std::array<Joint, kNodes> _joints;
    uint64_t _pending = 0;
    int64_t _newestNs = std::numeric_limits<int64_t>::min();
    Round _round;
};

// A round as sensor_msgs/msg/JointState: names, positions and velocities of every
// joint (NaN where stale), and efforts when any joint has one.
inline void encodeJointState(CdrWriter& out, const JointRounds::Round& round, std::string_view frameId) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const auto count = static_cast<uint32_t>(round.joints.size());
    out.putHeader(round.stampNs, frameId);
    out.put<uint32_t>(count);
    for (const auto* joint : round.joints) {
        out.putString(joint->name);
    }
    out.put<uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.put<double>(round.fresh[i] ? round.joints[i]->position : kNaN);
    }
    out.put<uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.put<double>(round.fresh[i] ? round.joints[i]->velocity : kNaN);
    }
    out.put<uint32_t>(round.anyEffort ? count : 0);
    if (round.anyEffort) {
        for (const auto* joint : round.joints) {
            out.put<double>(joint->hasEffort ? joint->effort : kNaN);
        }
    }
}

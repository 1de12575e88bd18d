#pragma once

#include <linux/can.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdr_writer.hpp"
#include "frame_ring.hpp"
#include "joint_rounds.hpp"

// A double as Python's repr() writes it (the shortest text that reads back the same
// value; fixed notation for exponents from -4 to 15, with ".0" on whole numbers), so
// that a client's JSON reader gets a float wherever the bridge's Python would have
// written one. Non-finite values are JSON's null.
inline void appendPythonFloat(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[40];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));  // e.g. -1.25e+02
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    char digits[24];
    std::size_t count = 0;
    digits[count++] = scientific[0];
    for (std::size_t i = 2; i < e; ++i) {
        digits[count++] = scientific[i];
    }
    int exponent = 0;
    const char* begin = scientific.data() + e + 1;
    if (*begin == '+') {
        ++begin;
    }
    std::from_chars(begin, scientific.data() + scientific.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (count <= whole) {
                out.append(digits, count);
                out.append(whole - count, '0');
                out += ".0";
            } else {
                out.append(digits, whole);
                out += '.';
                out.append(digits + whole, count - whole);
            }
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) {
        out += '0';
    }
    out += std::to_string(magnitude);
}

// Each node's last encoder estimate, kept by the receive thread as it reads the frame (so
// that another thread asking where a motor is never gets an estimate older than one the
// bridge has already received), behind a lock held for a few stores.
class LatestEstimates {
public:
    static constexpr int kNodes = 64;

    struct Estimate {
        float position = 0.0F;  // turns
        float velocity = 0.0F;  // turns/s
        int64_t stampNs = std::numeric_limits<int64_t>::min();  // none yet
    };

    explicit LatestEstimates(int encoderCommand) : _encoderCommand(encoderCommand) {}

    void frame(const CapturedFrame& frame) {
        if ((frame.canId & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) || frame.length < 8 ||
            static_cast<int>(frame.canId & 0x1F) != _encoderCommand) {
            return;
        }
        Estimate estimate{0.0F, 0.0F, frame.stampNs};
        std::memcpy(&estimate.position, frame.data, 4);
        std::memcpy(&estimate.velocity, frame.data + 4, 4);
        const std::lock_guard<std::mutex> lock(_lock);
        _estimates[frame.canId >> 5] = estimate;
    }

    Estimate get(int node) const {
        const std::lock_guard<std::mutex> lock(_lock);
        return _estimates[node];
    }

private:
    const int _encoderCommand;
    mutable std::mutex _lock;
    std::array<Estimate, kNodes> _estimates{};
};

// One bus's telemetry as the bridge publishes it, made from the frames of its motors:
// a JSON sample per encoder estimate (the estimate, and what the node last broadcast
// besides) and a sensor_msgs/JointState per round of the estimates for ROS 2. It runs
// on the thread that publishes them, without the interpreter's lock.
class BridgeTelemetry {
public:
    static constexpr int kCommands = 32;
    static constexpr int kNodes = 64;

    // A broadcast message of little-endian floats: the sample key each float fills, in order.
    using StatusLayout = std::vector<int>;

    struct Sample {
        int node;
        std::size_t offset;  // in jsonBytes()
        std::size_t size;
    };

    struct JointMessage {
        int64_t stampNs;
        std::size_t offset;  // in cdrBytes()
        std::size_t size;
    };

    struct Config {
        int encoderCommand;
        int heartbeatCommand;
        std::vector<std::string> statusKeys;  // the sample's keys between velocity and axis_state
        int torqueKey;                        // the key that is the drive's torque estimate, or -1
        std::array<StatusLayout, kCommands> layouts;
        std::array<std::string, 256> axisStates;
        std::map<int, std::string> joints;  // node -> joint name, for the motors
        std::string jointFrameId;
        int64_t periodNs;  // the shortest time between two samples of a node; 0: every estimate
    };

    explicit BridgeTelemetry(Config config) : _config(std::move(config)) {
        for (auto& node : _nodes) {
            node.status.assign(_config.statusKeys.size(), 0.0);
        }
        for (const auto& [node, name] : _config.joints) {
            _rounds.name(node, name);
        }
        for (const auto& key : _config.statusKeys) {
            _keyPrefixes.push_back(",\"" + key + "\":");
        }
        _json.reserve(1 << 14);
        _cdr.reserve(1 << 14);
    }

    // One frame of the bus; `jsonNodes` has the bit of each node whose samples someone
    // wants, `jointStates` whether someone wants the JointStates.
    void frame(const CapturedFrame& frame, uint64_t jsonNodes, bool jointStates) {
        if (frame.canId & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) {
            return;
        }
        const int node = static_cast<int>(frame.canId >> 5);
        const int command = static_cast<int>(frame.canId & 0x1F);
        Node& state = _nodes[node];
        if (command == _config.encoderCommand) {
            if (frame.length < 8) {
                return;
            }
            float position;
            float velocity;
            std::memcpy(&position, frame.data, 4);
            std::memcpy(&velocity, frame.data + 4, 4);
            if ((jsonNodes >> node & 1) &&
                (_config.periodNs == 0 || frame.stampNs - state.lastPublishedNs >= _config.periodNs)) {
                state.lastPublishedNs = frame.stampNs;
                sample(node, position, velocity, frame.stampNs);
            }
            if (jointStates && _config.joints.count(node)) {
                _rounds.estimate(node, frame.stampNs, position, velocity,
                                 [&](const JointRounds::Round& round) { jointState(round); });
            }
        } else if (command == _config.heartbeatCommand) {
            if (frame.length < 5) {
                return;
            }
            std::memcpy(&state.axisError, frame.data, 4);
            state.axisState = frame.data[4];
        } else {
            const StatusLayout& layout = _config.layouts[command];
            if (layout.empty() || frame.length < 4 * layout.size()) {
                return;
            }
            for (std::size_t i = 0; i < layout.size(); ++i) {
                float value;
                std::memcpy(&value, frame.data + 4 * i, 4);
                state.status[layout[i]] = value;
                if (layout[i] == _config.torqueKey) {
                    _rounds.torque(node, value);
                }
            }
        }
    }

    const std::vector<Sample>& samples() const noexcept { return _samples; }
    const std::vector<JointMessage>& jointMessages() const noexcept { return _jointMessages; }
    const char* jsonBytes() const noexcept { return _json.data(); }
    const uint8_t* cdrBytes() const noexcept { return _cdr.data(); }

    void clear() noexcept {
        _samples.clear();
        _jointMessages.clear();
        _json.clear();
        _cdr.clear();
    }

private:
    struct Node {
        std::vector<double> status;
        uint32_t axisError = 0;
        uint8_t axisState = 0;
        int64_t lastPublishedNs = std::numeric_limits<int64_t>::min();
    };

    void sample(int node, float position, float velocity, int64_t stampNs) {
        const Node& state = _nodes[node];
        const std::size_t begin = _json.size();
        _json += "{\"position\":";
        appendPythonFloat(_json, position);
        _json += ",\"velocity\":";
        appendPythonFloat(_json, velocity);
        for (std::size_t i = 0; i < state.status.size(); ++i) {
            _json += _keyPrefixes[i];
            appendPythonFloat(_json, state.status[i]);
        }
        _json += ",\"axis_state\":\"";
        _json += _config.axisStates[state.axisState];
        _json += "\",\"axis_error\":";
        _json += std::to_string(state.axisError);
        _json += ",\"stamp\":";
        // As the bridge's Python made it: seconds plus nanoseconds times 1e-9.
        const int64_t seconds = stampNs / 1000000000;
        appendPythonFloat(_json, static_cast<double>(seconds) + static_cast<double>(stampNs % 1000000000) * 1e-9);
        _json += '}';
        _samples.push_back({node, begin, _json.size() - begin});
    }

    void jointState(const JointRounds::Round& round) {
        CdrWriter out(_cdr);
        encodeJointState(out, round, _config.jointFrameId);
        _jointMessages.push_back({round.stampNs, out.begin(), out.size()});
    }

    const Config _config;
    std::vector<std::string> _keyPrefixes;
    std::array<Node, kNodes> _nodes;
    JointRounds _rounds;
    std::vector<Sample> _samples;
    std::vector<JointMessage> _jointMessages;
    std::string _json;
    std::vector<uint8_t> _cdr;
};

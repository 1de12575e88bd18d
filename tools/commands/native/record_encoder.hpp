/*
 * Turns captured CAN frames into CDR-encoded messages for a record. Each frame is written as a
 * can_msgs Frame, and then error frames get an error message while standard data frames are
 * decoded by their command's layout. Position and velocity estimates feed each bus's JointRounds,
 * which emits joint states. Channels are created the first time a topic is written, and a
 * channel's number is its index in the channel list. Messages pile up in one byte buffer as offset
 * and size pairs until clear(), so a caller reads messages() and bytes() before clearing.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cdr_writer.hpp"
#include "frame_ring.hpp"
#include "joint_rounds.hpp"

// How a record decodes one ODrive command id, as the commands' protocol tables
// describe it.
struct MessageLayout {
    // None leaves a command as a frame only; Joint sends it to the bus's rounds instead of a
    // message of its own.
    enum class Decoding : uint8_t { None, Floats, Joint, Heartbeat, AxisStateRequest, ControlMode };
    struct Field {
        // Byte offset within the frame's eight data bytes.
        uint8_t offset;
        char code;      // 'f' float32, 'h' int16, 'I' uint32, 'B' uint8, as on the wire
        double scale;   // the value is the wire's number times this
    };
    Decoding decoding = Decoding::None;
    std::string name;      // the topic's last part, e.g. "set_torque"
    std::string typeName;  // e.g. "torvane_msgs/msg/SetTorque"
    uint8_t minLength = 0; // a shorter frame is not decoded
    bool torque = false;   // its first field is the drive's torque estimate (the joints' effort)
    std::vector<Field> fields;
};

// The names a record gives to numbers: axis states, error bits, modes, error classes.
struct NameTables {
    std::map<uint32_t, std::string> axisStates;
    std::map<uint32_t, std::string> axisErrorBits;
    std::map<uint32_t, std::string> controlModes;
    std::map<uint32_t, std::string> inputModes;
    std::map<uint32_t, std::string> errorClasses;
    // The error class whose name is followed by the flags of data[1] that are named in
    // controllerProblems.
    uint32_t controllerProblemClass = 0;
    std::map<uint32_t, std::string> controllerProblems;
};

// One channel of the record: where a message goes.
struct ChannelInfo {
    std::string topic;
    std::string typeName;
    int bus;  // -1: the record's own
};

// One encoded message in the batch's buffer.
struct EncodedMessage {
    int channel;
    int64_t stampNs;
    // Where the message sits in the shared byte buffer; valid only until clear().
    std::size_t offset;
    std::size_t size;
};

// Turns frames into the record's messages, all in CDR: every frame as
// can_msgs/Frame, and beside it what the frame says, decoded as torvane's link reads
// it (telemetry only when the frame is as long as the link needs, commands only
// when whole, remote and extended frames only as frames), and the joints of each
// bus in rounds. The messages of a batch accumulate in one buffer, which is reused.
class RecordEncoder {
public:
    static constexpr int kCommands = 32;
    // These are Linux SocketCAN's can_id flags and masks: an error frame's class bits and an
    // extended id both use the low 29 bits, and a standard id uses the low 11.
    static constexpr uint32_t kErrFlag = 0x20000000U;
    static constexpr uint32_t kEffFlag = 0x80000000U;
    static constexpr uint32_t kRtrFlag = 0x40000000U;
    static constexpr uint32_t kErrMask = 0x1FFFFFFFU;
    static constexpr uint32_t kEffMask = 0x1FFFFFFFU;
    static constexpr uint32_t kSffMask = 0x7FFU;

    static constexpr const char* kFrameType = "can_msgs/msg/Frame";
    static constexpr const char* kJointStateType = "sensor_msgs/msg/JointState";
    static constexpr const char* kErrorType = "torvane_msgs/msg/ErrorFrame";
    static constexpr const char* kStatusType = "torvane_msgs/msg/RecorderStatus";
    // ros2_socketcan's frame id for what comes off a CAN bus.
    static constexpr const char* kCanFrameId = "can";

    // Each channel number stays -1 until that bus first writes the topic.
    struct Bus {
        std::string interface;
        std::string prefix;  // "" for a record of one bus, "/can0" when it has several
        JointRounds joints;
        int framesChannel = -1;
        int errorsChannel = -1;
        int jointsChannel = -1;
        // Indexed [node][command], which matches the 6-bit node and 5-bit command that decode()
        // splits out of a standard id.
        std::array<std::array<int, kCommands>, JointRounds::kNodes> nodeChannels;
        Bus() {
            for (auto& node : nodeChannels) {
                node.fill(-1);
            }
        }
    };

    // With prefixed set, interface "can0" gives every topic of that bus the prefix "/can0".
    RecordEncoder(std::vector<std::string> interfaces, bool prefixed, std::string jointFrameId,
                  std::array<MessageLayout, kCommands> layouts, NameTables names)
        : _buses(interfaces.size()), _jointFrameId(std::move(jointFrameId)), _layouts(std::move(layouts)),
          _names(std::move(names)) {
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            _buses[i].interface = interfaces[i];
            _buses[i].prefix = prefixed ? "/" + interfaces[i] : "";
        }
    }

    // Uses at(), so a bad index throws.
    Bus& bus(std::size_t index) { return _buses.at(index); }
    std::size_t busCount() const noexcept { return _buses.size(); }

    void frame(int busIndex, const CapturedFrame& frame) {
        Bus& bus = _buses[busIndex];
        const uint32_t canId = frame.canId;
        const bool error = canId & kErrFlag;
        const bool extended = canId & kEffFlag;
        const bool remote = canId & kRtrFlag;
        // The error flag is tested first, so an error frame uses the 29-bit mask even when its
        // extended flag is set. For example, 0x80000123 gives extended id 0x123.
        const uint32_t ident = canId & (error ? kErrMask : extended ? kEffMask : kSffMask);
        // The length is clamped to 8 so the copy stays inside data. The zero fill means bytes past
        // the length are encoded as zeros.
        const uint8_t length = frame.length > 8 ? 8 : frame.length;
        uint8_t data[8] = {};
        std::memcpy(data, frame.data, length);
        {
            if (bus.framesChannel < 0) {
                bus.framesChannel = channel(bus.prefix + "/can/frames", kFrameType, busIndex);
            }
            CdrWriter out = start();
            out.putHeader(frame.stampNs, kCanFrameId);
            out.put<uint32_t>(ident);
            out.put<uint8_t>(remote);
            out.put<uint8_t>(extended);
            out.put<uint8_t>(error);
            out.put<uint8_t>(length);
            // All eight octets are written whatever the length, because the length field says how
            // many count.
            out.putOctets(data, 8);
            finish(out, bus.framesChannel, frame.stampNs);
        }
        ++_frames;
        // Error frames are never decoded as commands, and extended or remote frames appear only as
        // frames.
        if (error) {
            errorFrame(bus, busIndex, frame.stampNs, ident, length, data);
        } else if (!extended && !remote) {
            decode(bus, busIndex, frame.stampNs, ident, length, data);
        }
    }

    // The frame and drop counts come from the caller, and the header's frame id is empty.
    void status(int64_t stampNs, uint64_t frames, uint64_t dropped) {
        if (_statusChannel < 0) {
            _statusChannel = channel("/torvane_record/status", kStatusType, -1);
        }
        CdrWriter out = start();
        out.putHeader(stampNs, "");
        out.put<uint64_t>(frames);
        out.put<uint64_t>(dropped);
        finish(out, _statusChannel, stampNs);
    }

    // The rounds of joints still open, at the record's end.
    void flushJoints() {
        for (std::size_t i = 0; i < _buses.size(); ++i) {
            // flush calls the lambda before it returns, so capturing i by reference is enough.
            _buses[i].joints.flush([&](const JointRounds::Round& round) { jointState(_buses[i], i, round); });
        }
    }

    // The batch: messages since the last clear(), and channels not yet handed out.
    const std::vector<EncodedMessage>& messages() const noexcept { return _messages; }
    const uint8_t* bytes() const noexcept { return _bytes.data(); }
    const std::vector<ChannelInfo>& channels() const noexcept { return _channels; }
    uint64_t framesEncoded() const noexcept { return _frames; }

    // Channels and the frame count survive, so channel numbers stay valid across batches.
    void clear() {
        _messages.clear();
        _bytes.clear();
    }

private:
    // The returned index is the number that messages carry in EncodedMessage::channel.
    int channel(std::string topic, const char* typeName, int bus) {
        _channels.push_back({std::move(topic), typeName, bus});
        return static_cast<int>(_channels.size() - 1);
    }

    CdrWriter start() { return CdrWriter(_bytes); }

    // Records where the writer's bytes begin in the buffer and how many there are.
    void finish(const CdrWriter& out, int channel, int64_t stampNs) {
        _messages.push_back({channel, stampNs, out.begin(), out.size()});
    }

    void errorFrame(Bus& bus, int busIndex, int64_t stampNs, uint32_t ident, uint8_t length, const uint8_t* data) {
        if (bus.errorsChannel < 0) {
            bus.errorsChannel = channel(bus.prefix + "/can/errors", kErrorType, busIndex);
        }
        CdrWriter out = start();
        out.putHeader(stampNs, kCanFrameId);
        out.put<uint32_t>(ident);
        // CDR puts a sequence's length before its elements, so the matching classes are counted in
        // a first pass. Any overlap of a class's bits with ident counts.
        uint32_t count = 0;
        for (const auto& entry : _names.errorClasses) {
            count += (ident & entry.first) != 0;
        }
        out.put<uint32_t>(count);
        for (const auto& [bit, name] : _names.errorClasses) {
            if (!(ident & bit)) {
                continue;
            }
            // Only the controller-problem class gets details. For example, two of its flags set in
            // data[1] give "name (a, b)".
            if (bit != _names.controllerProblemClass) {
                out.putString(name);
                continue;
            }
            std::string text = name;
            std::string details;
            for (const auto& [flag, what] : _names.controllerProblems) {
                if (data[1] & flag) {
                    details += (details.empty() ? "" : ", ") + what;
                }
            }
            if (!details.empty()) {
                text += " (" + details + ")";
            }
            out.putString(text);
        }
        out.put<uint8_t>(length);
        out.putOctets(data, 8);
        finish(out, bus.errorsChannel, stampNs);
    }

    // Node 3 with layout name "set_torque" on prefix "/can0" gives
    // "/can0/odrive/node3/set_torque".
    int nodeChannel(Bus& bus, int busIndex, int node, int command) {
        int& key = bus.nodeChannels[node][command];
        if (key < 0) {
            key = channel(bus.prefix + "/odrive/node" + std::to_string(node) + "/" + _layouts[command].name,
                          _layouts[command].typeName.c_str(), busIndex);
        }
        return key;
    }

    // Only 'h' applies scale; 'f' and 'I' are returned as read, and any other code reads one
    // unscaled byte.
    static double field(const MessageLayout::Field& field, const uint8_t* data) {
        switch (field.code) {
            case 'f': {
                float value;
                std::memcpy(&value, data + field.offset, 4);
                return value;
            }
            case 'h': {
                int16_t value;
                std::memcpy(&value, data + field.offset, 2);
                return field.scale == 1.0 ? value : value * field.scale;
            }
            case 'I': {
                uint32_t value;
                std::memcpy(&value, data + field.offset, 4);
                return value;
            }
            default:
                return data[field.offset];
        }
    }

    static std::size_t fieldSize(char code) { return code == 'f' || code == 'I' ? 4 : code == 'h' ? 2 : 1; }

    // The name of `value`, or `unknown` followed by the number, written into `spare`.
    static std::string_view nameOr(const std::map<uint32_t, std::string>& names, uint32_t value, const char* unknown,
                                   char (&spare)[40]) {
        const auto found = names.find(value);
        if (found != names.end()) {
            return found->second;
        }
        // For example, an unknown state 9 gives "UNKNOWN_STATE_9".
        const int length = std::snprintf(spare, sizeof spare, "%s%u", unknown, value);
        return {spare, static_cast<std::size_t>(length)};
    }

    void decode(Bus& bus, int busIndex, int64_t stampNs, uint32_t ident, uint8_t length, const uint8_t* data) {
        // The id 0x069 (105) splits into node 105 >> 5 = 3 and command 105 & 31 = 9.
        const int node = static_cast<int>((ident >> 5) & 0x3F);
        const int command = static_cast<int>(ident & 0x1F);
        const MessageLayout& layout = _layouts[command];
        // A frame shorter than minLength is kept only as a frame.
        if (layout.decoding == MessageLayout::Decoding::None || length < layout.minLength) {
            return;
        }
        // The first eight bytes are the position and velocity in turns. The rounds may emit one or
        // more joint states before this returns, and no per-node message is written.
        if (layout.decoding == MessageLayout::Decoding::Joint) {
            float position;
            float velocity;
            std::memcpy(&position, data, 4);
            std::memcpy(&velocity, data + 4, 4);
            bus.joints.estimate(node, stampNs, position, velocity,
                                [&](const JointRounds::Round& round) { jointState(bus, busIndex, round); });
            return;
        }
        // The channel is looked up before encoding, so a new topic's channel exists before its
        // first message does.
        const int key = nodeChannel(bus, busIndex, node, command);
        CdrWriter out = start();
        out.putHeader(stampNs, kCanFrameId);
        out.put<uint8_t>(static_cast<uint8_t>(node));
        char spare[40];
        switch (layout.decoding) {
            case MessageLayout::Decoding::Floats:
                for (const auto& f : layout.fields) {
                    // A field reaching past the frame's length is sent as NaN. For example, a
                    // 4-byte field at offset 4 in a 6-byte frame becomes NaN.
                    out.put<float>(f.offset + fieldSize(f.code) <= length ? static_cast<float>(field(f, data))
                                                                            : std::numeric_limits<float>::quiet_NaN());
                }
                // The first four bytes are kept as the node's effort and used by every later round
                // of this bus, with no scale applied.
                if (layout.torque) {
                    float torque;
                    std::memcpy(&torque, data, 4);
                    bus.joints.torque(node, torque);
                }
                break;
            // Bytes 0–3 hold the axis error word and byte 4 holds the state.
            case MessageLayout::Decoding::Heartbeat: {
                uint32_t error;
                std::memcpy(&error, data, 4);
                const uint8_t state = data[4];
                out.put<uint32_t>(error);
                uint32_t bits = 0;
                // The set bits are counted first because the sequence's length comes before the
                // names.
                for (int bit = 0; bit < 32; ++bit) {
                    bits += (error >> bit) & 1;
                }
                out.put<uint32_t>(bits);
                for (int bit = 0; bit < 32; ++bit) {
                    if ((error >> bit) & 1) {
                        const auto found = _names.axisErrorBits.find(uint32_t{1} << bit);
                        if (found != _names.axisErrorBits.end()) {
                            out.putString(found->second);
                        } else {
                            char hex[16];
                            // A bit with no name is written in hex; for example, bit 5 becomes
                            // "0x20".
                            std::snprintf(hex, sizeof hex, "0x%x", 1U << bit);
                            out.putString(hex);
                        }
                    }
                }
                out.put<uint8_t>(state);
                out.putString(nameOr(_names.axisStates, state, "UNKNOWN_STATE_", spare));
                break;
            }
            case MessageLayout::Decoding::AxisStateRequest: {
                const uint8_t state = data[0];
                out.put<uint8_t>(state);
                out.putString(nameOr(_names.axisStates, state, "UNKNOWN_STATE_", spare));
                break;
            }
            // Bytes 0–3 are the control mode and bytes 4–7 the input mode, each followed by its
            // name.
            case MessageLayout::Decoding::ControlMode: {
                uint32_t control;
                uint32_t input;
                std::memcpy(&control, data, 4);
                std::memcpy(&input, data + 4, 4);
                out.put<uint32_t>(control);
                out.putString(nameOr(_names.controlModes, control, "UNKNOWN_MODE_", spare));
                out.put<uint32_t>(input);
                out.putString(nameOr(_names.inputModes, input, "UNKNOWN_MODE_", spare));
                break;
            }
            default:
                break;
        }
        finish(out, key, stampNs);
    }

    // The message takes the round's stamp, which is its newest estimate.
    void jointState(Bus& bus, int busIndex, const JointRounds::Round& round) {
        if (bus.jointsChannel < 0) {
            bus.jointsChannel = channel(bus.prefix + "/joint_states", kJointStateType, busIndex);
        }
        CdrWriter out = start();
        encodeJointState(out, round, _jointFrameId);
        finish(out, bus.jointsChannel, round.stampNs);
    }

    std::vector<Bus> _buses;
    const std::string _jointFrameId;
    // Indexed by command number, 0–31.
    const std::array<MessageLayout, kCommands> _layouts;
    const NameTables _names;
    int _statusChannel = -1;
    std::vector<ChannelInfo> _channels;
    std::vector<EncodedMessage> _messages;
    std::vector<uint8_t> _bytes;
    // Counts every frame since construction; clear() does not reset it.
    uint64_t _frames = 0;
};

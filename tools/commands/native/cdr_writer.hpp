#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Appends one ROS 2 message in CDR (little-endian, with its encapsulation header)
// to a byte buffer that holds many: each primitive aligned to its size, counted
// from the start of the message's body, as ROS 2's serializer does.
class CdrWriter {
public:
    explicit CdrWriter(std::vector<uint8_t>& out) : _out(out), _begin(out.size()) {
        static constexpr uint8_t kLittleEndianCdr[4] = {0x00, 0x01, 0x00, 0x00};
        _out.insert(_out.end(), kLittleEndianCdr, kLittleEndianCdr + 4);
    }

    template <typename T>
    void put(T value) {
        align(sizeof(T));
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        _out.insert(_out.end(), bytes, bytes + sizeof(T));
    }

    void putString(std::string_view text) {
        put<uint32_t>(static_cast<uint32_t>(text.size() + 1));
        _out.insert(_out.end(), text.begin(), text.end());
        _out.push_back(0);
    }

    void putOctets(const uint8_t* bytes, std::size_t count) { _out.insert(_out.end(), bytes, bytes + count); }

    // std_msgs/Header: builtin_interfaces/Time stamp, string frame_id.
    void putHeader(int64_t stampNs, std::string_view frameId) {
        int64_t seconds = stampNs / 1000000000;
        int64_t nanoseconds = stampNs % 1000000000;
        if (nanoseconds < 0) {
            nanoseconds += 1000000000;
            seconds -= 1;
        }
        put<int32_t>(static_cast<int32_t>(seconds));
        put<uint32_t>(static_cast<uint32_t>(nanoseconds));
        putString(frameId);
    }

    // Where this message begins in the buffer, and how long it is so far.
    std::size_t begin() const noexcept { return _begin; }
    std::size_t size() const noexcept { return _out.size() - _begin; }

private:
    void align(std::size_t to) {
        const std::size_t offset = _out.size() - _begin - 4;
        const std::size_t pad = (to - offset % to) % to;
        _out.insert(_out.end(), pad, 0);
    }

    std::vector<uint8_t>& _out;
    const std::size_t _begin;
};

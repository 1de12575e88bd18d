#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// One frame as the kernel handed it to the recorder: its receive time and the
// classic frame's identifier (with its flags), length and data.
struct CapturedFrame {
    int64_t stampNs;  // CLOCK_REALTIME, SO_TIMESTAMPNS
    uint32_t canId;
    uint8_t length;
    uint8_t data[8];
};

// A ring of frames between one bus's receive thread (the only writer) and the
// record's writer thread (the only reader). Neither ever waits for the other: a
// full ring refuses the frame, and the receive thread counts it as dropped.
class FrameRing {
public:
    // `capacity` is rounded up to a power of two. The slots are not touched until
    // used, so a large ring costs memory only as far as it ever fills.
    explicit FrameRing(std::size_t capacity) : _mask(roundUp(capacity) - 1), _slots(new CapturedFrame[_mask + 1]) {}

    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    bool push(const CapturedFrame& frame) noexcept {
        const std::size_t head = _head.load(std::memory_order_relaxed);
        if (head - _tail.load(std::memory_order_acquire) > _mask) {
            return false;
        }
        _slots[head & _mask] = frame;
        _head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Hands the reader up to `most` frames in order; returns how many it took.
    template <typename Take>
    std::size_t drain(std::size_t most, Take&& take) {
        const std::size_t tail = _tail.load(std::memory_order_relaxed);
        const std::size_t head = _head.load(std::memory_order_acquire);
        std::size_t count = head - tail;
        if (count > most) {
            count = most;
        }
        for (std::size_t i = 0; i < count; ++i) {
            take(_slots[(tail + i) & _mask]);
        }
        _tail.store(tail + count, std::memory_order_release);
        return count;
    }

    bool empty() const noexcept {
        return _head.load(std::memory_order_acquire) == _tail.load(std::memory_order_relaxed);
    }

    std::size_t capacity() const noexcept { return _mask + 1; }

private:
    static std::size_t roundUp(std::size_t n) {
        std::size_t power = 1;
        while (power < n) {
            power <<= 1;
        }
        return power;
    }

    const std::size_t _mask;
    std::unique_ptr<CapturedFrame[]> _slots;
    alignas(64) std::atomic<std::size_t> _head{0};
    alignas(64) std::atomic<std::size_t> _tail{0};
};

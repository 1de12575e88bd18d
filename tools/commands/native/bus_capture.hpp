#pragma once

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "communication/signal_blocked_thread.hpp"
#include "communication/unique_fd.hpp"
#include "frame_ring.hpp"
#include "writer_wake.hpp"

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif
#ifndef SO_MEMINFO
#define SO_MEMINFO 55
#endif
#ifndef SK_MEMINFO_DROPS
#define SK_MEMINFO_DROPS 8
#endif

// What a reader other than the recorder asks for: the frames it wants (none: every
// frame, and the bus's error frames), and how long to wait after a read that found
// frames (0: each frame is handed on as soon as it arrives).
struct CaptureOptions {
    std::vector<can_filter> filters;
    // Once a read found frames, the next waits this long: at a full bus the kernel
    // then hands over some forty frames per call instead of one, and each keeps the
    // time the kernel stamped on it. The socket's queue holds seconds of them.
    int coalesceMs = 5;
    // Told of each frame on the receive thread as it is read, before the ring has it: what
    // another thread must know at once, whenever the ring's reader comes to the frame.
    std::function<void(const CapturedFrame&)> tap;
};

// Reads one CAN interface for the recorder on a thread of its own: a raw socket
// with the kernel's receive time and drop count on each frame, read with recvmmsg
// in batches into a ring that the writer empties. Nothing here waits on the
// writer, on Python or on a disk.
class BusCapture {
public:
    static constexpr int kBatch = 256;
    // The socket's queue: some seconds of a full 1 Mbit/s bus, for a machine that
    // stalls the receive thread now and then.
    static constexpr int kReceiveBuffer = 8 << 20;

    using Options = CaptureOptions;

    BusCapture(std::string interface, std::size_t ringFrames, WriterWake& wake, Options options = CaptureOptions())
        : _interface(std::move(interface)),
          _ring(ringFrames),
          _wake(wake),
          _coalesceMs(options.coalesceMs),
          _tap(std::move(options.tap)) {
        if (_interface.empty() || _interface.size() >= IFNAMSIZ || _interface.find('\0') != std::string::npos) {
            throw std::system_error(EINVAL, std::generic_category(), _interface);
        }
        _socket.reset(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
        if (!_socket.valid()) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        const int fd = _socket.get();
        const int buffer = kReceiveBuffer;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // without CAP_NET_ADMIN
        }
        const int on = 1;
        const can_err_mask_t errors = options.filters.empty() ? CAN_ERR_MASK : 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 ||
            ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0) {
            throw std::system_error(errno, std::generic_category(), "setsockopt");
        }
        if (!options.filters.empty() &&
            ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, options.filters.data(),
                         static_cast<socklen_t>(options.filters.size() * sizeof(can_filter))) != 0) {
            throw std::system_error(errno, std::generic_category(), "CAN_RAW_FILTER");
        }
        const unsigned index = ::if_nametoindex(_interface.c_str());
        if (index == 0) {
            throw std::system_error(ENODEV, std::generic_category(), _interface);
        }
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(index);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(), _interface);
        }
        _stopEvent.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!_stopEvent.valid()) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        std::memset(_messages, 0, sizeof _messages);
        for (int i = 0; i < kBatch; ++i) {
            _iov[i] = {&_frames[i], sizeof(can_frame)};
            _messages[i].msg_hdr.msg_iov = &_iov[i];
            _messages[i].msg_hdr.msg_iovlen = 1;
            _messages[i].msg_hdr.msg_control = _control[i];
        }
    }

    ~BusCapture() { stop(std::numeric_limits<int64_t>::min()); }

    BusCapture(const BusCapture&) = delete;
    BusCapture& operator=(const BusCapture&) = delete;

    // Signals go to the interpreter's thread, which ends the record.
    void start() { _thread = startSignalBlockedThread("torvane-capture", [this] { run(); }); }

    // Ends the thread once it has read what the kernel holds for it, up to the
    // first frame stamped after `lastStampNs` (left out); INT64_MIN reads nothing more.
    void stop(int64_t lastStampNs) {
        if (!_thread.joinable()) {
            return;
        }
        _stopStamp.store(lastStampNs);
        _stopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(_stopEvent.get(), &one, sizeof one);
        _thread.join();
    }

    FrameRing& ring() noexcept { return _ring; }
    const std::string& interface() const noexcept { return _interface; }
    uint64_t frames() const noexcept { return _received.load(std::memory_order_relaxed); }
    uint64_t ringDrops() const noexcept { return _ringDrops.load(std::memory_order_relaxed); }
    bool ended() const noexcept { return _ended.load(); }

    // Whether every frame the kernel received before `momentNs` (CLOCK_REALTIME) is in
    // the ring or was taken from it: the last frame read was stamped at or after it, or
    // the thread is waiting for the next one and the socket holds none. (A wake-up
    // between the looks shows in the count, and then the answer is no.)
    bool caughtUp(int64_t momentNs) const {
        if (_lastStampNs.load(std::memory_order_acquire) >= momentNs || _ended.load()) {
            return true;
        }
        const uint64_t wakeups = _wakeups.load(std::memory_order_acquire);
        if (!_waiting.load(std::memory_order_acquire)) {
            return false;
        }
        pollfd readable{_socket.get(), POLLIN, 0};
        return ::poll(&readable, 1, 0) == 0 && _wakeups.load(std::memory_order_acquire) == wakeups;
    }

    // What the kernel dropped before this socket read it: the count each frame
    // carried, or the socket's own count, which also has the drops after the last
    // frame read.
    uint32_t kernelDrops() const noexcept {
        uint32_t meminfo[SK_MEMINFO_DROPS + 1] = {};
        socklen_t size = sizeof meminfo;
        uint32_t drops = _kernelDrops.load(std::memory_order_relaxed);
        if (::getsockopt(_socket.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &size) == 0 &&
            size > SK_MEMINFO_DROPS * sizeof(uint32_t) && meminfo[SK_MEMINFO_DROPS] > drops) {
            drops = meminfo[SK_MEMINFO_DROPS];
        }
        return drops;
    }

    // What went wrong with the interface ("can0 went down"), or empty.
    std::string problem() const {
        std::lock_guard<std::mutex> lock(_problemLock);
        return _problem;
    }

    // The errno that ended the reading, or 0.
    int problemErrno() const {
        std::lock_guard<std::mutex> lock(_problemLock);
        return _problemErrno;
    }

private:
    enum class Read { Full, Partial, Empty, Ended };

    void run() {
        bool busy = false;
        while (!_stopping.load()) {
            pollfd fds[2] = {{_socket.get(), POLLIN, 0}, {_stopEvent.get(), POLLIN, 0}};
            if (busy && _coalesceMs > 0) {
                ::poll(&fds[1], 1, _coalesceMs);  // sleeps unless a stop comes
            } else if (!busy) {
                _waiting.store(true, std::memory_order_release);
                ::poll(fds, 2, -1);
                _wakeups.fetch_add(1, std::memory_order_acq_rel);
                _waiting.store(false, std::memory_order_release);
            }
            if (_stopping.load()) {
                break;
            }
            const Read read = readBatch(std::numeric_limits<int64_t>::max());
            if (read == Read::Ended) {
                _ended.store(true);
                _wake.wake();
                return;
            }
            busy = read != Read::Empty;
        }
        const int64_t last = _stopStamp.load();
        if (last != std::numeric_limits<int64_t>::min()) {
            while (readBatch(last) == Read::Full) {
            }
        }
        _ended.store(true);
        _wake.wake();
    }

    Read readBatch(int64_t lastStampNs) {
        for (int i = 0; i < kBatch; ++i) {
            _messages[i].msg_hdr.msg_controllen = sizeof _control[i];
            _messages[i].msg_hdr.msg_flags = 0;
        }
        const int count = ::recvmmsg(_socket.get(), _messages, kBatch, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return Read::Empty;
            }
            const int error = errno;
            setProblem(error == ENETDOWN ? _interface + " went down"
                       : error == ENODEV ? _interface + " went away"
                                         : _interface + ": " + std::system_category().message(error),
                       error);
            return Read::Ended;
        }
        bool past = false;
        for (int i = 0; i < count && !past; ++i) {
            if (_messages[i].msg_len != sizeof(can_frame)) {
                continue;
            }
            CapturedFrame frame{};
            frame.stampNs = std::numeric_limits<int64_t>::min();
            msghdr& header = _messages[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET) {
                    continue;
                }
                if (c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec stamp;
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    frame.stampNs = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
                } else if (c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t drops;
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                    if (drops > _kernelDrops.load(std::memory_order_relaxed)) {
                        _kernelDrops.store(drops, std::memory_order_relaxed);
                    }
                }
            }
            if (frame.stampNs == std::numeric_limits<int64_t>::min()) {
                timespec now;
                ::clock_gettime(CLOCK_REALTIME, &now);
                frame.stampNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
            }
            if (frame.stampNs > lastStampNs) {
                past = true;  // after the stop: neither it nor what follows is recorded
                break;
            }
            frame.canId = _frames[i].can_id;
            frame.length = _frames[i].len > 8 ? 8 : _frames[i].len;
            std::memcpy(frame.data, _frames[i].data, 8);
            if (_tap) {
                _tap(frame);
            }
            if (_ring.push(frame)) {
                _received.fetch_add(1, std::memory_order_relaxed);
            } else {
                _ringDrops.fetch_add(1, std::memory_order_relaxed);
            }
            _lastStampNs.store(frame.stampNs, std::memory_order_release);  // after the ring has it
        }
        if (count > 0) {
            _wake.wake();
        }
        if (past) {
            return Read::Empty;
        }
        return count == kBatch ? Read::Full : count > 0 ? Read::Partial : Read::Empty;
    }

    void setProblem(std::string text, int error) {
        std::lock_guard<std::mutex> lock(_problemLock);
        _problem = std::move(text);
        _problemErrno = error;
    }

    const std::string _interface;
    FrameRing _ring;
    WriterWake& _wake;
    const int _coalesceMs;
    const std::function<void(const CapturedFrame&)> _tap;
    UniqueFd _socket;
    UniqueFd _stopEvent;
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    std::atomic<int64_t> _stopStamp{std::numeric_limits<int64_t>::min()};
    std::atomic<bool> _ended{false};
    std::atomic<uint64_t> _received{0};
    std::atomic<uint64_t> _ringDrops{0};
    std::atomic<uint32_t> _kernelDrops{0};
    std::atomic<int64_t> _lastStampNs{std::numeric_limits<int64_t>::min()};
    std::atomic<uint64_t> _wakeups{0};
    std::atomic<bool> _waiting{false};
    mutable std::mutex _problemLock;
    std::string _problem;
    int _problemErrno = 0;

    can_frame _frames[kBatch];
    iovec _iov[kBatch];
    mmsghdr _messages[kBatch];
    alignas(cmsghdr) unsigned char _control[kBatch][CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
};

#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "queued_commands.hpp"
#include "unique_fd.hpp"

// A socket that could not be bound to its interface: the message names the
// interface, `error` says why (an errno, or kBadName).
class BindError : public std::runtime_error {
public:
    static constexpr int kBadName = -1;  // empty, too long, or with a NUL in it

    BindError(const std::string& message, int error) : std::runtime_error(message), _error(error) {}
    int error() const noexcept { return _error; }

private:
    int _error;
};

// One raw SocketCAN socket bound to one interface by name. It writes whole classic
// frames without ever blocking, can bind again when its interface was removed and
// has come back, and tells how much it still has queued.
//
// A send() never waits for the bus, nor for any lock of the kernel's a send does not
// need: a frame the kernel refuses (a full queue on a stalled bus, an interface that
// is down or gone) is refused at once, with errno. Binding again takes the kernel's
// rtnl lock, which may be held for long while an adapter is plugged in, so it is
// never done by send(): the socket notes that it needs it, and a thread that may
// wait (a link's receive thread, the emergency stop's watcher) does it.
class CanSocket {
public:
    struct Setup {
        const struct can_filter* filters = nullptr;  // frames taken in; none: a socket that only sends
        std::size_t filterCount = 0;
        can_err_mask_t errorMask = 0;  // the controller's error frames taken in
        int priority = 0;              // SO_PRIORITY: TC_PRIO_INTERACTIVE goes first through pfifo_fast
        int sendBufferBytes = 0;       // SO_SNDBUF as the kernel counts it; 0 for its default
        bool carriesCommands = true;   // its queued frames are commands an IDLE must not precede
        bool mustBind = true;          // false: the interface may be gone (unplugged); bound once it is back
    };

    // Throws std::runtime_error, "Failed to create CAN socket on interface NAME",
    // BindError, "Failed to bind socket on interface NAME", or std::system_error when
    // an option cannot be set.
    CanSocket(const std::string& if_name, const Setup& setup) : _setup(setup) {
        _socket = UniqueFd(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
        if (!_socket.valid()) {
            throw std::runtime_error("Failed to create CAN socket on interface " + if_name);
        }
        // The name must fit ifr_name with its terminator, and an embedded NUL would
        // silently name another interface.
        const bool nameFits =
            !if_name.empty() && if_name.size() < IFNAMSIZ && if_name.find('\0') == std::string::npos;
        if (nameFits) {
            std::memcpy(_ifName.data(), if_name.data(), if_name.size());
        }
        if (!nameFits) {
            throw BindError("Failed to bind socket on interface " + if_name, BindError::kBadName);
        }
        if (!bind() && _setup.mustBind) {
            throw BindError("Failed to bind socket on interface " + if_name, _bindError.load());
        }
        const int fd = _socket.get();
        const int requestedBuffer = _setup.sendBufferBytes / 2;  // the kernel doubles what it is given
        if ((_setup.priority != 0 &&
             ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &_setup.priority, sizeof _setup.priority) < 0) ||
            (requestedBuffer > 0 &&
             ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &requestedBuffer, sizeof requestedBuffer) < 0)) {
            throw std::system_error(errno, std::generic_category(), "CAN socket on interface " + if_name);
        }
        if (_setup.carriesCommands) {
            QueuedCommands::add(fd, _ifindex.load());
        }
    }

    ~CanSocket() {
        if (_setup.carriesCommands) {
            QueuedCommands::remove(_socket.get());
        }
    }

    CanSocket(const CanSocket&) = delete;
    CanSocket& operator=(const CanSocket&) = delete;

    int fd() const noexcept { return _socket.get(); }
    const char* interfaceName() const noexcept { return _ifName.data(); }
    int interfaceIndex() const noexcept { return _ifindex.load(); }

    // Binds to the interface named at construction, taking in the frames of the
    // setup. Also used to bind again after the interface was removed and has come
    // back (possibly under another index). May wait for the kernel's rtnl lock.
    bool bind() noexcept {
        if (!_interfacePresent()) {
            _bindError.store(ENODEV, std::memory_order_relaxed);
            return false;
        }
        const int fd = _socket.get();
        struct ifreq request {};
        std::memcpy(request.ifr_name, _ifName.data(), IFNAMSIZ);
        // Index 0 would bind to every interface, after which every write fails.
        const bool found = ::ioctl(fd, SIOCGIFINDEX, &request) == 0;
        if (!found || request.ifr_ifindex <= 0) {
            _bindError.store(found ? ENODEV : errno, std::memory_order_relaxed);
            return false;
        }
        // The kernel drops a socket's filters when its interface goes away; they are
        // set again before binding.
        const socklen_t filterBytes = static_cast<socklen_t>(_setup.filterCount * sizeof(struct can_filter));
        if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, _setup.filters, filterBytes) < 0 ||
            (_setup.errorMask != 0 && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &_setup.errorMask,
                                                   sizeof _setup.errorMask) < 0)) {
            _bindError.store(errno, std::memory_order_relaxed);
            return false;
        }
        struct sockaddr_can address {};
        address.can_family = AF_CAN;
        address.can_ifindex = request.ifr_ifindex;
        if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) < 0) {
            _bindError.store(errno, std::memory_order_relaxed);
            return false;
        }
        _ifindex.store(request.ifr_ifindex);
        _needsBind.store(false);
        if (_setup.carriesCommands) {
            QueuedCommands::setInterface(fd, request.ifr_ifindex);
        }
        // The interface's removal left ENODEV pending on the socket; it is not about
        // the next frame.
        clearPendingError();
        return true;
    }

    // Writes one frame without ever blocking; returns what send() returned (-1 with
    // errno when the kernel refused it).
    ssize_t send(const struct can_frame& frame) noexcept {
        ssize_t sent = _sendOnce(frame);
        if (sent < 0 && (errno == ENETDOWN || errno == ENODEV)) {
            // An interface that went down and came back (or was removed) leaves that
            // error pending on every socket bound to it, and the send that reports it
            // sends nothing. Once more: a second refusal is the interface's own.
            sent = _sendOnce(frame);
        }
        if (sent < 0) {
            const int error = errno;
            if (error == ENXIO) {
                // The interface was removed under this socket: someone who may wait
                // binds it again once it is back (a socket that receives, its thread).
                _needsBind.store(true, std::memory_order_relaxed);
            }
            _lastRefusal.store(error, std::memory_order_relaxed);
            errno = error;
        }
        return sent;
    }

    // Sends `frame` like send(); returns 0 once the kernel took it, otherwise the
    // errno of its refusal.
    int offer(const struct can_frame& frame) noexcept { return send(frame) >= 0 ? 0 : errno; }

    // True once a send met the interface removed; bind() clears it.
    bool needsBind() const noexcept { return _needsBind.load(std::memory_order_relaxed); }

    // True when the socket is bound to an interface now: the kernel unbinds a socket
    // whose interface is removed.
    bool bound() const noexcept {
        struct sockaddr_can address {};
        socklen_t length = sizeof address;
        return ::getsockname(_socket.get(), reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
               address.can_ifindex > 0;
    }

    // Forgets what the kernel left pending on the socket (SO_ERROR): an interface that
    // went down and came back, or was removed, says so on the next send otherwise.
    void clearPendingError() const noexcept {
        int pending = 0;
        socklen_t length = sizeof pending;
        ::getsockopt(_socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length);
    }

    // For the emergency stop's last moment, right before the process ends: a thread
    // still in the middle of a pass on this socket (held up by the scheduler past the
    // stop's budget) can put no more frames on the bus. The descriptor is made to name
    // /dev/null in one step (dup2), so no other file can take its number meanwhile,
    // and a send on it fails (ENOTSOCK). A frame already handed to the kernel is
    // queued; the stop's last IDLE goes behind it.
    void refuseFurtherSends() const noexcept {
        const int sink = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (sink >= 0) {
            ::dup2(sink, _socket.get());
            ::close(sink);
        }
    }

    // Bytes of this socket's frames still on their way to the bus; 0 once all have
    // left this machine, -1 where the kernel cannot tell.
    long queuedBytes() const noexcept { return QueuedCommands::queuedBytes(_socket.get()); }

    // Why the kernel refused the last frame: for a sender that must say when its
    // frames do not get out.
    int lastRefusal() const noexcept { return _lastRefusal.load(std::memory_order_relaxed); }

private:
    // Where /sys shows the interfaces, one that is missing is not looked up: as root,
    // looking up a missing name makes the kernel try to load a module for it, and
    // waits for modprobe.
    bool _interfacePresent() const noexcept {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/net/%s", _ifName.data());
        return ::access(path, F_OK) == 0 || ::access("/sys/class/net", F_OK) != 0;
    }

    ssize_t _sendOnce(const struct can_frame& frame) const noexcept {
        return ::send(_socket.get(), &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    const Setup _setup;
    std::array<char, IFNAMSIZ> _ifName{};  // NUL-terminated: names are shorter than IFNAMSIZ
    std::atomic<int> _ifindex{0};          // the interface bound now; 0 while unbound
    UniqueFd _socket;
    std::atomic<bool> _needsBind{false};
    std::atomic<int> _lastRefusal{0};
    std::atomic<int> _bindError{0};  // why the last bind() failed; for the constructor's exception
};

#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "communication/unique_fd.hpp"

// Wakes the record's writer when a receive thread has put frames in its ring. The
// receive threads write the eventfd only while the writer says it is about to
// wait, so that a busy bus costs no system call per batch.
class WriterWake {
public:
    WriterWake() : _event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (!_event.valid()) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }

    void wake() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (_waiting.exchange(false)) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(_event.get(), &one, sizeof one);
        }
    }

    // The writer calls this, then looks at the rings once more, then waits.
    void arm() noexcept {
        _waiting.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // Waits until woken, `otherFd` (the interpreter's signal wake-up pipe, or -1)
    // is readable, or `timeoutMs` has passed. Returns whether `otherFd` is readable.
    bool wait(int otherFd, int timeoutMs) noexcept {
        pollfd fds[2] = {{_event.get(), POLLIN, 0}, {otherFd, POLLIN, 0}};
        ::poll(fds, otherFd >= 0 ? 2 : 1, timeoutMs);
        _waiting.store(false);
        uint64_t count;
        [[maybe_unused]] const ssize_t read = ::read(_event.get(), &count, sizeof count);
        return otherFd >= 0 && (fds[1].revents & POLLIN);
    }

    // Sleeps `ms`, or less if `otherFd` becomes readable; returns whether it is.
    static bool pause(int otherFd, int ms) noexcept {
        pollfd fd{otherFd, POLLIN, 0};
        return ::poll(&fd, otherFd >= 0 ? 1 : 0, ms) > 0 && (fd.revents & POLLIN);
    }

private:
    UniqueFd _event;
    std::atomic<bool> _waiting{false};
};

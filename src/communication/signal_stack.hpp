#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

// An alternate signal stack for the thread that holds it: a crash by stack overflow
// leaves no stack for a signal handler to run on, and the emergency stop's crash
// handler (which runs on the alternate stack, SA_ONSTACK) still idles the motors.
class SignalStack {
public:
    SignalStack() {
        if (_hasOne()) {
            return;  // the thread's own (Python's faulthandler gives one, for instance)
        }
        _memory = std::make_unique<char[]>(_size());
        stack_t stack{};
        stack.ss_sp = _memory.get();
        stack.ss_size = _size();
        if (::sigaltstack(&stack, nullptr) != 0) {
            _memory.reset();
        }
    }

    // Taken down before its memory goes, so that no signal runs on freed memory.
    ~SignalStack() {
        if (_memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }

    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    // For a thread that is not ours (the interpreter's, arming the stop): a stack that
    // is never taken down, since the thread may outlive anything of ours. Kept where it
    // can be found, for the few threads that ever arm a stop (one per fork generation).
    static void giveThisThreadOne() {
        if (_hasOne()) {
            return;
        }
        const std::size_t slot = _given.fetch_add(1);
        if (slot < kMostGiven) {
            _givenStacks[slot].store(new SignalStack);
        }
    }

private:
    static constexpr std::size_t kMostGiven = 16;

    static bool _hasOne() noexcept {
        stack_t current{};
        return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
    }

    static std::size_t _size() noexcept {
        const long wanted = ::sysconf(_SC_SIGSTKSZ);
        return std::max<std::size_t>(wanted > 0 ? static_cast<std::size_t>(wanted) : 0, 64 * 1024);
    }

    std::unique_ptr<char[]> _memory;

    static inline std::atomic<std::size_t> _given{0};
    static inline std::atomic<SignalStack*> _givenStacks[kMostGiven] = {};
};

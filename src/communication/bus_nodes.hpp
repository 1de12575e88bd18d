#pragma once

#include <linux/can.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bus_state.hpp"
#include "fork_generation.hpp"
#include "odrive_protocol.hpp"

// What this process knows of, and has asked of, the nodes of one CAN interface,
// whichever of its links heard or sent it: each node's last heartbeat, when the
// program last asked it for CLOSED_LOOP_CONTROL, and which nodes it has put into
// closed loop and not idled since. One per interface name, for the life of the
// process: the emergency stop's signal handler reads it, so it is never destroyed,
// and everything in it is a lock-free atomic.
//
// A link records here; the emergency stop idles the nodes in closed loop (through
// the sockets it keeps for them, `stopAhead`/`stopBehind`) and reads the
// heartbeats to tell whether they idled; a control loop's feedback guard reads the
// re-arm ticks, so that a re-arm through any link of the process counts.
class BusNodes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kNodes = MAX_CANID + 1;
    static constexpr unsigned kMostInterfaces = 32;

    // A node's last heartbeat: when it arrived and the axis state it reported.
    struct Heartbeat {
        Clock::time_point at{};  // none yet when default
        uint8_t state = UNDEFINED;
    };

    // The record of interface `name`, made on first use. Throws std::runtime_error
    // past kMostInterfaces interfaces in one process.
    static BusNodes& of(const std::string& name) {
        std::lock_guard<std::mutex> lock(_registryMutex());
        const std::size_t count = _count.load();
        for (std::size_t i = 0; i < count; ++i) {
            if (std::strncmp(_all[i].load()->_name, name.c_str(), IFNAMSIZ) == 0) {
                return *_all[i].load();
            }
        }
        if (count == kMostInterfaces) {
            throw std::runtime_error("more than " + std::to_string(kMostInterfaces) +
                                     " CAN interfaces in one process");
        }
        auto* made = new BusNodes(name, count);  // never deleted: a signal handler may read it
        _all[count].store(made);
        _count.store(count + 1);
        return *made;
    }

    // Every record so far, lock-free: for the signal handler and the stop.
    static std::size_t count() noexcept { return _count.load(); }
    static BusNodes& at(std::size_t index) noexcept { return *_all[index].load(); }

    const char* name() const noexcept { return _name; }
    std::size_t index() const noexcept { return _index; }  // its place among all(): at(index()) is this

    // ---- heartbeats, recorded by every link's receive thread ----

    // A link has begun to listen on this interface (the first one counts).
    void noteListening(Clock::time_point now) noexcept {
        int64_t none = 0;
        _listeningSinceNs.compare_exchange_strong(none, now.time_since_epoch().count());
    }
    // Since when a link of this process has listened here; none yet when default.
    Clock::time_point listeningSince() const noexcept {
        return Clock::time_point(Clock::duration(_listeningSinceNs.load()));
    }

    void noteHeartbeat(unsigned node, uint8_t state, Clock::time_point at) noexcept {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        _heartbeats[node].store((static_cast<uint64_t>(micros) << 8) | state, std::memory_order_relaxed);
    }

    Heartbeat heartbeat(unsigned node) const noexcept {
        const uint64_t packed = _heartbeats[node].load(std::memory_order_relaxed);
        if (packed == 0) {
            return {};
        }
        return {Clock::time_point(std::chrono::microseconds(packed >> 8)), static_cast<uint8_t>(packed & 0xFF)};
    }

    // ---- axis-state requests, noted by every link as it sends them ----

    // Before a CLOSED_LOOP_CONTROL request goes out: the stop idles the node from now
    // on, and a feedback guard that idled it sees it re-armed. Returns whether it was
    // in closed loop already, for forgetClosedLoop should the request not go out.
    bool noteClosedLoop(unsigned node) {
        _rearmTick[node].store(nextTick());
        const bool before = (_closedLoop.load() & _bit(node)) != 0 && _bitsAreOurs();
        _adoptBits();
        _closedLoop.fetch_or(_bit(node));
        if (const auto hook = _onClosedLoop.load()) {
            hook(*this, node);
        }
        return before;
    }

    // A CLOSED_LOOP_CONTROL request that did not go out (and the node was not in
    // closed loop before), or an IDLE that did.
    void forgetClosedLoop(unsigned node) noexcept { _closedLoop.fetch_and(~_bit(node)); }

    // The nodes put into closed loop by this process and not idled since.
    uint64_t closedLoop() const noexcept { return _bitsAreOurs() ? _closedLoop.load() : 0; }

    // The ordering of the program's requests across every link and controller: each
    // CLOSED_LOOP_CONTROL request, and each command a controller is given, takes the
    // next tick, so a loop can tell which came last.
    static uint64_t nextTick() noexcept { return _tick.fetch_add(1) + 1; }

    // The tick of the last CLOSED_LOOP_CONTROL request to `node`; 0 for none.
    uint64_t rearmTick(unsigned node) const noexcept { return _rearmTick[node].load(); }

    // For the emergency stop, once armed: called with each node as it is put into
    // closed loop, so that the stop has a socket for its IDLE before it may need one.
    using ClosedLoopHook = void (*)(BusNodes&, unsigned node);
    static void setClosedLoopHook(ClosedLoopHook hook) noexcept { _onClosedLoop.store(hook); }

    // ---- the stop's sockets for these nodes, read by its signal handler ----

    std::atomic<int> stopAhead[kNodes];  // a socket of the priority band per node, -1 for none yet
    std::atomic<int> stopBehind{-1};     // a socket of the commands' band
    // The fork generation those sockets belong to; none until the stop has made them.
    static constexpr unsigned kNoSockets = ~0U;
    std::atomic<unsigned> stopGeneration{kNoSockets};

    // What the CAN controller last said of this bus, for the stop's lines about these
    // nodes: the first link's, kept once it is gone. Null before any link.
    void adoptBusState(const std::shared_ptr<const BusState>& state) {
        auto* kept = new std::shared_ptr<const BusState>(state);
        std::shared_ptr<const BusState>* none = nullptr;
        if (!_busState.compare_exchange_strong(none, kept)) {
            delete kept;
        }
    }
    std::shared_ptr<const BusState> busState() const noexcept {
        const auto* kept = _busState.load();
        return kept != nullptr ? *kept : nullptr;
    }

private:
    BusNodes(const std::string& name, std::size_t index) : _index(index) {
        std::strncpy(_name, name.c_str(), IFNAMSIZ - 1);
        for (auto& fd : stopAhead) {
            fd.store(-1);
        }
        _bitsGeneration.store(ForkGeneration::current());
    }

    static uint64_t _bit(unsigned node) noexcept { return uint64_t{1} << node; }

    // A child of fork() does not idle what its parent put into closed loop (the parent
    // may still be driving it): bits noted before the fork are not the child's.
    bool _bitsAreOurs() const noexcept { return _bitsGeneration.load() == ForkGeneration::current(); }
    void _adoptBits() noexcept {
        const unsigned now = ForkGeneration::current();
        if (_bitsGeneration.exchange(now) != now) {
            _closedLoop.store(0);
        }
    }

    static std::mutex& _registryMutex() {
        static auto* mutex = new std::mutex;  // never destroyed, as the records
        return *mutex;
    }

    static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
                  "the signal handler reads these");

    char _name[IFNAMSIZ] = {};
    const std::size_t _index;
    std::atomic<uint64_t> _heartbeats[kNodes] = {};  // µs of the steady clock << 8 | axis state; 0 for none
    std::atomic<uint64_t> _rearmTick[kNodes] = {};
    std::atomic<uint64_t> _closedLoop{0};
    std::atomic<unsigned> _bitsGeneration{0};
    std::atomic<std::shared_ptr<const BusState>*> _busState{nullptr};  // set once, never freed
    std::atomic<int64_t> _listeningSinceNs{0};

    static inline std::atomic<BusNodes*> _all[kMostInterfaces] = {};
    static inline std::atomic<std::size_t> _count{0};
    static inline std::atomic<uint64_t> _tick{0};
    static inline std::atomic<ClosedLoopHook> _onClosedLoop{nullptr};
};

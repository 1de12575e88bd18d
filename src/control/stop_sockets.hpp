#pragma once

#include <linux/can.h>
#include <linux/pkt_sched.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../communication/can_socket.hpp"
#include "../communication/fork_generation.hpp"

// The sockets IDLE frames leave from, when a controller is dropped and in an
// emergency stop. Per interface: one of the priority band for each node, whose
// frames overtake what this process has queued (and whose send memory tells when
// that node's IDLE has left this machine), and one of the commands' band, whose
// frames follow what is queued.
//
// They are kept for the life of the process and never closed: the signal handler
// sends on their descriptors, and one closed under it could by then be anything.
// Every controller on the same interface and node uses the same socket, so their
// number stays small. A child of fork() makes its own; it never sends on its
// parent's.
//
// Whoever calls holds StopLock.
class StopSockets {
public:
    static CanSocket& ahead(const std::string& interface, unsigned int node) {
        return _find(interface, static_cast<int>(node));
    }

    static CanSocket& behind(const std::string& interface) { return _find(interface, kBehind); }

    // Every socket of this process: for the watcher, which binds again those whose
    // interface was removed and has come back. They outlive any use of the list.
    static std::vector<CanSocket*> all() {
        std::vector<CanSocket*> sockets;
        for (const Entry& entry : _entries()) {
            if (entry.generation == ForkGeneration::current()) {
                sockets.push_back(entry.socket.get());
            }
        }
        return sockets;
    }

private:
    static constexpr int kBehind = -1;

    struct Entry {
        std::string interface;
        int node;  // kBehind for the commands' band
        unsigned generation;
        std::unique_ptr<CanSocket> socket;
    };

    static CanSocket& _find(const std::string& interface, int node) {
        const unsigned generation = ForkGeneration::watch();
        for (Entry& entry : _entries()) {
            if (entry.interface == interface && entry.node == node && entry.generation == generation) {
                return *entry.socket;
            }
        }
        CanSocket::Setup setup;
        // The first band of pfifo_fast, the default queue of a CAN interface on the
        // kernels we test, and of the prio qdisc robots shape a bus with.
        setup.priority = node == kBehind ? 0 : TC_PRIO_INTERACTIVE;
        setup.carriesCommands = false;  // IDLE frames are what the others must not follow
        setup.mustBind = false;         // the interface may be gone: bound once it is back
        auto socket = std::make_unique<CanSocket>(interface, setup);
        _entries().push_back(Entry{interface, node, generation, std::move(socket)});
        return *_entries().back().socket;
    }

    // Never destroyed: not even static destructors at exit close these descriptors.
    static std::deque<Entry>& _entries() {
        static auto* entries = new std::deque<Entry>;
        return *entries;
    }
};

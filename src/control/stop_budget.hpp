#pragma once

#include <chrono>

// Every bound of the emergency stop and of a controller's drop, in one place. The
// stop's are counted from the moment the signal was handled: whatever the buses,
// standard output and standard error do, the process ends within half a second.
struct StopBudget {
    using ms = std::chrono::milliseconds;

    // ---- the emergency stop, from the signal ----
    // The stop ends the process (_exit) by then: half a second, less room for a late
    // wake-up and for the kernel's end of the process (its threads, its sockets),
    // which 50 ms of room did not always cover on an emulated machine.
    static constexpr ms kEnd{400};
    // A send that was in progress when the gate closed has ended by then. Sends never
    // wait for the bus; only a thread held up by the scheduler takes longer.
    static constexpr ms kDrain{20};
    // IDLE frames the kernel refused (a full queue) are offered again, in turn on
    // every bus, until then.
    static constexpr ms kRetry{250};
    // Once every IDLE frame is in, each is watched until it has left this machine for
    // this long at most. At 250 kbit/s, the slowest bus we name, an eight-byte frame
    // takes some 0.54 ms: an adapter's frames that cannot be overtaken (a USB adapter
    // holds up to ten), the IDLE frames of two controllers and the telemetry that wins
    // arbitration over them come to some 11 ms; the rest is for a busy host's
    // interrupt and scheduling latency (20 ms was too short for our bench's emulated
    // SJA1000 while the host was loaded).
    static constexpr ms kConfirm{50};
    // The drives' heartbeats are read until they say every node idled, until this long
    // after the signal at most. ODrives send one every 100 ms by default, and only one
    // received 20 ms after the IDLE counts (IdleAnswer): two periods and some room.
    static constexpr ms kHeartbeats{300};
    // The program's own buffered output (sys.stdout, sys.stderr, C's stdio) ...
    static constexpr ms kProgramOutput{100};
    // ... then the stop's lines about its frames ("Running ESTOP" among them), before
    // the heartbeats are read, within this ...
    static constexpr ms kFirstLines{50};
    // ... leaving its last lines (the heartbeats') at least this long before kEnd.
    static constexpr ms kLinesReserve{50};
    // A send still held up by the scheduler is waited for until kLinesReserve and this
    // before kEnd; then the loops' sockets refuse further frames, and a send already
    // inside the kernel on another CPU has this long to end before the last IDLE.
    static constexpr ms kLastSendEnds{10};

    // ---- a control loop's feedback guard ----
    // After the IDLE of a motor whose estimates stopped, its heartbeat is read for this
    // long: as the bridge does after its own IDLE, five of the default heartbeat's
    // periods, so that one or two lost heartbeats raise no false alarm.
    static constexpr ms kGuardAnswer{500};

    // ---- dropping a controller (its destructor) ----
    // Refused IDLE frames are offered again until then, and the frames watched ...
    static constexpr ms kDropRetry{100};
    // ... and its lines wait this long at most for standard error.
    static constexpr ms kDropReport{10};

    // ---- the stop's watcher thread ----
    // How often it looks whether SIGINT and SIGTERM still run the stop, and rebinds
    // the send sockets whose interface was removed and has come back.
    static constexpr ms kWatchPeriod{100};
    // The pause between two rounds of offering refused frames again.
    static constexpr ms kRetryStep{1};
};

#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// Waits in short sleeps until `done()` holds or `deadline` has come, whichever is
// first; true when it held. `done` is looked at once more at the deadline, so a
// deadline already past still answers whether it holds now. Used where a thread
// must wait for something no descriptor announces: another thread's send to end,
// a socket's frames to leave this machine, a helper thread to finish.
template <typename Done>
bool waitUntil(std::chrono::steady_clock::time_point deadline, Done&& done,
               std::chrono::microseconds step = std::chrono::microseconds(100)) {
    for (;;) {
        if (done()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
}

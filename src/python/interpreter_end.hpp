#pragma once

#include <pybind11/pybind11.h>
#include <signal.h>

#include "../control/stop_signal.hpp"

// The interpreter's end must not disarm the emergency stop while controllers live.
// CPython's finalization sets SIGINT back to its default action once its atexit
// handlers have run (it restores every signal it believes it handles itself, and it
// still believes so of SIGINT, though the stop took it), then collects garbage and
// tears down modules: a Ctrl-C there would kill the process with loops running and
// no IDLE. So, as the last atexit handler, this tells the interpreter that SIGINT is
// none of its business any more (signal.SIG_IGN in its own books, which its
// finalization leaves alone) and puts the stop's handler straight back. Between the
// two lies one system call; a Ctrl-C that lands there is lost, not fatal.
namespace interpreter_end {

inline void keepStopArmed() {
    if (!StopSignal::armedHere() || !StopSignal::runsStop(SIGINT)) {
        return;  // no stop here, or the program took SIGINT itself: left as it is
    }
    StopSignal::noteInterpreterEnding();
    try {
        const pybind11::module_ signalModule = pybind11::module_::import("signal");
        signalModule.attr("signal")(SIGINT, signalModule.attr("SIG_IGN"));
    } catch (const pybind11::error_already_set&) {
        // Not the main thread (signal.signal refuses elsewhere): nothing changed.
        return;
    }
    StopSignal::retake(SIGINT);
}

// At import: atexit runs its handlers last-registered first, so this one runs after
// every handler the program registers once it has imported the module.
inline void registerAtImport() {
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&keepStopArmed));
}

}  // namespace interpreter_end

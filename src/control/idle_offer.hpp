#pragma once

#include <errno.h>
#include <string.h>

#include <cstddef>

// What became of one IDLE frame offered to the kernel: not offered yet, not needed
// (an IDLE behind the queue where nothing was queued), taken, or refused with an
// errno that says whether offering it again may help.
class IdleOffer {
public:
    enum class Outcome { NotTried, NotNeeded, Taken, Refused };

    static IdleOffer notTried() noexcept { return IdleOffer(Outcome::NotTried, 0); }
    static IdleOffer notNeeded() noexcept { return IdleOffer(Outcome::NotNeeded, 0); }
    // From what a send said: 0 once the kernel took the frame, else its errno.
    static IdleOffer fromSend(int error) noexcept {
        return error == 0 ? IdleOffer(Outcome::Taken, 0) : IdleOffer(Outcome::Refused, error);
    }

    Outcome outcome() const noexcept { return _outcome; }
    bool taken() const noexcept { return _outcome == Outcome::Taken; }
    bool notTriedYet() const noexcept { return _outcome == Outcome::NotTried; }
    bool refused() const noexcept { return _outcome == Outcome::Refused; }
    int error() const noexcept { return _error; }

    // A full queue (the socket's send buffer, or the interface's) may take the frame
    // a moment later; an interface that is down or gone will not.
    bool mayPassLater() const noexcept {
        return refused() && (_error == EAGAIN || _error == EWOULDBLOCK || _error == ENOBUFS || _error == EINTR);
    }
    // Refused because the socket's interface was removed: worth binding again.
    bool interfaceRemoved() const noexcept { return refused() && _error == ENXIO; }

    // Why it did not go out, for a line: the errno's text, or that the stop ended first.
    const char* reason(char* buffer, std::size_t size) const noexcept {
        return refused() ? ::strerror_r(_error, buffer, size) : "the stop ended before it was offered";
    }

private:
    IdleOffer(Outcome outcome, int error) noexcept : _outcome(outcome), _error(error) {}

    Outcome _outcome;
    int _error;  // for Refused
};

#pragma once

namespace zelvo::powertool {

// When the holder asks logind to lock every session: once each time the lid closes while the
// lock is held, so that a laptop kept awake in a bag does not carry an open session, and never
// while docked (someone working on an external display with the lid shut must not be locked out).
// Desktops lock on the way into suspend; with suspend held off, this stands in for that.
class LidLock {
public:
    // logind reported LidClosed. True exactly when this is a closing: the lid was reported open
    // before, or nothing was reported yet (logind reports only changes, so a report of a shut lid
    // is one).
    [[nodiscard]] bool closing(bool lidClosed) noexcept {
        const bool was = lidClosed_;
        lidClosed_ = lidClosed;
        return lidClosed && !was;
    }

    // Whether a closing leads to LockSessions, given logind's Docked as read after it.
    [[nodiscard]] static bool locksOnClosing(bool docked) noexcept { return !docked; }

private:
    bool lidClosed_ = false;
};

} // namespace zelvo::powertool

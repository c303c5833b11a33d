#pragma once

#include "KeepAwakePolicy.h"
#include "PowerHelperConstants.h"

#include <string>

namespace zelvo {

class PowerHelperClient;

// What one KeepAwakeSession::renewIfDue did.
struct KeepAwakeTick {
    // Keep, or stop and why; on a stop the session has released and holds no more.
    KeepAwakeDecision decision;
    // What failed in this call, in the helper's or the bus's words; empty when nothing did. On
    // keep: the renewal (retried at the next interval). On a stop: the release (the lease then
    // runs out by itself within PowerHelperConstants::leaseSeconds).
    std::string failure;
    // The failure is the helper's own answer (HelperRequestFailed), not a failure to reach it.
    bool failureFromHelper = false;
    // The helper granted a renewal in this call (so the hold lasts a full lease from now).
    bool renewed = false;
};

// The renewal loop of one keep-awake: holds the helper's lease from construction, renews it every
// renewal interval while the KeepAwakePolicy says keep, and releases as soon as it says stop, on
// stop(), or on destruction, whichever comes first. The caller owns the waiting: it calls
// renewIfDue at nextDue() (earlier or later is harmless), reading the battery just before.
//
// Every `now` comes from clockNow(). Threading: construction, every call and destruction on one
// thread (the command line's only thread, or the desktop app's worker thread, never its GUI
// thread: each call may block for the client's time-out). The client is used only from that
// thread meanwhile and must outlive the session.
class KeepAwakeSession {
public:
    // The clock of sessions: seconds since boot, time suspended included (CLOCK_BOOTTIME), so that
    // setting the wall clock neither stretches nor cuts the chosen time.
    [[nodiscard]] static Instant clockNow() noexcept;

    // Holds for one lease at once. Throws HelperRequestFailed or HelperUnreachable from that
    // hold; nothing is held then. renewalSeconds: see keepAwakeRenewalSeconds.
    KeepAwakeSession(PowerHelperClient& client, KeepAwakeChoices choices, Instant now,
                     double renewalSeconds = PowerHelperConstants::renewalSeconds);
    // Releases when still holding; a failed release is dropped (the lease runs out by itself).
    ~KeepAwakeSession();

    KeepAwakeSession(const KeepAwakeSession&) = delete;
    KeepAwakeSession& operator=(const KeepAwakeSession&) = delete;

    // Consults the policy with `power`: on a stop, releases; otherwise renews once a renewal is
    // due at `now`. Never throws. Once the session holds no more it does nothing and returns a
    // keep decision.
    KeepAwakeTick renewIfDue(Instant now, const PowerReading& power);

    // Replaces the person's choices with these, the chosen time counting from `now`. Asks nothing
    // of the helper, so the hold goes on without a break and renewals keep their schedule. The new
    // rules are first consulted at the next renewIfDue (call it at once to apply them now).
    void choose(KeepAwakeChoices choices, Instant now) noexcept;

    // Releases now when still holding, and holds no more either way. Throws HelperRequestFailed or
    // HelperUnreachable when the release fails (the lease then runs out by itself).
    void stop();

    [[nodiscard]] bool holding() const noexcept { return holding_; }
    // When renewIfDue is next needed: the next renewal or the end of the chosen time, whichever
    // comes first.
    [[nodiscard]] Instant nextDue() const noexcept;
    [[nodiscard]] const KeepAwakePolicy& policy() const noexcept { return policy_; }

private:
    PowerHelperClient& client_;
    KeepAwakePolicy policy_;
    double renewalSeconds_;
    Instant nextRenewal_;
    bool holding_ = false;
};

} // namespace zelvo

#pragma once

#include "Instant.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelvo {

// Who holds the one lease of the lease manager, and until when: on Linux every member of the group
// may be a client, and one person soon runs two at once (a desktop app and a `keep-awake` in a
// terminal). Without this record, one client's release would put the setting back under another
// client's live hold.
//
// A hold belongs to the bus connection (its unique name) that made it, for as long as that
// connection lives. A release ends its own connection's hold and every hold whose connection has
// gone, so that a `hold` and a later `release` made by two short-lived processes still pair up.
// Otherwise a hold stands until its lease end, whether its connection lives or not: a client that
// dies holds nothing beyond its lease. A request that came on no connection (the empty name)
// counts as made by a connection already gone.
//
// Every change first forgets the holds that have run out at `now`, so the record holds only live
// holds. Pure: instants come from the caller; the wall clock may step (a lease never reaches more
// than leaseSeconds ahead). Not thread-safe: the service uses it on its queue only.
class LeaseHolders {
public:
    // `connection` holds from now for leaseSeconds, granted as the lease manager grants it
    // (grantedLeaseSeconds), replacing its earlier hold.
    void hold(const std::string& connection, std::int64_t leaseSeconds, Instant now);
    // Ends the hold of `connection` (if any) and of every connection that has gone.
    void release(const std::string& connection, Instant now);
    // `connection` has left the bus: its hold stands until its lease end or the next release.
    void connectionEnded(const std::string& connection, Instant now);

    // What the lease manager must hold for its one lease to end with the latest hold still live
    // at now: nothing when there is none; otherwise the seconds from now to that end, rounded up
    // (so the lease never ends before a live hold, and at most a second after it), at most
    // leaseSeconds. A hold just made for s granted seconds gives exactly s.
    [[nodiscard]] std::optional<std::int64_t> leaseSecondsAt(Instant now) const;

    // Holds recorded, live or run out since the last change.
    [[nodiscard]] std::size_t count() const noexcept { return holds_.size(); }

private:
    struct Hold {
        // Kept as start and length, not as an end: the seconds left of a hold just made then come
        // out whole, where an end far from the epoch would round them up by one.
        Instant since;
        std::int64_t seconds;
        bool connectionGone;

        [[nodiscard]] double secondsLeft(Instant now) const;
    };

    void forgetEnded(Instant now);

    std::unordered_map<std::string, Hold> holds_;
};

} // namespace zelvo

/*
 * Keeps one hold per connection as a start and a granted length, drops run-out holds before each
 * change, and reduces the live holds to the one lease the manager must hold, which is the longest
 * time left, rounded up and capped.
 */
#include "LeaseHolders.h"

#include "PowerHelperConstants.h"
#include "PowerLease.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

// Never more than the hold was granted: a wall clock stepped back must not lengthen it.
double LeaseHolders::Hold::secondsLeft(Instant now) const {
    const auto granted = static_cast<double>(seconds);
    // For example, 60 granted seconds with 10 elapsed leave min(60, 50) = 50; if now falls before
    // since, the difference is negative and the min keeps the result at 60.
    return std::min(granted, granted - now.timeIntervalSince(since));
}

void LeaseHolders::forgetEnded(Instant now) {
    // A hold with exactly 0 left, or with no number at all, counts as ended.
    std::erase_if(holds_,
                  [now](const auto& entry) { return !(entry.second.secondsLeft(now) > 0); });
}

void LeaseHolders::hold(const std::string& connection, std::int64_t leaseSeconds, Instant now) {
    forgetEnded(now);
    holds_.insert_or_assign(connection,
                            Hold{now, grantedLeaseSeconds(leaseSeconds), connection.empty()});
}

void LeaseHolders::release(const std::string& connection, Instant now) {
    forgetEnded(now);
    std::erase_if(holds_, [&connection](const auto& entry) {
        return entry.first == connection || entry.second.connectionGone;
    });
}

void LeaseHolders::connectionEnded(const std::string& connection, Instant now) {
    forgetEnded(now);
    if (const auto found = holds_.find(connection); found != holds_.end()) {
        found->second.connectionGone = true;
    }
}

std::optional<std::int64_t> LeaseHolders::leaseSecondsAt(Instant now) const {
    double latest = 0;
    for (const auto& [connection, hold] : holds_) {
        const double left = hold.secondsLeft(now);
        if (left > latest) {
            latest = left;
        }
    }
    if (!(latest > 0)) {
        return std::nullopt;
    }
    const auto cap = static_cast<double>(PowerHelperConstants::leaseSeconds);
    const double seconds = std::ceil(latest);
    // Compared as a double before the cast, so a huge value cannot overflow: 12.3 left gives 13,
    // 59.2 gives 60 and 75 gives the cap of 60.
    return seconds >= cap ? PowerHelperConstants::leaseSeconds : static_cast<std::int64_t>(seconds);
}

} // namespace zelvo

/*
 * Decides from logind's inhibitor rows whether our lock is held, matching each row's `what` kind
 * by kind and counting only rows with our who, uid 0 and the given pid.
 */
#include "InhibitorLock.h"

#include <algorithm>

namespace zelvo::powertool {

namespace {

// Checks one ':'-separated piece at a time. For "handle-lid-switch:sleep" and "sleep", the first
// piece fails, its prefix is dropped, and "sleep" then matches. substr(0, npos) takes the last
// piece whole, and a mere prefix such as "sle" never matches.
bool names(std::string_view what, std::string_view kind) {
    while (true) {
        const auto colon = what.find(':');
        if (what.substr(0, colon) == kind) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        what.remove_prefix(colon + 1);
    }
}

} // namespace

bool coversLidAndSleep(std::string_view what) {
    return names(what, OurLock::lidWhat) && names(what, OurLock::sleepWhat);
}

namespace {

template <typename IsPart>
bool listed(const std::vector<InhibitorRow>& rows, pid_t holderPid, IsPart isPart) {
    return std::any_of(rows.begin(), rows.end(), [&](const InhibitorRow& row) {
        // holderPid > 0 is tested before the cast, so a zero or negative pid matches no row.
        return row.who == OurLock::who && row.uid == 0 && holderPid > 0 &&
               row.pid == static_cast<std::uint32_t>(holderPid) && isPart(row);
    });
}

} // namespace

bool listsAnyPartOf(const std::vector<InhibitorRow>& rows, pid_t holderPid) {
    return listed(rows, holderPid, [](const InhibitorRow&) { return true; });
}

bool listsLockOf(const std::vector<InhibitorRow>& rows, pid_t holderPid) {
    const bool single = listed(rows, holderPid, [](const InhibitorRow& row) {
        return row.mode == OurLock::mode && coversLidAndSleep(row.what);
    });
    const bool weakSleep = listed(rows, holderPid, [](const InhibitorRow& row) {
        return row.mode == OurLock::weakMode && names(row.what, OurLock::sleepWhat);
    });
    const bool lid = listed(rows, holderPid, [](const InhibitorRow& row) {
        return row.mode == OurLock::mode && names(row.what, OurLock::lidWhat);
    });
    // Example: a sleep row in block-weak plus a handle-lid-switch row in block, both from the pid,
    // give true. Either row alone gives false.
    return single || (weakSleep && lid);
}

int sleepDisabledValue(const std::vector<InhibitorRow>& rows, std::optional<pid_t> liveHolderPid) {
    return liveHolderPid && listsAnyPartOf(rows, *liveHolderPid) ? 1 : 0;
}

} // namespace zelvo::powertool

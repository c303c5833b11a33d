#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zelvo::powertool {

// The lock that stands for "sleep disabled": logind takes no lid action and refuses other users'
// suspend requests while it is held. It has one of two shapes:
// - on a logind that knows the mode block-weak (systemd 257 and later, where a plain block lock
//   also refuses root), `sleep` in block-weak, so that a privileged power manager's emergency
//   hibernate or power-off still gets through, and `handle-lid-switch` in block, two locks;
// - elsewhere (logind rejects the mode), `handle-lid-switch:sleep` in block, one lock, which root's
//   own requests pass already.
namespace OurLock {
inline constexpr const char* what = "handle-lid-switch:sleep";
inline constexpr const char* who = "Zelvo power helper";
inline constexpr const char* why = "Zelvo keeps this computer awake while its lid is closed";
inline constexpr const char* mode = "block";
inline constexpr const char* sleepWhat = "sleep";
inline constexpr const char* weakMode = "block-weak";
inline constexpr const char* lidWhat = "handle-lid-switch";
} // namespace OurLock

// One row of logind's ListInhibitors, as listed.
struct InhibitorRow {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
};

// True when `what` (kinds separated by ':', in any order, others allowed) names both
// handle-lid-switch and sleep.
[[nodiscard]] bool coversLidAndSleep(std::string_view what);

// True when `rows` hold our lock, in either shape, taken by `holderPid`: who OurLock::who, uid 0
// and that pid on every part, and every part listed in its mode. Anybody else's lock never counts,
// and neither does one part of the two-lock shape alone.
[[nodiscard]] bool listsLockOf(const std::vector<InhibitorRow>& rows, pid_t holderPid);

// True when `rows` hold any part of a lock of ours taken by `holderPid`: a release is done only
// once none is listed.
[[nodiscard]] bool listsAnyPartOf(const std::vector<InhibitorRow>& rows, pid_t holderPid);

// SleepDisabled as `-g` reports it: 1 exactly when there is a live holder of ours (its pid) and
// `rows` list any part of its lock. A part listed without the rest (logind lost the other's
// record) still keeps the machine from sleeping, so it reads 1: a release then ends the holder
// rather than taking 0 for granted. A holder with nothing listed holds nothing and reads 0, so
// that a raise replaces it.
[[nodiscard]] int sleepDisabledValue(const std::vector<InhibitorRow>& rows,
                                     std::optional<pid_t> liveHolderPid);

} // namespace zelvo::powertool

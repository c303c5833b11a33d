#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::powertool {

// What UPower last reported of its display device (the machine's batteries as one), as far as
// the battery guard needs it. Without UPower nothing is known, and nothing is critical.
struct BatteryReading {
    // UPower's WarningLevel: 1 none, 2 discharging (UPS), 3 low, 4 critical, 5 action.
    std::optional<std::uint32_t> warningLevel;
    // UPower's State: 1 charging, 2 discharging, 3 empty, 4 fully charged, 5 pending charge,
    // 6 pending discharge, 0 unknown.
    std::optional<std::uint32_t> state;
    std::optional<double> percentage;

    friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

namespace UPowerLevel {
inline constexpr std::uint32_t critical = 4;
inline constexpr std::uint32_t action = 5;
} // namespace UPowerLevel
namespace UPowerState {
inline constexpr std::uint32_t charging = 1;
} // namespace UPowerState

// True while the battery is at Critical or Action and not charging: the system's own low-battery
// action (a hibernate or power-off asked of logind) is near, and no lock of ours may stand in its
// way, whichever logind decides on locks.
[[nodiscard]] bool batteryIsCritical(const BatteryReading& reading);

// The reason a raise is refused while batteryIsCritical, after "zelvo-pmset: ": starts with "the
// battery is critical: " and says what UPower reports.
[[nodiscard]] std::string criticalBatteryText(const BatteryReading& reading);

} // namespace zelvo::powertool

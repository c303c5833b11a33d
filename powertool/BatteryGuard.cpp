/*
 * Decides from a UPower reading whether the battery is critical and not charging, and builds the
 * refusal text naming its percentage and warning level.
 */
#include "BatteryGuard.h"

#include <cmath>

namespace zelvo::powertool {

bool batteryIsCritical(const BatteryReading& reading) {
    // An unknown level (empty optional) equals neither constant, so a reading without UPower is
    // never critical.
    const bool low = reading.warningLevel == UPowerLevel::critical ||
                     reading.warningLevel == UPowerLevel::action;
    // An unknown state counts as not charging.
    return low && reading.state != UPowerState::charging;
}

std::string criticalBatteryText(const BatteryReading& reading) {
    std::string text = "the battery is critical: UPower reports ";
    // The percentage is skipped when unknown or not finite; 7.5 rounds to "8% at ".
    if (reading.percentage && std::isfinite(*reading.percentage)) {
        text += std::to_string(static_cast<long>(std::lround(*reading.percentage))) + "% at ";
    }
    text += reading.warningLevel == UPowerLevel::action ? "warning level action"
                                                        : "warning level critical";
    text += ", not charging; sleep stays allowed for the system's low-battery action";
    return text;
}

} // namespace zelvo::powertool

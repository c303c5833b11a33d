#pragma once

#include "Instant.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// When a keep-awake that a person switched on should switch itself off, how long it has left, and
// the texts a person reads about it. Pure: no clock, bus or file; the caller reads them and passes
// them in. Used by the command line and the desktop app alike, so both stop for the same reasons
// with the same words.
namespace zelvo {

// UPower's WarningLevel of the display device (its values; 0 unknown).
enum class BatteryWarning {
    unknown = 0,
    none = 1,
    discharging = 2,
    low = 3,
    critical = 4,
    action = 5
};

// The battery and power source as last read. The default is a machine without a battery on mains
// power, which is also what an absent or unreadable UPower gives.
struct PowerReading {
    // A battery is present (the display device's IsPresent).
    bool batteryPresent = false;
    // The display device's Percentage, 0 to 100.
    double percentage = 0.0;
    // The display device's State is discharging (UPower's 2).
    bool discharging = false;
    // UPower's OnBattery: the machine runs on battery, unplugged from mains power.
    bool onBattery = false;
    BatteryWarning warning = BatteryWarning::unknown;
};

// What the person chose when switching keep-awake on.
struct KeepAwakeChoices {
    // How long to keep awake; none: until switched off.
    std::optional<std::chrono::seconds> duration;
    // Stop once a discharging battery is at or below this percentage; none: no floor.
    std::optional<int> batteryFloorPercent;
    // Stop while the machine runs on battery.
    bool stopWhenUnplugged = false;

    // The desktop app's default floor.
    static constexpr int defaultBatteryFloorPercent = 10;
};

enum class KeepAwakeStopReason {
    none,            // keep awake
    batteryCritical, // a discharging battery at UPower's critical or action level
    batteryFloor,    // a discharging battery at or below the chosen floor
    unplugged,       // on battery, and the person chose to stop when unplugged
    timeUp,          // the chosen duration has run out
};

struct KeepAwakeDecision {
    KeepAwakeStopReason reason = KeepAwakeStopReason::none;
    // Why, as a person reads it after "Stopped keeping awake: " (empty when keeping awake), for
    // example "the battery fell to 9 %, below the floor of 10 %".
    std::string explanation;

    [[nodiscard]] bool keep() const noexcept { return reason == KeepAwakeStopReason::none; }
};

// The rules of one keep-awake session, from the moment it was switched on.
//
// `start` and every `now` must come from one clock; a monotonic one (seconds since boot, say) is
// best, so that setting the wall clock neither stretches nor cuts the chosen time. A `now` that
// is not a number counts as the time having run out, so a broken clock never keeps the machine
// awake for ever. The battery rules apply only to a present battery that is discharging, so a
// machine without a battery, or one charging, has no floor.
//
// Where several reasons hold at once the first of batteryCritical, batteryFloor, unplugged,
// timeUp is given. Immutable after construction: safe to use from any thread.
class KeepAwakePolicy {
public:
    KeepAwakePolicy(KeepAwakeChoices choices, Instant start) noexcept
        : choices_(std::move(choices)), start_(start) {}

    [[nodiscard]] KeepAwakeDecision decide(Instant now, const PowerReading& power) const;

    // Seconds of the chosen duration left at `now` (never below 0); none without a duration.
    [[nodiscard]] std::optional<double> secondsLeft(Instant now) const;
    // When the chosen duration runs out; none without a duration.
    [[nodiscard]] std::optional<Instant> end() const;

    [[nodiscard]] const KeepAwakeChoices& choices() const noexcept { return choices_; }

private:
    KeepAwakeChoices choices_;
    Instant start_;
};

// Parses a duration as a person types it: whole numbers with the units h, m and s, in that order,
// each at most once ("90m", "2h", "45s", "1h30m"). Throws std::invalid_argument with a sentence
// that names the text and the expected form, for an empty or malformed text, a zero duration, or
// one longer than maxDuration.
[[nodiscard]] std::chrono::seconds parseDuration(std::string_view text);
inline constexpr std::chrono::hours maxDuration{24 * 365};

// Time left as the app shows it, rounded up to the minute: "1 h 23 min left", "2 h left",
// "5 min left"; "no time left" at 0 s or below.
[[nodiscard]] std::string formatTimeLeft(double seconds);

} // namespace zelvo

/*
 * Turns a person's keep-awake choices and the latest power reading into a stop decision, and
 * parses and formats the durations those choices use. decide checks its reasons in a fixed order,
 * returns the first that holds, and uses secondsLeft for the time rule; secondsLeft and end both
 * count from the start instant given at construction. parseDuration takes hours, minutes and
 * seconds in that order and caps the total at maxDuration, while formatTimeLeft rounds up to whole
 * minutes.
 */
#include "KeepAwakePolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace zelvo {

namespace {

// The percentage a person sees: whole, rounded down, so that a floor of 10 % is never shown as
// reached by "10 %" while the battery is really at 9.6 %.
std::string wholePercent(double percentage) {
    return std::to_string(static_cast<long long>(std::floor(percentage))) + " %";
}

[[noreturn]] void badDuration(std::string_view text, const std::string& why) {
    throw std::invalid_argument("the duration '" + std::string(text) + "' " + why +
                                "; write it like 90m, 2h, 45s or 1h30m");
}

} // namespace

KeepAwakeDecision KeepAwakePolicy::decide(Instant now, const PowerReading& power) const {
    // The battery rules need both a present battery and a discharging state, so a charging or
    // absent battery never stops the session through them.
    const bool draining = power.batteryPresent && power.discharging;
    if (draining &&
        (power.warning == BatteryWarning::critical || power.warning == BatteryWarning::action)) {
        return {KeepAwakeStopReason::batteryCritical,
                "the battery is critically low (" + wholePercent(power.percentage) + ")"};
    }
    if (draining && choices_.batteryFloorPercent &&
        power.percentage <= *choices_.batteryFloorPercent) {
        const auto floor = "the floor of " + std::to_string(*choices_.batteryFloorPercent) + " %";
        // The floor is inclusive. With a floor of 10, a reading of 9.6 gives "the battery fell to
        // 9 %, below the floor of 10 %", and exactly 10.0 gives "the battery fell to the floor of
        // 10 %".
        const bool below = power.percentage < *choices_.batteryFloorPercent;
        return {KeepAwakeStopReason::batteryFloor,
                below ? "the battery fell to " + wholePercent(power.percentage) + ", below " + floor
                      : "the battery fell to " + floor};
    }
    // Uses onBattery alone, not draining, so this applies even when no battery reports
    // discharging.
    if (choices_.stopWhenUnplugged && power.onBattery) {
        return {KeepAwakeStopReason::unplugged, "the laptop was unplugged"};
    }
    // secondsLeft never returns NaN or a negative number, so the time is up exactly when it
    // returns 0.
    if (const auto left = secondsLeft(now); left && !(*left > 0)) {
        return {KeepAwakeStopReason::timeUp, "the chosen time has run out"};
    }
    return {};
}

std::optional<double> KeepAwakePolicy::secondsLeft(Instant now) const {
    if (!choices_.duration) {
        return std::nullopt;
    }
    // For example, 3600 s chosen and 3600.5 s elapsed give −0.5, which is returned as 0.
    const double left =
        static_cast<double>(choices_.duration->count()) - now.timeIntervalSince(start_);
    // NaN (a clock that is not a number) counts as no time left.
    return left > 0 ? left : 0.0;
}

std::optional<Instant> KeepAwakePolicy::end() const {
    if (!choices_.duration) {
        return std::nullopt;
    }
    return start_.addingSeconds(static_cast<double>(choices_.duration->count()));
}

std::chrono::seconds parseDuration(std::string_view text) {
    if (text.empty()) {
        badDuration(text, "is empty");
    }
    constexpr struct {
        char unit;
        std::int64_t seconds;
    } units[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
    // 8760 h is 31,536,000 s.
    constexpr std::int64_t limit = std::chrono::seconds(maxDuration).count();
    std::int64_t total = 0;
    std::size_t nextUnit = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::int64_t number = 0;
        const std::size_t digitsStart = at;
        // Each number is capped at limit + 1, so number × 3600 stays well within 64 bits.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Beyond the limit already: stop growing, so that no number overflows.
            number = std::min(number * 10 + (text[at] - '0'), limit + 1);
            ++at;
        }
        if (at == digitsStart) {
            // at is still inside the text here, so text[at] is the offending non-digit, as the 'h'
            // of "h30".
            badDuration(text, "has '" + std::string(1, text[at]) + "' where a number belongs");
        }
        if (at == text.size()) {
            badDuration(text, "has no unit after " + std::string(text.substr(digitsStart)));
        }
        // Searching from nextUnit keeps the order and once-each rule: in "30m1h" the 'h' is sought
        // only among 's', and the search fails.
        std::size_t unit = nextUnit;
        while (unit < std::size(units) && units[unit].unit != text[at]) {
            ++unit;
        }
        if (unit == std::size(units)) {
            badDuration(text, "has '" + std::string(1, text[at]) +
                                  "' where a unit belongs (h, m or s, in that order, once each)");
        }
        // The total saturates at limit + 1, which the check after the loop reports as too long;
        // "1h30m" sums to 3600 + 1800 = 5400.
        total = std::min(total + number * units[unit].seconds, limit + 1);
        nextUnit = unit + 1;
        ++at;
    }
    // "0h0m" parses, but its total is 0.
    if (total == 0) {
        badDuration(text, "is zero");
    }
    if (total > limit) {
        badDuration(text, "is longer than " + std::to_string(maxDuration.count()) + " h");
    }
    return std::chrono::seconds(total);
}

std::string formatTimeLeft(double seconds) {
    // NaN also fails this test, so it reads as no time left.
    if (!(seconds > 0)) {
        return "no time left";
    }
    // Bounded, so that an endless time still converts to a whole number.
    const double bounded = std::min(seconds, 1e12);
    // Rounds up: 61 s gives 2 min, and 4980 s gives 83 min, shown as "1 h 23 min left"; 3600 s
    // gives "1 h left".
    const auto minutes = static_cast<long long>(std::ceil(bounded / 60.0));
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    if (hours == 0) {
        return std::to_string(rest) + " min left";
    }
    if (rest == 0) {
        return std::to_string(hours) + " h left";
    }
    return std::to_string(hours) + " h " + std::to_string(rest) + " min left";
}

} // namespace zelvo

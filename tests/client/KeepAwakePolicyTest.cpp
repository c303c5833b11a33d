/*
 * Tests the keep-awake policy, which takes the chosen limits (a time, a battery floor, stopping
 * when unplugged) and a start instant, then decides for any later instant and power reading
 * whether to stay awake or which reason stops it, with a sentence saying why. It also tests the
 * duration parser and the text for the time left. Each test walks a table of cases under
 * SCOPED_TRACE, so a failing check names its row.
 */
#include "KeepAwakePolicy.h"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Reason = KeepAwakeStopReason;

// Cases add their elapsed seconds to this instant, so a negative elapsed time stands for a clock
// set back before the start.
const Instant start{1'000.0};
// A default-constructed reading, used by the cases that are about time rather than the battery.
const PowerReading mains{};

// The braced fields in order: a battery is present, its percentage, discharging, on battery, the
// warning level.
PowerReading battery(double percentage, bool discharging, bool onBattery,
                     BatteryWarning warning = BatteryWarning::none) {
    return {true, percentage, discharging, onBattery, warning};
}

// The last two rows fix the order among reasons: the battery floor wins over unplugged and time,
// and unplugged wins over time. A NaN clock stops as time up, while a clock set back keeps awake.
TEST(APolicy, KeepsAwakeUntilAReasonToStopAndSaysWhy) {
    // The choices are, in order, the time, the floor in percent and whether to stop when
    // unplugged; the empty one sets none, so only a critical battery can stop it.
    const KeepAwakeChoices untilOff{};
    const KeepAwakeChoices hour{1h, std::nullopt, false};
    const KeepAwakeChoices floor10{std::nullopt, 10, false};
    const KeepAwakeChoices unplug{std::nullopt, std::nullopt, true};
    const KeepAwakeChoices all{1h, 10, true};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        KeepAwakeChoices choices;
        double elapsed;
        PowerReading power;
        Reason reason;
        const char* explanation;
    } cases[] = {
        {"until switched off, on mains", untilOff, 1e9, mains, Reason::none, ""},
        {"within the time", hour, 3599.5, mains, Reason::none, ""},
        {"at the end of the time", hour, 3600, mains, Reason::timeUp,
         "the chosen time has run out"},
        {"past the time", hour, 7200, mains, Reason::timeUp, "the chosen time has run out"},
        {"a clock set back", hour, -50, mains, Reason::none, ""},
        {"a clock that is not a number", hour, nan, mains, Reason::timeUp,
         "the chosen time has run out"},
        {"above the floor", floor10, 0, battery(10.5, true, true), Reason::none, ""},
        {"at the floor", floor10, 0, battery(10, true, true), Reason::batteryFloor,
         "the battery fell to the floor of 10 %"},
        {"below the floor, shown rounded down", floor10, 0, battery(9.6, true, true),
         Reason::batteryFloor, "the battery fell to 9 %, below the floor of 10 %"},
        {"below the floor but charging", floor10, 0, battery(5, false, false), Reason::none, ""},
        {"no battery has no floor",
         floor10,
         0,
         {false, 0, true, true, BatteryWarning::unknown},
         Reason::none,
         ""},
        {"no floor chosen", untilOff, 0, battery(3, true, true), Reason::none, ""},
        {"critically low without a floor", untilOff, 0,
         battery(4, true, true, BatteryWarning::critical), Reason::batteryCritical,
         "the battery is critically low (4 %)"},
        {"at the action level", untilOff, 0, battery(2, true, true, BatteryWarning::action),
         Reason::batteryCritical, "the battery is critically low (2 %)"},
        {"critical but charging", untilOff, 0, battery(4, false, false, BatteryWarning::critical),
         Reason::none, ""},
        {"low is not critical", untilOff, 0, battery(8, true, true, BatteryWarning::low),
         Reason::none, ""},
        {"unplugged, chosen to stop", unplug, 0, battery(90, true, true), Reason::unplugged,
         "the laptop was unplugged"},
        {"unplugged, not chosen", untilOff, 0, battery(90, true, true), Reason::none, ""},
        {"plugged in, chosen to stop when unplugged", unplug, 0, battery(90, false, false),
         Reason::none, ""},
        {"the battery before unplugged and time", all, 7200, battery(5, true, true),
         Reason::batteryFloor, "the battery fell to 5 %, below the floor of 10 %"},
        {"unplugged before time", all, 7200, battery(50, true, true), Reason::unplugged,
         "the laptop was unplugged"},
    };
    // Each row gets a fresh policy started at the same instant and decides once, at start plus
    // elapsed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeepAwakePolicy policy(c.choices, start);
        const auto decision = policy.decide(start.addingSeconds(c.elapsed), c.power);
        EXPECT_EQ(decision.reason, c.reason);
        EXPECT_EQ(decision.explanation, c.explanation);
        // keep() must hold exactly when no reason to stop was found.
        EXPECT_EQ(decision.keep(), c.reason == Reason::none);
    }
}

// 90 min is 5400 s; at 5000 s, 400 s are left; at 6000 s the count stops at 0 instead of going to
// -600. A NaN instant also reads 0, and a policy without a time has neither a count nor an end.
TEST(APolicy, CountsTheTimeLeftDownToZero) {
    const KeepAwakePolicy timed({90min, std::nullopt, false}, start);
    EXPECT_EQ(timed.secondsLeft(start), 5400.0);
    EXPECT_EQ(timed.secondsLeft(start.addingSeconds(5000)), 400.0);
    EXPECT_EQ(timed.secondsLeft(start.addingSeconds(6000)), 0.0);
    EXPECT_EQ(timed.secondsLeft(Instant{std::numeric_limits<double>::quiet_NaN()}), 0.0);
    EXPECT_EQ(timed.end(), start.addingSeconds(5400));
    EXPECT_EQ(KeepAwakePolicy({}, start).secondsLeft(start), std::nullopt);
    EXPECT_EQ(KeepAwakePolicy({}, start).end(), std::nullopt);
}

// Units come in the order h, m, s, each at most once, and leading zeros are allowed: 1h0m5s is
// 3600 + 0 + 5 = 3605 s. 8760h is the longest accepted.
TEST(ADuration, IsReadFromWholeNumbersWithUnits) {
    const struct {
        const char* text;
        std::chrono::seconds seconds;
    } cases[] = {
        {"90m", 90min},    {"2h", 2h},   {"45s", 45s},   {"1h30m", 90min},
        {"1h0m5s", 3605s}, {"0h1s", 1s}, {"007m", 7min}, {"8760h", 8760h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDuration(c.text), c.seconds);
    }
}

// Every refusal throws std::invalid_argument whose message quotes the text, says what is wrong and
// gives examples. Units out of order (30m1h) or repeated (1m1m) fail at the second unit; a total
// of zero is refused; a number too large for any integer still reads as too long.
TEST(ADuration, IsRefusedWithASentenceThatSaysWhatIsWrong) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "is empty"},
        {"90", "has no unit after 90"},
        {"1h30", "has no unit after 30"},
        {"h", "'h' where a number belongs"},
        {"-5m", "'-' where a number belongs"},
        {"1.5h", "'.' where a unit belongs"},
        {"5 m", "' ' where a unit belongs"},
        {"2d", "'d' where a unit belongs"},
        {"2H", "'H' where a unit belongs"},
        {"30m1h", "'h' where a unit belongs"},
        {"1m1m", "'m' where a unit belongs"},
        {"0m", "is zero"},
        {"0h0m0s", "is zero"},
        {"8760h1s", "is longer than 8760 h"},
        {"99999999999999999999999h", "is longer than 8760 h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)parseDuration(c.text);
            // Reached only when parseDuration returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr("the duration '" + std::string(c.text) + "'"));
            EXPECT_THAT(error.what(), HasSubstr(c.why));
            EXPECT_THAT(error.what(), HasSubstr("like 90m, 2h, 45s or 1h30m"));
        }
    }
}

// Minutes round up: 4921 s is 82 min 1 s, shown as 83 min, that is 1 h 23 min, and 3599 s becomes
// 60 min, shown as 1 h. Zero, negative and NaN all read as no time left.
TEST(TheTimeLeft, IsShownInHoursAndMinutesRoundedUp) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {4980, "1 h 23 min left"},   {4921, "1 h 23 min left"},
        {4920.5, "1 h 23 min left"}, {7200, "2 h left"},
        {3599, "1 h left"},          {1500, "25 min left"},
        {1, "1 min left"},           {0, "no time left"},
        {-3, "no time left"},        {std::numeric_limits<double>::quiet_NaN(), "no time left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatTimeLeft(c.seconds), c.text);
    }
    // Only the hours form is checked for an infinite count, not its digits.
    EXPECT_THAT(formatTimeLeft(std::numeric_limits<double>::infinity()), HasSubstr(" h "));
}

} // namespace
} // namespace zelvo::test

/*
 * Table-driven tests fix four pieces of tool logic. They cover the exact command lines the parser
 * accepts, and how inhibitor listing rows are judged to hold all or part of the tool's lock. They
 * also cover when a battery reading makes the tool stand aside, and how the lid tracker turns a
 * stream of shut/open reports into single closings. Lock rows are built from one template row
 * through oursWith, so each case differs from the matching lock only in what its name says.
 */
#include "BatteryGuard.h"
#include "InhibitorLock.h"
#include "LidLock.h"
#include "ToolArguments.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::powertool {
namespace {

using Kind = ToolOperation::Kind;

// One parser input and its result; nullopt means the arguments must be rejected.
struct ArgumentsCase {
    std::vector<std::string> arguments;
    std::optional<ToolOperation> expected;
};

// Only read, set on and set off are accepted; every other case changes one thing (count, letter
// case, spacing, a leading zero, an empty value) and must give nullopt.
TEST(TheToolArguments, AcceptExactlyTheThreeInvocationsAndNothingElse) {
    const ArgumentsCase cases[] = {
        {{"-g"}, ToolOperation{Kind::read}},
        {{"-a", "disablesleep", "1"}, ToolOperation{Kind::set, true}},
        {{"-a", "disablesleep", "0"}, ToolOperation{Kind::set, false}},
        {{}, std::nullopt},
        {{"-g", "-g"}, std::nullopt},
        {{"-g", "extra"}, std::nullopt},
        {{"-G"}, std::nullopt},
        {{"-a", "disablesleep"}, std::nullopt},
        {{"-a", "disablesleep", "2"}, std::nullopt},
        {{"-a", "disablesleep", "01"}, std::nullopt},
        {{"-a", "disablesleep", " 1"}, std::nullopt},
        {{"-a", "disablesleep", ""}, std::nullopt},
        {{"-a", "disablesleep", "1", "0"}, std::nullopt},
        {{"-a", "DisableSleep", "1"}, std::nullopt},
        {{"-b", "disablesleep", "1"}, std::nullopt},
        {{"-a", "sleep", "1"}, std::nullopt},
        {{"disablesleep", "1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Brackets make empty and space-padded arguments visible in a failure, e.g.
        // [-a][disablesleep][ 1].
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += "[" + a + "]";
        }
        EXPECT_EQ(parseArguments(c.arguments), c.expected) << shown;
    }
}

// Pid that every template row carries and every lookup below searches for.
constexpr pid_t holder = 4242;

// The lock as one row: both kinds in what, mode block, uid 0 and the holder pid.
InhibitorRow ours() {
    return {"handle-lid-switch:sleep", "Zelvo power helper", OurLock::why, "block", 0, holder};
}

// Copies the template and lets the lambda alter it, so a case states only its difference.
template <typename Change>
InhibitorRow oursWith(Change change) {
    InhibitorRow row = ours();
    change(row);
    return row;
}

// Sleep part of the two-row form: only the sleep kind, held block-weak.
InhibitorRow weakSleep() {
    return oursWith([](auto& r) {
        r.what = "sleep";
        r.mode = "block-weak";
    });
}

// Lid part of the two-row form: only the lid kind, still held block.
InhibitorRow lidPart() {
    return oursWith([](auto& r) { r.what = "handle-lid-switch"; });
}

struct ListingCase {
    const char* name;
    std::vector<InhibitorRow> rows;
    // Holder whose rows -g counts; nullopt reads 0 even when the rows match.
    std::optional<pid_t> liveHolder;
    // Whether the rows hold the whole lock of `holder` (what a raise must read back), and what -g
    // reads: 1 while any part of a live holder's lock is listed, so that a release ends it.
    bool whole;
    int reads;
};

// Whole needs one block row with both kinds as exact colon-separated tokens, in any order and
// among other kinds, or the weak sleep row plus the block lid row. Substrings, delay, a weak lid
// part, or both kinds as separate block rows fail. Reads stays 1 for any row matching who, uid and
// pid, whatever its what or mode.
TEST(TheListedLocks, HoldTheWholeLockOnlyAsTakenAndReadAsOneWhileAnyPartIsListed) {
    const auto what = [](const char* w) { return oursWith([w](auto& r) { r.what = w; }); };
    // Another user's lock with the same kinds; it must neither count as ours nor hide ours.
    const InhibitorRow someoneElse{"handle-lid-switch:sleep", "GNOME", "lid", "block", 1000, 77};
    const ListingCase cases[] = {
        {"ours", {ours()}, holder, true, 1},
        {"other order", {what("sleep:handle-lid-switch")}, holder, true, 1},
        {"extra kinds", {what("shutdown:sleep:idle:handle-lid-switch")}, holder, true, 1},
        {"among others", {someoneElse, ours()}, holder, true, 1},
        {"lid only", {what("handle-lid-switch")}, holder, false, 1},
        {"sleep only", {what("sleep")}, holder, false, 1},
        {"split kinds", {what("handle-lid-switch"), what("sleep")}, holder, false, 1},
        {"a kind containing both", {what("handle-lid-switch-sleep")}, holder, false, 1},
        {"prefix of a kind", {what("handle-lid:sleeping")}, holder, false, 1},
        {"empty what", {what("")}, holder, false, 1},
        {"delay", {oursWith([](auto& r) { r.mode = "delay"; })}, holder, false, 1},
        {"wrong who", {oursWith([](auto& r) { r.who = "Zelvo power"; })}, holder, false, 0},
        {"wrong uid", {oursWith([](auto& r) { r.uid = 1000; })}, holder, false, 0},
        {"another pid", {oursWith([](auto& r) { r.pid = holder + 1; })}, holder, false, 0},
        {"someone else's", {someoneElse}, holder, false, 0},
        {"no holder", {ours()}, std::nullopt, true, 0},
        {"nothing listed", {}, holder, false, 0},
        {"both parts on a newer logind", {weakSleep(), lidPart()}, holder, true, 1},
        {"both parts, other order", {lidPart(), someoneElse, weakSleep()}, holder, true, 1},
        {"the sleep part alone", {weakSleep()}, holder, false, 1},
        {"the lid part alone", {lidPart()}, holder, false, 1},
        {"the lid part weak",
         {weakSleep(), oursWith([](auto& r) {
              r.what = "handle-lid-switch";
              r.mode = "block-weak";
          })},
         holder,
         false,
         1},
        {"a part of another pid",
         {weakSleep(), oursWith([](auto& r) {
              r.what = "handle-lid-switch";
              r.pid = holder + 1;
          })},
         holder,
         false,
         1},
        {"the part of another pid alone",
         {oursWith([](auto& r) {
             r.what = "handle-lid-switch";
             r.pid = holder + 1;
         })},
         holder,
         false,
         0},
        {"a weak lock on both",
         {oursWith([](auto& r) { r.mode = "block-weak"; })},
         holder,
         false,
         1},
    };
    for (const auto& c : cases) {
        // listsLockOf always searches for holder, not liveHolder, so "no holder" still holds the
        // whole lock while reading 0.
        EXPECT_EQ(listsLockOf(c.rows, holder), c.whole) << c.name;
        EXPECT_EQ(sleepDisabledValue(c.rows, c.liveHolder), c.reads) << c.name;
    }
}

// The why text is not compared, so a changed reason still matches.
TEST(TheListedLocks, AnyWhyCountsSinceOnlyPeopleReadIt) {
    EXPECT_TRUE(listsLockOf({oursWith([](auto& r) { r.why = "something else"; })}, holder));
}

// A part is any row with our who and pid, in either form; another pid, another who or no rows give
// false.
TEST(TheListedLocks, StillHoldAPartUntilNoneOfOursIsListed) {
    EXPECT_TRUE(listsAnyPartOf({weakSleep()}, holder));
    EXPECT_TRUE(listsAnyPartOf({lidPart()}, holder));
    EXPECT_FALSE(listsAnyPartOf({oursWith([](auto& r) { r.pid = holder + 1; })}, holder));
    EXPECT_FALSE(listsAnyPartOf({oursWith([](auto& r) { r.who = "GNOME"; })}, holder));
    EXPECT_FALSE(listsAnyPartOf({}, holder));
}

// The reading holds warning level, state and percentage, each optional; {} stands for UPower
// giving no answer.
struct BatteryCase {
    const char* name;
    BatteryReading reading;
    bool critical;
};

// Only levels 4 and 5, named critical and action, count. Only state 1, charging, clears them.
// Unknown, pending or missing state still counts as not charging, and a missing level never
// counts.
TEST(TheBatteryGuard, StandsAsideOnlyAtCriticalOrActionWhileNotCharging) {
    const BatteryCase cases[] = {
        {"no UPower", {}, false},
        {"critical, discharging", {4, 2, 3.0}, true},
        {"action, discharging", {5, 2, 1.0}, true},
        {"critical, state unknown", {4, 0, 3.0}, true},
        {"critical, state not reported", {4, std::nullopt, std::nullopt}, true},
        {"critical, pending charge", {4, 5, 3.0}, true},
        {"critical, charging", {4, 1, 3.0}, false},
        {"action, charging", {5, 1, 1.0}, false},
        {"low, discharging", {3, 2, 9.0}, false},
        {"none, discharging", {1, 2, 50.0}, false},
        {"discharging a UPS", {2, 2, 50.0}, false},
        {"level not reported", {std::nullopt, 2, 1.0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batteryIsCritical(c.reading), c.critical) << c.name;
    }
}

// 3.4 prints as 3%; without a percentage the percent clause drops out and only the level is named.
TEST(TheBatteryGuard, SaysWhatUPowerReported) {
    EXPECT_EQ(criticalBatteryText({4, 2, 3.4}),
              "the battery is critical: UPower reports 3% at warning level critical, not "
              "charging; sleep stays allowed for the system's low-battery action");
    EXPECT_EQ(criticalBatteryText({5, 2, std::nullopt}),
              "the battery is critical: UPower reports warning level action, not charging; "
              "sleep stays allowed for the system's low-battery action");
}

// closing is true only on a shut report that follows an open one, or on a first report of a shut
// lid.
TEST(TheLidLock, LocksOncePerClosingAndNeverWhileDocked) {
    LidLock lid;
    // Trace: shut reports at 1–2 and 5–6 give closings only at 1 and 5; the repeats at 2 and 6 do
    // not lock again.
    const bool reports[] = {false, true, true, false, false, true, true};
    const bool closings[] = {false, true, false, false, false, true, false};
    for (std::size_t i = 0; i < std::size(reports); ++i) {
        EXPECT_EQ(lid.closing(reports[i]), closings[i]) << "report " << i;
    }
    EXPECT_TRUE(LidLock().closing(true)) << "a first report of a shut lid is a closing";
    // The argument is the docked state: undocked locks on closing, docked never does.
    EXPECT_TRUE(LidLock::locksOnClosing(false));
    EXPECT_FALSE(LidLock::locksOnClosing(true));
}

} // namespace
} // namespace zelvo::powertool

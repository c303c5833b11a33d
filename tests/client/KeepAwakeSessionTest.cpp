/*
 * Tests the keep-awake session, which holds the helper's lease through PowerHelperClient when
 * built, renews it once the renewal interval has passed, consults the policy on each renewIfDue,
 * and releases when the policy says stop or the session is destroyed. Every test runs against a
 * scripted helper on its own private bus, whose recorded calls show what the session sent.
 */
#include "KeepAwakeSession.h"

#include "PowerHelperClient.h"
#include "PrivateBus.h"
#include "ScriptedHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every hold here asks for 60, whatever the 15 s renewal interval.
const std::string hold60 = "HoldLidSleepDisabled 60";
const Instant start{500.0};
const PowerReading mains{};

Instant at(double seconds) {
    return start.addingSeconds(seconds);
}

// A session against the scripted helper, on instants the test gives, renewing every 15 s.
class ASession : public ::testing::Test {
protected:
    // Declared in this order so the bus exists before the helper joins it, and members are
    // destroyed in reverse, so the client and the helper go before the bus.
    testbus::PrivateBus bus;
    ScriptedHelper helper{bus.address()};
    PowerHelperClient client;
};

// Building the session holds once; at 14.9 s nothing is due and nothing is sent.
TEST_F(ASession, HoldsRenewsWhenDueAndReleasesWhenItGoes) {
    {
        KeepAwakeSession session(client, {}, start, 15.0);
        EXPECT_TRUE(session.holding());
        EXPECT_EQ(session.nextDue(), at(15));
        EXPECT_TRUE(session.renewIfDue(at(14.9), mains).decision.keep());
        EXPECT_THAT(helper.calls(), ElementsAre(hold60));
        // Late: one renewal, and the next one an interval from now.
        EXPECT_TRUE(session.renewIfDue(at(40), mains).decision.keep());
        EXPECT_EQ(session.nextDue(), at(55));
        EXPECT_TRUE(session.renewIfDue(at(41), mains).decision.keep());
        EXPECT_THAT(helper.calls(), ElementsAre(hold60, hold60));
    }
    // Leaving the scope destroyed the session, which released.
    EXPECT_THAT(helper.calls(), ElementsAre(hold60, hold60, "Release"));
}

// At 5 s, 9.5 % is below the floor of 10, so the session releases at once and reports no failure.
TEST_F(ASession, ReleasesAtOnceWhenThePolicySaysStopAndThenDoesNothing) {
    KeepAwakeSession session(client, {1min, 10, false}, start, 15.0);
    EXPECT_EQ(session.nextDue(), at(15));
    const auto low = session.renewIfDue(at(5), {true, 9.5, true, true, BatteryWarning::low});
    EXPECT_EQ(low.decision.reason, KeepAwakeStopReason::batteryFloor);
    EXPECT_THAT(low.failure, IsEmpty());
    EXPECT_FALSE(session.holding());
    // After releasing, the session keeps no lease but sends nothing more, and stop() sends no
    // second Release.
    EXPECT_TRUE(session.renewIfDue(at(30), mains).decision.keep());
    session.stop();
    EXPECT_THAT(helper.calls(), ElementsAre(hold60, "Release"));
}

// After the renewal at 15 s, the next wake is the earlier of 15 + 15 = 30 s and the 20 s end, so
// 20 s.
TEST_F(ASession, WakesForTheEndOfTheChosenTimeBeforeTheNextRenewal) {
    KeepAwakeSession session(client, {20s, std::nullopt, false}, start, 15.0);
    (void)session.renewIfDue(at(15), mains);
    EXPECT_EQ(session.nextDue(), at(20));
    EXPECT_EQ(session.renewIfDue(at(20), mains).decision.reason, KeepAwakeStopReason::timeUp);
    EXPECT_THAT(helper.calls(), ElementsAre(hold60, hold60, "Release"));
}

// The new 20 s counts from 10 s, ending at 30 s; choosing sends no new hold and leaves the renewal
// due at 15 s.
TEST_F(ASession, TakesNewChoicesWithoutLettingGoAndCountsTheirTimeFromThen) {
    KeepAwakeSession session(client, {1min, std::nullopt, false}, start, 15.0);
    session.choose({20s, std::nullopt, false}, at(10));
    EXPECT_TRUE(session.holding());
    EXPECT_THAT(helper.calls(), ElementsAre(hold60));
    EXPECT_FALSE(session.renewIfDue(at(14.9), mains).renewed);
    EXPECT_TRUE(session.renewIfDue(at(15), mains).renewed);
    EXPECT_EQ(session.nextDue(), at(30));
    EXPECT_EQ(session.renewIfDue(at(30), mains).decision.reason, KeepAwakeStopReason::timeUp);
    EXPECT_THAT(helper.calls(), ElementsAre(hold60, hold60, "Release"));
}

// Scripted answers are used in order: the hold at construction succeeds, the renewal at 15 s fails
// with the helper's own text, the one at 30 s gets a bus error reported in the client's own words,
// and the one at 45 s succeeds.
TEST_F(ASession, ReportsWhatFailedInTheHelpersOrTheBussWords) {
    helper.scriptHold({RequestAnswer{},
                       failure("pmset failed: timed out"),
                       {true, {}, "org.freedesktop.DBus.Error.AccessDenied", {}},
                       RequestAnswer{}});
    helper.scriptRelease({failure("Invalid helper state: x")});
    KeepAwakeSession session(client, {1min, std::nullopt, false}, start, 15.0);

    const auto refused = session.renewIfDue(at(15), mains);
    EXPECT_TRUE(refused.decision.keep());
    EXPECT_FALSE(refused.renewed);
    EXPECT_EQ(refused.failure, "pmset failed: timed out");
    EXPECT_TRUE(refused.failureFromHelper);

    const auto denied = session.renewIfDue(at(30), mains);
    EXPECT_THAT(denied.failure, ::testing::HasSubstr("access denied"));
    EXPECT_FALSE(denied.failureFromHelper);

    EXPECT_THAT(session.renewIfDue(at(45), mains).failure, IsEmpty());
    // At 60 s the time is up; the release fails, yet the session stops holding and carries the
    // release's text.
    const auto end = session.renewIfDue(at(60), mains);
    EXPECT_EQ(end.decision.reason, KeepAwakeStopReason::timeUp);
    EXPECT_EQ(end.failure, "Invalid helper state: x");
    EXPECT_FALSE(session.holding());
}

// A failing first hold makes the constructor throw after exactly one attempt, and nothing is
// released.
TEST_F(ASession, HoldsNothingWhenTheFirstHoldFails) {
    helper.scriptHold({failure("pmset failed: timed out")});
    EXPECT_THROW(KeepAwakeSession(client, {}, start), HelperRequestFailed);
    EXPECT_THAT(helper.calls(), ElementsAre(hold60));
}

} // namespace
} // namespace zelvo::test

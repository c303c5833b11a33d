// The holders' record that lets several clients share the one lease: which lease the manager must
// hold after each sequence of holds, releases and connection ends.

#include "LeaseHolders.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zelvo {
namespace {

// Far from the epoch on purpose: an end kept as an instant there would round a whole lease up.
constexpr double t0 = 1'765'600'000.3;

struct Step {
    enum Kind { hold, release, ended } kind;
    std::string connection;
    double at; // seconds after t0
    std::int64_t seconds = 0;
};

struct HoldersCase {
    const char* name;
    std::vector<Step> steps;
    double askedAt; // seconds after t0
    std::optional<std::int64_t> lease;
};

std::ostream& operator<<(std::ostream& out, const HoldersCase& c) {
    return out << c.name;
}

class TheHoldersTable : public ::testing::TestWithParam<HoldersCase> {};

TEST_P(TheHoldersTable, AsksTheManagerForTheLeaseOfTheLatestLiveHold) {
    LeaseHolders holders;
    for (const auto& step : GetParam().steps) {
        const Instant at{t0 + step.at};
        switch (step.kind) {
        case Step::hold:
            holders.hold(step.connection, step.seconds, at);
            break;
        case Step::release:
            holders.release(step.connection, at);
            break;
        case Step::ended:
            holders.connectionEnded(step.connection, at);
            break;
        }
    }
    EXPECT_EQ(holders.leaseSecondsAt(Instant{t0 + GetParam().askedAt}), GetParam().lease);
}

const std::vector<HoldersCase> holdersCases = {
    {"OneHoldGetsExactlyItsLease", {{Step::hold, ":1.1", 0, 30}}, 0, 30},
    {"ALeaseIsGrantedAsTheManagerGrantsIt_Zero", {{Step::hold, ":1.1", 0, 0}}, 0, 60},
    {"ALeaseIsGrantedAsTheManagerGrantsIt_Negative", {{Step::hold, ":1.1", 0, -5}}, 0, 60},
    {"ALeaseIsGrantedAsTheManagerGrantsIt_Above60", {{Step::hold, ":1.1", 0, 1000}}, 0, 60},
    {"ARenewalReplacesTheConnectionsEarlierHold",
     {{Step::hold, ":1.1", 0, 60}, {Step::hold, ":1.1", 1, 10}},
     1,
     10},
    {"AShorterHoldOfAnotherConnectionKeepsTheLaterEnd",
     {{Step::hold, ":1.1", 0, 30}, {Step::hold, ":1.2", 5, 10}},
     5,
     25},
    {"AReleaseLeavesAnotherLiveHoldRoundedUpToItsEnd",
     {{Step::hold, ":1.1", 0, 30}, {Step::hold, ":1.2", 5.5, 10}, {Step::release, ":1.1", 6}},
     6,
     10},
    {"TheLastReleaseLeavesNothing",
     {{Step::hold, ":1.1", 0, 30},
      {Step::hold, ":1.2", 1, 30},
      {Step::release, ":1.2", 2},
      {Step::release, ":1.1", 3}},
     3,
     std::nullopt},
    {"AReleaseOfAConnectionThatHoldsNothingLeavesTheOthers",
     {{Step::hold, ":1.1", 0, 30}, {Step::release, ":1.2", 0}},
     0,
     30},
    {"AReleaseEndsTheHoldsOfGoneConnections",
     {{Step::hold, ":1.1", 0, 30},
      {Step::ended, ":1.1", 1},
      {Step::hold, ":1.3", 1, 5},
      {Step::release, ":1.2", 2}},
     2,
     4},
    {"AGoneConnectionsHoldStandsUntilItsEnd",
     {{Step::hold, ":1.1", 0, 5}, {Step::ended, ":1.1", 1}},
     4.5,
     1},
    {"AGoneConnectionsHoldEndsAtItsEnd",
     {{Step::hold, ":1.1", 0, 5}, {Step::ended, ":1.1", 1}},
     5,
     std::nullopt},
    {"ALiveConnectionsHoldEndsAtItsEndToo", {{Step::hold, ":1.1", 0, 5}}, 5, std::nullopt},
    {"ARequestOnNoConnectionIsEndedByAnyRelease",
     {{Step::hold, "", 0, 30}, {Step::release, ":1.2", 1}},
     1,
     std::nullopt},
    {"AConnectionThatEndsWithoutAHoldChangesNothing",
     {{Step::hold, ":1.1", 0, 30}, {Step::ended, ":1.2", 1}, {Step::release, ":1.3", 2}},
     2,
     28},
    {"AClockSteppedBackStillGivesAtMostOneLease", {{Step::hold, ":1.1", 0, 60}}, -100, 60},
    {"AClockSteppedBackNeverLengthensAHold", {{Step::hold, ":1.1", 0, 10}}, -100, 10},
};

INSTANTIATE_TEST_SUITE_P(Cases, TheHoldersTable, ::testing::ValuesIn(holdersCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LeaseHolders, ForgetsHoldsThatRanOutAtTheNextChange) {
    LeaseHolders holders;
    holders.hold(":1.1", 1, Instant{t0});
    holders.hold(":1.2", 2, Instant{t0});
    holders.connectionEnded(":1.2", Instant{t0});
    holders.hold(":1.3", 10, Instant{t0 + 2});
    EXPECT_EQ(holders.count(), 1U);
}

} // namespace
} // namespace zelvo

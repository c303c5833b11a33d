// Several clients of one daemon at once, each on its own bus connection: one client's release or
// death must not cut another live client's hold.

#include "ChildProcess.h"
#include "DaemonHarness.h"
#include "PowerHelperClient.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace zelvo::daemontest {
namespace {

using namespace std::chrono_literals;

class SeveralClients : public DaemonTest {
protected:
    void SetUp() override {
        startBus();
        startDaemon();
    }

    // How often the daemon has put the setting back so far: "throughout" means no run in between,
    // however briefly the setting stood at 0.
    [[nodiscard]] long lowerings() const {
        const auto runs = pmsetRuns();
        return std::count(runs.begin(), runs.end(), "-a disablesleep 0");
    }
};

// How the long-lived client ends its hold.
enum class Ending { release, lease };

class ALongLivedClient : public SeveralClients, public ::testing::WithParamInterface<Ending> {};

TEST_P(ALongLivedClient, HoldsThroughAnotherClientsHoldAndReleaseUntilItsOwnEnd) {
    PowerHelperClient app;
    app.hold(20);
    ASSERT_EQ(pmset.sleepDisabled(), 1);

    EXPECT_EQ(client({"hold", "30"}).exitStatus, 0);
    EXPECT_EQ(client({"release"}).exitStatus, 0);
    EXPECT_EQ(pmset.sleepDisabled(), 1);

    // Its renewal on the same connection, with what is left of the one-shot pair gone.
    app.hold(GetParam() == Ending::lease ? 2 : 20);
    // The lease is its own again, not what the one-shot `hold` asked for.
    EXPECT_LE(app.status().leaseSecondsRemaining(), GetParam() == Ending::lease ? 2 : 20);
    EXPECT_EQ(lowerings(), 0);
    EXPECT_EQ(pmset.sleepDisabled(), 1);

    if (GetParam() == Ending::release) {
        app.release();
        EXPECT_EQ(pmset.sleepDisabled(), 0);
    } else {
        EXPECT_TRUE(eventually([&] { return pmset.sleepDisabled() == 0; }, 10s));
    }
    EXPECT_EQ(lowerings(), 1);
    EXPECT_EQ(daemonErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, ALongLivedClient,
                         ::testing::Values(Ending::release, Ending::lease), [](const auto& info) {
                             return std::string(info.param == Ending::release ? "ByItsRelease"
                                                                              : "ByItsLease");
                         });

TEST_F(SeveralClients, AOneShotReleaseEndsTheOneShotHoldBeforeItButNoLiveClientsHold) {
    ASSERT_EQ(client({"hold", "30"}).exitStatus, 0);
    ASSERT_EQ(client({"release"}).exitStatus, 0);
    EXPECT_EQ(pmset.sleepDisabled(), 0);

    ASSERT_EQ(client({"hold", "30"}).exitStatus, 0);
    PowerHelperClient app;
    app.hold(10);
    ASSERT_EQ(client({"release"}).exitStatus, 0);
    EXPECT_EQ(pmset.sleepDisabled(), 1);
    EXPECT_LE(app.status().leaseSecondsRemaining(), 10) << "the one-shot 30 s are gone";
    EXPECT_EQ(lowerings(), 1);
    app.release();
    EXPECT_EQ(pmset.sleepDisabled(), 0);
}

TEST_F(SeveralClients, TwoLongLivedClientsKeepTheSettingUpUntilTheLastReleases) {
    PowerHelperClient first;
    PowerHelperClient second;
    first.hold(30);
    second.hold(30);
    first.release();
    EXPECT_EQ(pmset.sleepDisabled(), 1);
    first.hold(30);
    second.release();
    EXPECT_EQ(pmset.sleepDisabled(), 1);
    EXPECT_EQ(lowerings(), 0);
    first.release();
    EXPECT_EQ(pmset.sleepDisabled(), 0);
}

TEST_F(SeveralClients, AReleaseShortensTheLeaseToTheEndOfTheHoldThatRemains) {
    PowerHelperClient longer;
    PowerHelperClient shorter;
    longer.hold(30);
    shorter.hold(3);
    longer.release();
    EXPECT_EQ(pmset.sleepDisabled(), 1);
    EXPECT_LE(shorter.status().leaseSecondsRemaining(), 3);
    EXPECT_TRUE(eventually([&] { return pmset.sleepDisabled() == 0; }, 10s));
    EXPECT_EQ(lowerings(), 1);
}

TEST_F(SeveralClients, AKilledClientsHoldEndsAtItsLeaseEnd) {
    const testbus::Pipe output = testbus::makePipe();
    const auto asked = std::chrono::steady_clock::now();
    testbus::ChildProcess holder({LEASE_CLIENT_PATH, "3"}, "/dev/null", output.write.get());
    ASSERT_EQ(testbus::readLine(output.read.get(), 20s), "held");
    holder.signal(SIGKILL);
    ASSERT_TRUE(testbus::waitForExitKeepingPid(holder.pid(), 10s));

    EXPECT_TRUE(eventually([&] { return pmset.sleepDisabled() == 0; }, 10s));
    // Its end, not its death, put the setting back: the daemon took its `now` after `asked`.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(lowerings(), 1);
}

} // namespace
} // namespace zelvo::daemontest

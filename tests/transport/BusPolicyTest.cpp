/*
 * Tests who may reach the power helper over a private system bus at three levels: the caller check
 * alone, run against a table of credentials; a listener whose caller check is on listener-wide,
 * per connection or both; and the shipped bus policy with the listener's checks off. Peers run as
 * separate processes under other users, through peerAs or setpriv, and each prints one line per
 * call. The tests compare that line with a reply or an AccessDenied error. The fixture's delegate
 * records offers and calls, which shows whether a refused caller got that far.
 */
#include "CallerPolicy.h"
#include "Listener.h"
#include "PowerHelperConstants.h"
#include "PrivateBus.h"
#include "TestPeer.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace zelvo::transport::test {
namespace {

namespace constants = PowerHelperConstants;
using testbus::PrivateBus;
using testbus::PrivateBusOptions;

const std::string serviceName(constants::machServiceName);
// A system user the tests make and put in the client group.
const std::string memberName = "zelvo-power-test";

// Runs the test binary as a bus peer as that user ("root" runs it unchanged) and returns its line.
std::string peerAs(const std::string& user, std::vector<std::string> arguments) {
    // The peer is this test binary, run with the given arguments; for any user but root it is
    // wrapped by asUser.
    auto command = peerCommand(std::move(arguments));
    if (user != "root") {
        command = testbus::asUser(user, std::move(command));
    }
    const auto result = testbus::runCommand(command);
    // A nonzero exit is a non-fatal failure that reports the peer's stderr; the output is still
    // returned so the caller's comparison reports as well.
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput;
}

// Root passes whatever its groups and even with no client group on the system. Any other caller
// passes only if the client group's id appears anywhere in its group list, as the 65534 case shows
// with the id third of three. A missing client group (nullopt) refuses every non-root caller.
TEST(ACallerCheck, AllowsRootAndHoldersOfTheClientGroupAmongTheConnectionsGroupsOnly) {
    constexpr std::uint32_t client = 990;
    struct Case {
        const char* name;
        CallerCredentials caller;
        std::optional<std::uint32_t> clientGroup;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"root without groups", {0, {}}, client, true},
        {"root without a client group", {0, {}}, std::nullopt, true},
        {"the group as a supplementary one", {65534, {65534, 27, client}}, client, true},
        {"the group as the only one", {1000, {client}}, client, true},
        {"other groups only", {1000, {1000, 27}}, client, false},
        {"no groups at all", {1000, {}}, client, false},
        {"no client group on the system", {1000, {client}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callerMayCall(c.caller, c.clientGroup), c.allowed);
    }
    // The id the code looks up must be the one the test support created, or the table above would
    // not reflect the live system.
    EXPECT_EQ(clientGroupId(), testbus::ensureClientGroup());
}

class ACallerOutsideTheGroup : public ListenerOnPrivateBus {
protected:
    // The member user must exist and hold the group before any case runs a peer as it.
    void SetUp() override { testbus::ensureClientGroupMember(memberName); }

    // The caller check on the listener, on each connection, on both or on neither.
    void start(bool listenerWide, bool perConnection, PrivateBusOptions options) {
        // perConnection becomes the listener's per-connection requirement, while listenerWide is
        // passed on separately.
        ListenerOnPrivateBus::start({.connectionRequirement = perConnection}, std::move(options),
                                    listenerWide);
    }
};

// The bus lets everyone through here, so the refusals are the listener's own.
TEST_F(ACallerOutsideTheGroup, IsRefusedByTheListenerAtEitherLevelBeforeAnyWork) {
    struct Case {
        const char* name;
        bool listenerWide;
        bool perConnection;
        // Offers the delegate gets for each refused call: the listener-wide check refuses before
        // the connection is offered, the per-connection check refuses after.
        std::size_t offersToNobody;
    };
    const std::vector<Case> cases = {
        {"listener-wide", true, false, 0},
        {"per connection", false, true, 1},
        {"both", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.listenerWide, c.perConnection,
              {.extraConfiguration = PrivateBus::allowEveryoneToCall(serviceName)});

        for (const char* member : {"HoldLidSleepDisabled", "Release", "Status"}) {
            std::vector<std::string> call = {"call", member};
            // Only the hold call takes an argument, its lease in seconds.
            if (std::string_view(member) == "HoldLidSleepDisabled") {
                call.push_back("60");
            }
            EXPECT_EQ(peerAs("nobody", call), "error org.freedesktop.DBus.Error.AccessDenied\n");
        }
        // Each peerAs is a new process and so a new connection, hence three calls give 3 ×
        // offersToNobody offers: 0, 3, 0.
        EXPECT_EQ(delegate->offers().size(), 3 * c.offersToNobody);
        EXPECT_TRUE(delegate->calls().empty());

        EXPECT_EQ(peerAs(memberName, {"call", "HoldLidSleepDisabled", "60"}), "reply true\n");
        EXPECT_EQ(peerAs("root", {"call", "Release"}), "reply true\n");
        // The exact list proves that none of nobody's refused calls reached the delegate.
        EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"hold 60", "release"}));
    }
}

// The bus and the listener judge the same groups: those the caller's connection holds, whatever
// the user database says about its user.
TEST_F(ACallerOutsideTheGroup, IsJudgedByTheGroupsItsConnectionHoldsAlike) {
    // setpriv gives the peer process real and effective ids and a supplementary group list,
    // independent of the user database. A nobody process handed the client group is let through,
    // while a database member that cleared its groups is refused. Bus and listener must agree in
    // both cases.
    const std::string client = std::to_string(testbus::ensureClientGroup());
    struct Case {
        const char* name;
        bool busPolicyDecides; // else the bus lets everyone call and the listener decides
        std::vector<std::string> identity; // setpriv's options
        std::string printed;
    };
    const std::string denied = "error org.freedesktop.DBus.Error.AccessDenied\n";
    const std::vector<Case> cases = {
        {"a user given the group only for this process, listener alone",
         false,
         {"--reuid=nobody", "--regid=nogroup", "--groups=" + client},
         "reply true\n"},
        {"a user given the group only for this process, with the policy",
         true,
         {"--reuid=nobody", "--regid=nogroup", "--groups=" + client},
         "reply true\n"},
        {"a member that dropped its groups, listener alone",
         false,
         {"--reuid=" + memberName, "--regid=nogroup", "--clear-groups"},
         denied},
        {"a member that dropped its groups, with the policy",
         true,
         {"--reuid=" + memberName, "--regid=nogroup", "--clear-groups"},
         denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty extraConfiguration keeps the shipped policy in force in front of the listener's
        // own checks.
        start(true, true,
              {.extraConfiguration =
                   c.busPolicyDecides ? "" : PrivateBus::allowEveryoneToCall(serviceName)});
        // The command is setpriv, then its options, then the peer's own command line.
        std::vector<std::string> command = {"setpriv"};
        command.insert(command.end(), c.identity.begin(), c.identity.end());
        const auto peer = peerCommand({"call", "HoldLidSleepDisabled", "60"});
        command.insert(command.end(), peer.begin(), peer.end());
        const auto result = testbus::runCommand(command);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.printed);
        // A denied call never reaches the delegate and an allowed one reaches it exactly once.
        EXPECT_EQ(delegate->calls().size(), c.printed == denied ? 0u : 1u);
    }
}

// Without the listener's own checks, the shipped policy alone decides who reaches the helper.
TEST_F(ACallerOutsideTheGroup, IsRefusedByTheShippedBusPolicy) {
    start(false, false, {});

    EXPECT_EQ(peerAs("nobody", {"call", "HoldLidSleepDisabled", "60"}),
              "error org.freedesktop.DBus.Error.AccessDenied\n");
    EXPECT_EQ(peerAs("nobody", {"call", "Status"}),
              "error org.freedesktop.DBus.Error.AccessDenied\n");
    // The bus stopped nobody before its calls reached the listener, so the delegate was offered
    // nothing.
    EXPECT_TRUE(delegate->offers().empty());

    EXPECT_EQ(peerAs(memberName, {"call", "HoldLidSleepDisabled", "60"}), "reply true\n");
    // The peer prints the class name and each field's name with its type code, so the values do
    // not matter here.
    EXPECT_EQ(peerAs(memberName, {"call", "Status"}),
              "reply ZelvoPowerHelperStatus heldByHelper=b helperVersion=s "
              "leaseSecondsRemaining=x systemSleepDisabled=x\n");
    EXPECT_EQ(peerAs("root", {"call", "Release"}), "reply true\n");
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"hold 60", "status", "release"}));
}

TEST(TheShippedBusPolicy, LetsOnlyRootOwnTheHelpersName) {
    testbus::ensureClientGroupMember(memberName);
    // A bus with no listener leaves the name free, so only the bus policy decides who may own it.
    PrivateBus bus;
    EXPECT_EQ(peerAs("nobody", {"own", serviceName}),
              "error org.freedesktop.DBus.Error.AccessDenied\n");
    EXPECT_EQ(peerAs(memberName, {"own", serviceName}),
              "error org.freedesktop.DBus.Error.AccessDenied\n");
    EXPECT_EQ(peerAs("root", {"own", serviceName}), "owned\n");
}

} // namespace
} // namespace zelvo::transport::test

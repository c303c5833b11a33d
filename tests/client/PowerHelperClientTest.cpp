/*
 * Tests PowerHelperClient against a scripted helper on a private system-type bus. Hold and release
 * replies map to exceptions: HelperRequestFailed carries the helper's own description,
 * HelperAccessDenied an access-denied error, and HelperUnreachable covers time-outs, a missing
 * helper or bus and any reply out of contract. The status call decodes a class name and a map of
 * typed fields into a record. Scripted answers set per test, or per case, let one request meet
 * each kind of reply.
 */
#include "PowerHelperClient.h"

#include "PrivateBus.h"
#include "ScriptedHelper.h"

#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each test gets its own system-type bus with the scripted helper on it.
class APowerHelperClient : public ::testing::Test {
protected:
    testbus::PrivateBus bus;
    // Optional, so a test can remove the helper (reset) or replace it with one built differently
    // (emplace).
    std::optional<ScriptedHelper> helper{std::in_place, bus.address()};
};

// what() of the exception E thrown by call, or a failure when another (or none) is thrown.
template <typename E>
std::string messageOf(const std::function<void()>& call) {
    // Another exception type propagates out of the test body and gtest fails the test; a call that
    // throws nothing adds a failure and returns an empty string, so the caller's check fails too.
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    ADD_FAILURE() << "expected exception not thrown";
    return {};
}

TEST_F(APowerHelperClient, SendsEachRequestAndReturnsOnSuccess) {
    PowerHelperClient client;
    client.hold(42);
    client.release();
    // The helper records each call as its method name followed by its argument.
    EXPECT_THAT(helper->calls(), ElementsAre("HoldLidSleepDisabled 42", "Release"));
}

TEST_F(APowerHelperClient, ThrowsTheHelpersDescriptionWhenARequestFails) {
    helper->scriptHold({failure("pmset failed: timed out")});
    helper->scriptRelease({failure("Helper state file: state exceeds 16 KB")});
    PowerHelperClient client;
    EXPECT_EQ(messageOf<HelperRequestFailed>([&] { client.hold(60); }), "pmset failed: timed out");
    EXPECT_EQ(messageOf<HelperRequestFailed>([&] { client.release(); }),
              "Helper state file: state exceeds 16 KB");
}

// A scripted answer is the success flag, the descriptions, a bus error name to answer with
// instead, and a delay; each row below breaks the contract one way. Each case scripts the hold
// anew and uses a fresh client.
TEST_F(APowerHelperClient, RefusesARequestReplyOutOfContract) {
    const struct {
        const char* name;
        RequestAnswer answer;
    } cases[] = {
        {"success with a description", {true, std::vector<std::string>{"text"}, {}, {}}},
        {"two descriptions", {false, std::vector<std::string>{"a", "b"}, {}, {}}},
        {"an unknown method", {true, {}, "org.freedesktop.DBus.Error.UnknownMethod", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper->scriptHold({c.answer});
        PowerHelperClient client;
        EXPECT_THAT(messageOf<HelperUnreachable>([&] { client.hold(60); }),
                    HasSubstr("out of contract"));
    }
}

// sdbus-c++ reads past the end of a reply without throwing; a reply without the error array must
// not pass for a success, nor a status reply without its fields for a record.
TEST_F(APowerHelperClient, RefusesAReplyWithTooFewArguments) {
    // A helper built with these two arguments, whose replies lack the arguments the client needs,
    // as the comment above describes.
    helper.emplace(bus.address(), "b", "s");
    helper->scriptRelease({{true, std::nullopt, {}, {}}});
    PowerHelperClient client;
    EXPECT_THAT(messageOf<HelperUnreachable>([&] { client.release(); }),
                HasSubstr("out of contract"));
    EXPECT_THAT(messageOf<HelperUnreachable>([&] { static_cast<void>(client.status()); }),
                HasSubstr("out of contract"));
}

TEST_F(APowerHelperClient, ReportsAFailureWithoutDescriptionAsAFailure) {
    // A failure with an empty description list is still the helper's failure, given a fixed text.
    helper->scriptRelease({{false, std::vector<std::string>{}, {}, {}}});
    PowerHelperClient client;
    EXPECT_THAT(messageOf<HelperRequestFailed>([&] { client.release(); }),
                HasSubstr("without a description"));
}

TEST_F(APowerHelperClient, SaysPlainlyWhenAccessIsDenied) {
    helper->scriptHold({{true, {}, "org.freedesktop.DBus.Error.AccessDenied", {}}});
    PowerHelperClient client;
    EXPECT_THAT(messageOf<HelperAccessDenied>([&] { client.hold(60); }),
                HasSubstr("access denied"));
}

TEST_F(APowerHelperClient, GivesUpWhenTheHelperDoesNotAnswerInTime) {
    // The helper answers after 60 s, the client waits 200 ms, so the test ends long before the
    // answer.
    helper->scriptHold({{true, {}, {}, 60s}});
    PowerHelperClient client(200ms);
    EXPECT_THAT(messageOf<HelperUnreachable>([&] { client.hold(60); }),
                HasSubstr("did not answer in time"));
}

// The bus numbers unique names in the order connections arrive (":1.N").
unsigned long connectionNumber(const sdbus::IConnection& connection) {
    // Takes the digits after the first dot: ":1.7" gives 7.
    const auto name = connection.getUniqueName();
    return std::stoul(name.substr(name.find('.') + 1));
}

// The helper counts a hold as its connection's: a renewal refused as busy, or answered too late,
// must not cost the client its connection, or its hold would pass for a gone client's.
TEST_F(APowerHelperClient, KeepsItsConnectionAfterARefusalOrALateAnswer) {
    // The first hold is refused as LimitsExceeded, the second answered after 600 ms against a 300
    // ms time-out, and the third succeeds.
    helper->scriptHold({{true, {}, "org.freedesktop.DBus.Error.LimitsExceeded", {}},
                        {true, std::vector<std::string>{}, {}, 600ms},
                        RequestAnswer{}});
    PowerHelperClient client(300ms);
    // Each probe opens a new connection, so its number marks how many connections arrived
    // meanwhile.
    const auto before = connectionNumber(*sdbus::createSystemBusConnection());
    EXPECT_THROW(client.hold(60), HelperUnreachable);
    EXPECT_THROW(client.hold(60), HelperUnreachable);
    // Waits until the helper has seen the second hold, so the third cannot be counted in its
    // place.
    ASSERT_TRUE(helper->waitForCalls("HoldLidSleepDisabled 60", 2));
    client.hold(60);
    const auto after = connectionNumber(*sdbus::createSystemBusConnection());
    // The client's one connection, then the second probe.
    EXPECT_EQ(after, before + 2);
}

TEST_F(APowerHelperClient, IsUnreachableWithoutHelperOrBus) {
    // With no helper on the bus the call fails as not running; after the bus itself is killed a
    // new client cannot connect at all.
    helper.reset();
    PowerHelperClient client;
    EXPECT_THAT(messageOf<HelperUnreachable>([&] { client.hold(60); }), HasSubstr("not running"));

    bus.killBus();
    PowerHelperClient noBus;
    EXPECT_THAT(messageOf<HelperUnreachable>([&] { noBus.release(); }),
                HasSubstr("cannot connect to the system bus"));
}

// A failed call leaves the client usable: the same client reaches the helper that arrives later.
TEST_F(APowerHelperClient, ReachesAHelperThatAppearsAfterAFailedCall) {
    helper.reset();
    PowerHelperClient client;
    EXPECT_THROW(client.hold(60), HelperUnreachable);
    helper.emplace(bus.address());
    client.hold(60);
    // The new helper records only its own calls, so the failed hold, which reached no helper, is
    // absent.
    EXPECT_THAT(helper->calls(), ElementsAre("HoldLidSleepDisabled 60"));
}

std::map<std::string, sdbus::Variant>
fields(std::vector<std::pair<std::string, sdbus::Variant>> list) {
    // Builds the field map from pairs, so rows can list fields in any order.
    return {list.begin(), list.end()};
}

// Only helperVersion is required; missing fields decode as false, 0, 0 and no error message, an
// empty error message stays distinct from an absent one, and an unknown key holding a string is
// ignored.
TEST_F(APowerHelperClient, DecodesTheStatusRecord) {
    using V = sdbus::Variant;
    const struct {
        const char* name;
        std::map<std::string, sdbus::Variant> fields;
        std::string version;
        bool held;
        std::int64_t sleepDisabled;
        std::int64_t remaining;
        std::optional<std::string> errorMessage;
    } cases[] = {
        {"all fields",
         fields({{"helperVersion", V(std::string("1.1.0"))},
                 {"heldByHelper", V(true)},
                 {"systemSleepDisabled", V(std::int64_t{-1})},
                 {"leaseSecondsRemaining", V(std::int64_t{42})},
                 {"errorMessage", V(std::string("pmset failed: timed out"))}}),
         "1.1.0", true, -1, 42, "pmset failed: timed out"},
        {"only the version", fields({{"helperVersion", V(std::string("1.1.0"))}}), "1.1.0", false,
         0, 0, std::nullopt},
        {"an empty error message is not an absent one",
         fields({{"helperVersion", V(std::string(""))}, {"errorMessage", V(std::string(""))}}), "",
         false, 0, 0, ""},
        {"an unknown string key is ignored",
         fields({{"helperVersion", V(std::string("2"))}, {"future", V(std::string("x"))}}), "2",
         false, 0, 0, std::nullopt},
    };
    PowerHelperClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper->scriptStatus({"ZelvoPowerHelperStatus", c.fields});
        const auto status = client.status();
        EXPECT_EQ(status.helperVersion(), c.version);
        EXPECT_EQ(status.heldByHelper(), c.held);
        EXPECT_EQ(status.systemSleepDisabled(), c.sleepDisabled);
        EXPECT_EQ(status.leaseSecondsRemaining(), c.remaining);
        EXPECT_EQ(status.errorMessage(), c.errorMessage);
    }
}

TEST_F(APowerHelperClient, RefusesAStatusReplyOutOfContract) {
    using V = sdbus::Variant;
    const auto version = std::pair<std::string, V>{"helperVersion", V(std::string("1.1.0"))};
    const struct {
        const char* name;
        StatusAnswer answer;
    } cases[] = {
        {"another class", {"NSString", fields({version})}},
        {"a class name with a suffix", {"ZelvoPowerHelperStatusX", fields({version})}},
        {"no helperVersion", {"ZelvoPowerHelperStatus", fields({{"heldByHelper", V(true)}})}},
        {"a boolean helperVersion",
         {"ZelvoPowerHelperStatus", fields({{"helperVersion", V(true)}})}},
        {"a string heldByHelper",
         {"ZelvoPowerHelperStatus", fields({version, {"heldByHelper", V(std::string("yes"))}})}},
        {"a 32-bit systemSleepDisabled",
         {"ZelvoPowerHelperStatus",
          fields({version, {"systemSleepDisabled", V(std::int32_t{1})}})}},
        {"an integer errorMessage",
         {"ZelvoPowerHelperStatus", fields({version, {"errorMessage", V(std::int64_t{1})}})}},
        {"a value of a type outside the archive",
         {"ZelvoPowerHelperStatus", fields({version, {"future", V(1.5)}})}},
    };
    // One client serves every case, and each scriptStatus replaces the helper's reply before the
    // call.
    PowerHelperClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The class name must match exactly, helperVersion must be present and a string, each
        // known field must have its exact type (systemSleepDisabled a 64-bit integer), and an
        // unknown key may hold a string but not a double.
        helper->scriptStatus(c.answer);
        EXPECT_THAT(messageOf<HelperUnreachable>([&] { static_cast<void>(client.status()); }),
                    HasSubstr("out of contract"));
    }
}

} // namespace
} // namespace zelvo::test

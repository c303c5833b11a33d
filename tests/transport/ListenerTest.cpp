/*
 * Tests the Listener on a private system bus. It offers each new peer connection to its delegate
 * and serves that peer's calls through the object the delegate exported. The tests check its
 * replies in the contract's wire shapes and that each call is answered exactly once, however the
 * object answers. Client is one bus peer: it has its own connection and a proxy to the helper's
 * object, and makes blocking calls with a 20 s timeout. Other tests cover refused connections, bad
 * arguments, peers leaving, loss of the bus, failures in resume and close-on-exec descriptors.
 * Table-driven tests call start again for each case.
 */
#include "Listener.h"

#include "PowerHelperConstants.h"
#include "PrivateBus.h"
#include "TransportTestSupport.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace zelvo::transport::test {
namespace {

namespace constants = PowerHelperConstants;
using testbus::PrivateBus;

const std::string serviceName(constants::machServiceName);
const std::string objectPath(constants::objectPath);
const std::string interfaceName(constants::interfaceName);

// The result of hold and release: a success flag and a list of error texts. This is the (bas)
// shape busctl prints below as "bas true 0".
struct BasicReply {
    bool success;
    std::vector<std::string> error;
    bool operator==(const BasicReply&) const = default;
};

// A client of its own on the bus, driven synchronously from the test thread.
class Client {
public:
    // Each Client opens a connection of its own, so each is a distinct peer with its own unique
    // name.
    Client()
        : connection_(sdbus::createSystemBusConnection()),
          proxy_(sdbus::createProxy(*connection_, serviceName, objectPath)) {}

    [[nodiscard]] std::string uniqueName() const { return connection_->getUniqueName(); }
    [[nodiscard]] sdbus::IProxy& proxy() { return *proxy_; }
    [[nodiscard]] sdbus::IConnection& connection() { return *connection_; }

    // storeResultsTo blocks until the reply arrives and throws sdbus::Error on an error reply or
    // on time-out.
    BasicReply hold(std::int64_t leaseSeconds) {
        BasicReply reply{};
        proxy_->callMethod("HoldLidSleepDisabled")
            .onInterface(interfaceName)
            .withTimeout(20s)
            .withArguments(leaseSeconds)
            .storeResultsTo(reply.success, reply.error);
        return reply;
    }
    BasicReply release() {
        BasicReply reply{};
        proxy_->callMethod("Release")
            .onInterface(interfaceName)
            .withTimeout(20s)
            .storeResultsTo(reply.success, reply.error);
        return reply;
    }
    // The class name is checked here so every caller of status checks it.
    std::map<std::string, sdbus::Variant> status() {
        std::string className;
        std::map<std::string, sdbus::Variant> fields;
        proxy_->callMethod("Status")
            .onInterface(interfaceName)
            .withTimeout(20s)
            .storeResultsTo(className, fields);
        EXPECT_EQ(className, "ZelvoPowerHelperStatus");
        return fields;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// The D-Bus error name a call ends with, or "" when it succeeds.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const sdbus::Error& error) {
        return error.getName();
    }
    return "";
}

class AListener : public ListenerOnPrivateBus {};

// Offers follow the order of first calls, while calls from both peers go into one log in arrival
// order. Each peer must get an object of its own.
TEST_F(AListener, OffersEachPeerOnceAndServesItThroughTheObjectItsDelegateExported) {
    start();
    Client first;
    Client second;

    EXPECT_EQ(first.hold(30), (BasicReply{true, {}}));
    EXPECT_EQ(second.release(), (BasicReply{true, {}}));
    EXPECT_EQ(first.release(), (BasicReply{true, {}}));
    second.status();

    EXPECT_EQ(delegate->offers(),
              (std::vector<std::string>{first.uniqueName(), second.uniqueName()}));
    EXPECT_EQ(delegate->calls(),
              (std::vector<std::string>{"hold 30", "release", "release", "status"}));
    EXPECT_NE(delegate->objectFor(first.uniqueName()), delegate->objectFor(second.uniqueName()));
}

// The reply shapes as an independent client (busctl) sees them on the wire.
TEST_F(AListener, RepliesInTheContractsWireShapes) {
    struct Case {
        const char* name;
        ScriptedObject::Script object;
        std::vector<std::string> call;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"hold succeeds", {}, {"HoldLidSleepDisabled", "x", "5"}, "bas true 0"},
        {"hold fails",
         {.error = "pmset failed"},
         {"HoldLidSleepDisabled", "x", "0"},
         "bas false 1 \"pmset failed\""},
        {"release succeeds", {}, {"Release"}, "bas true 0"},
        {"release fails with an empty text", {.error = ""}, {"Release"}, "bas false 1 \"\""},
        {"status without error",
         {.status = HelperStatus("1.1.0", true, 1, 42, std::nullopt)},
         {"Status"},
         "sa{sv} \"ZelvoPowerHelperStatus\" 4 \"helperVersion\" s \"1.1.0\" \"heldByHelper\" b "
         "true \"systemSleepDisabled\" x 1 \"leaseSecondsRemaining\" x 42"},
        {"status with error",
         {.status = HelperStatus("", false, -1, 0, "cannot read")},
         {"Status"},
         "sa{sv} \"ZelvoPowerHelperStatus\" 5 \"helperVersion\" s \"\" \"heldByHelper\" b false "
         "\"systemSleepDisabled\" x -1 \"leaseSecondsRemaining\" x 0 \"errorMessage\" s "
         "\"cannot read\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({.object = c.object});
        // With --address, busctl talks to the private bus directly, as a client independent of
        // sdbus-c++.
        std::vector<std::string> command = {"busctl",   "--address=" + bus->address(),
                                            "call",     serviceName,
                                            objectPath, interfaceName};
        command.insert(command.end(), c.call.begin(), c.call.end());
        const auto result = testbus::runCommand(command);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.printed + "\n");
    }
}

TEST_F(AListener, SendsTextThatIsNotUtf8WithReplacementCharacters) {
    // "\xff" and "\xfe" are invalid bytes and "\xc3" is a lead byte with nothing after it; D-Bus
    // strings must be valid UTF-8.
    start({.object = {.error = std::string("bad \xff byte"),
                      .status = HelperStatus("1.\xc3", false, -1, 0, "\xfe")}});
    Client client;

    // Each bad byte or cut-off sequence becomes one U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(client.hold(1), (BasicReply{false, {"bad \xEF\xBF\xBD byte"}}));
    auto fields = client.status();
    EXPECT_EQ(fields.at("helperVersion").get<std::string>(), "1.\xEF\xBF\xBD");
    EXPECT_EQ(fields.at("errorMessage").get<std::string>(), "\xEF\xBF\xBD");
}

TEST_F(AListener, DeliversAReplyMadeLaterOnAnotherThreadWithoutWaitingForMoreTraffic) {
    // Answering::later makes the object reply 300 ms afterwards from another thread.
    start({.object = {.answering = Answering::later, .delay = 300ms}});
    Client client;

    // Nothing else arrives on the bus while the reply waits to be sent: a reply that sat unsent
    // until the next incoming message would run into the client's 20 s time-out.
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.hold(7), (BasicReply{true, {}}));
        // 10 s is half the client's 20 s time-out, so a reply that waited for the next incoming
        // message would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

// A reply far larger than the socket buffer cannot be written at once; what is left must still
// go out while nothing else happens on the bus, whichever thread made the reply.
TEST_F(AListener, DeliversAReplyLargerThanTheSocketBufferMadeOnAnyThread) {
    // sd-bus asks for an 8 MiB send buffer, and the bus drains it while a write goes on.
    const std::string text(24 << 20, 'x');
    for (const auto answering : {Answering::later, Answering::immediately}) {
        SCOPED_TRACE(static_cast<int>(answering));
        start({.object = {.answering = answering,
                          .delay = 50ms,
                          .status = HelperStatus("1.1.0", false, 0, 0, text)}});
        Client client;
        EXPECT_EQ(client.status().at("errorMessage").get<std::string>(), text);
        // The count drops to zero only once the last part of the reply has been written.
        EXPECT_TRUE(eventually([&] { return listener->pendingReplyCount() == 0; }));
    }
}

TEST_F(AListener, AnswersManyConcurrentCallsEachWithItsOwnReply) {
    start({.object = {.answering = Answering::later, .delay = 2ms}});
    // 8 peers × 60 calls make 480 calls in flight against replies made on other threads.
    constexpr int peers = 8;
    constexpr int callsPerPeer = 60;

    std::atomic<int> matched{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < peers; ++p) {
        threads.emplace_back([&, p] {
            try {
                Client client;
                int answered = 0;
                for (int i = 0; i < callsPerPeer; ++i) {
                    // Every tag is negative and unique, e.g. p = 2, i = 5 gives -2006, and the +1
                    // keeps the first one at -1 instead of 0. A reply counts as right only if it
                    // is a failure whose text is its own tag, so a reply crossed to another call
                    // counts as failed.
                    const std::int64_t tag = -(p * 1000 + i + 1);
                    client.proxy()
                        .callMethodAsync("HoldLidSleepDisabled")
                        .onInterface(interfaceName)
                        .withTimeout(30s)
                        .withArguments(tag)
                        .uponReplyInvoke([&, tag](const sdbus::Error* error, bool success,
                                                  std::vector<std::string> text) {
                            ++answered;
                            const bool right = error == nullptr && !success &&
                                               text == std::vector{std::to_string(tag)};
                            ++(right ? matched : failed);
                        });
                }
                // This client's own loop, on this thread only.
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                // No event loop runs for this connection, so the thread drains whatever is ready
                // and then polls its descriptor for at most 100 ms. This repeats until all replies
                // are in or 30 s pass.
                while (answered < callsPerPeer && std::chrono::steady_clock::now() < deadline) {
                    while (client.connection().processPendingRequest()) {
                    }
                    if (answered == callsPerPeer) {
                        break;
                    }
                    const auto data = client.connection().getEventLoopPollData();
                    pollfd fd{data.fd, data.events, 0};
                    ::poll(&fd, 1, 100);
                }
            } catch (const std::exception&) {
                // A thread that throws counts as one failure, which keeps the later total from
                // matching.
                ++failed;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(matched, peers * callsPerPeer);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(eventually([&] { return listener->pendingReplyCount() == 0; }));
    // All clients are gone after the join, so the listener must forget every peer.
    EXPECT_TRUE(eventually([&] { return listener->peerCount() == 0; }));
}

TEST_F(AListener, AnswersEveryCallExactlyOnceWhateverTheObjectDoes) {
    struct Case {
        Answering answering;
        std::string error;
    };
    // A call the object never answers, or answers by throwing, still gets a Failed error; with
    // twice, only the first answer is delivered.
    const std::vector<Case> cases = {
        {Answering::immediately, ""},
        {Answering::never, "org.freedesktop.DBus.Error.Failed"},
        {Answering::throwing, "org.freedesktop.DBus.Error.Failed"},
        {Answering::twice, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answering));
        start({.object = {.answering = c.answering}});
        Client client;

        BasicReply first{};
        EXPECT_EQ(errorOf([&] { first = client.hold(3); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(first, (BasicReply{true, {}}));
        }
        EXPECT_EQ(errorOf([&] { client.release(); }), c.error);
        // A second answer would reach the client as a reply to nothing; Ping shows the
        // connection is in step and the listener still serves.
        EXPECT_EQ(errorOf([&] {
                      client.proxy().callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
                  }),
                  "");
        // No reply may be left pending, whatever the object did.
        EXPECT_TRUE(eventually([&] { return listener->pendingReplyCount() == 0; }));
    }
}

TEST_F(AListener, RefusesEveryCallOfAConnectionItsDelegateDidNotAccept) {
    struct Case {
        const char* name;
        ScriptedDelegate::Script script;
        bool dropDelegate;
        std::string error;
        std::size_t offers;
    };
    // A delegate that refuses or throws leads to AccessDenied on every call. A connection that is
    // not resumed gets Failed, and one whose object exports no interface gets UnknownMethod.
    const std::vector<Case> cases = {
        {"refused", {.accept = false}, false, "org.freedesktop.DBus.Error.AccessDenied", 1},
        {"delegate throws",
         {.throwing = true},
         false,
         "org.freedesktop.DBus.Error.AccessDenied",
         1},
        {"delegate gone", {}, true, "org.freedesktop.DBus.Error.AccessDenied", 0},
        {"not resumed", {.resume = false}, false, "org.freedesktop.DBus.Error.Failed", 1},
        {"no exported interface",
         {.exportInterface = false},
         false,
         "org.freedesktop.DBus.Error.UnknownMethod",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.script);
        if (c.dropDelegate) {
            // The fixture's delegate is released and replaced by a fresh one made after start,
            // whose empty record shows that nothing reached it.
            delegate.reset();
            delegate = std::make_shared<ScriptedDelegate>(ScriptedDelegate::Script{}, later);
        }
        Client client;

        EXPECT_EQ(errorOf([&] { client.hold(5); }), c.error);
        EXPECT_EQ(errorOf([&] { client.status(); }), c.error);
        EXPECT_EQ(delegate->offers().size(), c.offers);
        EXPECT_TRUE(delegate->calls().empty());
    }
}

TEST_F(AListener, AnswersWrongArgumentTypesWithAnErrorAndGoesOnServing) {
    start();
    Client client;
    // The cases are the wrong argument type twice, a missing argument, an extra argument,
    // arguments to the methods that take none, and an unknown method.
    const std::vector<std::function<void()>> badCalls = {
        [&] {
            client.proxy()
                .callMethod("HoldLidSleepDisabled")
                .onInterface(interfaceName)
                .withArguments(std::string("60"));
        },
        [&] {
            client.proxy()
                .callMethod("HoldLidSleepDisabled")
                .onInterface(interfaceName)
                .withArguments(std::int32_t{60});
        },
        [&] { client.proxy().callMethod("HoldLidSleepDisabled").onInterface(interfaceName); },
        [&] {
            client.proxy()
                .callMethod("HoldLidSleepDisabled")
                .onInterface(interfaceName)
                .withArguments(std::int64_t{60}, std::int64_t{60});
        },
        [&] {
            client.proxy().callMethod("Release").onInterface(interfaceName).withArguments(true);
        },
        [&] {
            client.proxy()
                .callMethod("Status")
                .onInterface(interfaceName)
                .withArguments(std::map<std::string, sdbus::Variant>{});
        },
        [&] { client.proxy().callMethod("Sleep").onInterface(interfaceName); },
    };
    for (std::size_t i = 0; i < badCalls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(errorOf(badCalls[i]), "");
        // A good call after each bad one shows the connection still serves.
        EXPECT_EQ(client.hold(9), (BasicReply{true, {}}));
    }
    // Only the nine-second holds reached the delegate, one per case; no bad call got through.
    EXPECT_EQ(delegate->calls(), std::vector<std::string>(badCalls.size(), "hold 9"));
}

TEST_F(AListener, DropsThePeersThatLeaveTheBus) {
    start();
    std::weak_ptr<ScriptedObject> exported;
    {
        Client client;
        client.status();
        exported = delegate->objectFor(client.uniqueName());
        ASSERT_FALSE(exported.expired());
        EXPECT_EQ(listener->peerCount(), 1u);
    }
    // The weak pointer expires only when the listener drops its hold on the peer's exported object
    // after the client's connection closes.
    EXPECT_TRUE(eventually([&] { return exported.expired(); }));

    // Refused peers are forgotten too, and the records stay flat however many peers come and go.
    for (int i = 0; i < 40; ++i) {
        Client client;
        client.release();
        errorOf([&] { client.proxy().callMethod("Sleep").onInterface(interfaceName); });
    }
    EXPECT_TRUE(eventually([&] { return listener->peerCount() == 0; }));
    EXPECT_EQ(listener->pendingReplyCount(), 0u);
}

TEST_F(AListener, NamesTheSenderOfEachRequestAndEndsItsConnectionAfterItsLastRequest) {
    start();
    Client staying;
    std::string leaving;
    {
        Client client;
        leaving = client.uniqueName();
        client.hold(30);
        staying.hold(20);
        client.release();
    }
    // Waiting for four entries puts the leaving peer's "ended" in the log before the staying
    // peer's release.
    EXPECT_TRUE(eventually([&] { return delegate->timeline().size() == 4; }));
    staying.release();
    EXPECT_EQ(delegate->timeline(),
              (std::vector<std::string>{leaving + " hold 30", staying.uniqueName() + " hold 20",
                                        leaving + " release", leaving + " ended",
                                        staying.uniqueName() + " release"}));
    // Outside a request the test thread has no current connection.
    EXPECT_EQ(Connection::current(), nullptr);
}

// Standard error, redirected to a file while it lives.
class CapturedStandardError {
public:
    CapturedStandardError()
        : path_(std::filesystem::temp_directory_path() / "zelvo-stderr.XXXXXX") {
        std::string pattern = path_.string();
        // mkstemp fills in the XXXXXX and opens the file, so path_ is reset to the name it made.
        const int fd = ::mkstemp(pattern.data());
        path_ = pattern;
        // The original stderr is saved before dup2 redirects descriptor 2 into the file; the
        // destructor puts it back and deletes the file.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::filesystem::remove(path_);
    }
    [[nodiscard]] std::string text() const {
        std::ifstream file(path_);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST_F(AListener, WritesOneLineAndStopsServingWhenTheBusGoesAway) {
    // Answering::kept holds the reply until answerKept, so the hold call is still open when the
    // bus dies.
    start({.object = {.answering = Answering::kept}});
    auto client = std::make_unique<Client>();
    const std::string peer = client->uniqueName();
    // The call blocks on its own thread until the bus is gone and the call fails.
    std::thread waiting([&] { errorOf([&] { client->hold(5); }); });
    ASSERT_TRUE(eventually([&] { return delegate->calls().size() == 1; }));
    auto exported = delegate->objectFor(peer);

    const std::string prefix = "ZelvoPowerHelper: Bus connection lost: ";
    {
        CapturedStandardError captured;
        bus->killBus();
        EXPECT_TRUE(eventually([&] { return captured.text().find('\n') != std::string::npos; }));
        waiting.join();
        // A reply made after the loss goes nowhere and harms nothing.
        exported->answerKept();
        const auto text = captured.text();
        // The single line written must begin with the prefix.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
    EXPECT_TRUE(eventually([&] { return listener->peerCount() == 0; }));
    EXPECT_EQ(listener->pendingReplyCount(), 0u);
    client.reset();
    listener.reset();
}

TEST(AListenerResume, ThrowsWhenTheBusCannotBeReachedOrTheNameIsTaken) {
    {
        PrivateBus bus;
        Listener owner(serviceName);
        owner.resume();
        Listener second(serviceName);
        try {
            // The first listener already owns the name, so resume must throw with this exact
            // message.
            second.resume();
            ADD_FAILURE() << "a second listener owned the name";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         ("The name " + serviceName + " is owned by another connection").c_str());
        }
    }
    // The caller's bus address is saved so it can be restored after the unreachable case.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelvo-bus.socket", 1);
    Listener unreachable(serviceName);
    EXPECT_THROW(unreachable.resume(), std::runtime_error);
    if (previous != nullptr) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous, 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Each entry's name is a descriptor number; the list includes the one the directory
        // iterator holds open.
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

TEST_F(AListener, OpensOnlyCloseOnExecDescriptors) {
    const auto before = openDescriptors();
    start();
    Client client;
    client.status();

    for (const int fd : openDescriptors()) {
        const int flags = ::fcntl(fd, F_GETFD);
        // Only descriptors opened since the first snapshot are checked; a failing fcntl skips
        // those closed since, such as the iterator's own.
        if (before.count(fd) == 0 && flags >= 0) {
            EXPECT_TRUE(flags & FD_CLOEXEC)
                << "descriptor " << fd << " -> "
                << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
        }
    }
}

} // namespace
} // namespace zelvo::transport::test

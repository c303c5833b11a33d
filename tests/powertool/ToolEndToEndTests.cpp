#include "Eventually.h"
#include "InhibitorLock.h"
#include "LogindWorld.h"
#include "PrivateBus.h"
#include "ToolProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelvo::powertool {
namespace {

using logindworld::Inhibitor;
using logindworld::LogindWorld;
using logindworld::LogindWorldOptions;
using testbus::CommandResult;
using testbus::eventually;
using testing::ParentRun;
using testing::ToolParent;
using testing::toolPath;

const std::string readsZero = "SleepDisabled 0\n";
const std::string readsOne = "SleepDisabled 1\n";
const std::vector<std::string> set1 = {"-a", "disablesleep", "1"};
const std::vector<std::string> set0 = {"-a", "disablesleep", "0"};
const std::vector<std::string> get = {"-g"};

// Runs as uid 0 with no capability at all and no new privileges, in a user namespace that maps root
// to root: what the shipped unit leaves the daemon and so the tool.
const std::vector<std::string> sandboxed = {"unshare",         "--user",
                                            "--map-user=0",    "--map-group=0",
                                            "setpriv",         "--bounding-set=-all",
                                            "--inh-caps=-all", "--no-new-privs"};
const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs `command` as a child of this process: the process that ran the tool. The tool returns only
// once both of its output pipes are closed, so a holder that kept either shows as a time-out.
CommandResult run(const std::vector<std::string>& command) {
    return testbus::runCommand(command, 10.0);
}

// The folder of the holders' names for this process's runs of the tool, and the name of the
// holder started for `owner` in it.
std::filesystem::path runtimeDirectory() {
    const char* folder = std::getenv("RUNTIME_DIRECTORY");
    return folder != nullptr ? folder : "";
}

std::filesystem::path controlSocketOf(pid_t owner) {
    return runtimeDirectory() / ("pmset-" + std::to_string(owner));
}

sockaddr_un addressOf(const std::string& path, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

// Whether a holder listens under the name of `owner`: a name left by a killed holder does not
// count, nobody answers on it.
bool holderListens(pid_t owner) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t length = 0;
    const sockaddr_un address = addressOf(controlSocketOf(owner).string(), length);
    const bool listens =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN;
    ::close(fd);
    return listens;
}

std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return {};
}

void expectSucceeds(const CommandResult& outcome, const std::string& out = "") {
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, out);
    EXPECT_EQ(outcome.standardError, "");
}

void expectFails(const CommandResult& outcome, const std::string& message) {
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "zelvo-pmset: " + message + "\n");
}

class TheTool : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Ends the holder of this process, if a test left one, while its logind is still there.
    void TearDown() override {
        if (world) {
            (void)tool(set0);
        }
        world.reset();
        ::unsetenv("RUNTIME_DIRECTORY");
        if (!parent_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(parent_, ignored);
        }
    }

    // A world with `options`, and a folder for the holders' names of this test's runs inside a
    // folder that everybody may enter, as /run is.
    void start(LogindWorldOptions options) {
        if (const auto reason = LogindWorld::unavailableReason(options)) {
            GTEST_SKIP() << *reason;
        }
        std::string name = (std::filesystem::temp_directory_path() / "zelvo-pmset-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        parent_ = name;
        std::filesystem::permissions(parent_, std::filesystem::perms(0755));
        ::setenv("RUNTIME_DIRECTORY", (parent_ / "zelvo-power").c_str(), 1);
        world.emplace(std::move(options));
    }

    // The tool as a child of this process: this process is the one that ran it.
    CommandResult tool(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& prefix = {}) {
        return run(prefix + std::vector<std::string>{toolPath} + arguments);
    }

    // The daemon's release: reads the setting, lowers it unless it reads 0, and must then read 0.
    void releaseAsTheDaemonDoes() {
        if (tool(get).standardOutput != readsZero) {
            expectSucceeds(tool(set0));
        }
        expectSucceeds(tool(get), readsZero);
    }

    std::vector<Inhibitor> ourRows() const {
        std::vector<Inhibitor> rows = world->listInhibitors();
        std::erase_if(rows, [](const Inhibitor& row) { return row.who != OurLock::who; });
        return rows;
    }

    std::optional<LogindWorld> world;

private:
    std::filesystem::path parent_;
};

// --- Against the real logind ---

TEST_F(TheTool, TakesKeepsAndDropsTheLockAsLogindListsIt) {
    expectSucceeds(tool(get), readsZero);

    expectSucceeds(tool(set1));
    const auto rows = ourRows();
    ASSERT_EQ(rows.size(), 1u);
    const Inhibitor& lock = rows[0];
    EXPECT_TRUE(lock.what == "handle-lid-switch:sleep" || lock.what == "sleep:handle-lid-switch")
        << lock.what;
    EXPECT_EQ(lock.why, OurLock::why);
    EXPECT_EQ(lock.mode, "block");
    EXPECT_EQ(lock.uid, 0u);
    EXPECT_NE(lock.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(statusField(static_cast<pid_t>(lock.pid), "Name"), "zelvo-pmset");
    expectSucceeds(tool(get), readsOne);

    expectSucceeds(tool(set1));
    EXPECT_EQ(ourRows(), rows) << "a second set finds the holder";
    expectSucceeds(tool(get), readsOne);

    expectSucceeds(tool(set0));
    EXPECT_TRUE(ourRows().empty()) << "released means no longer listed";
    expectSucceeds(tool(get), readsZero);
    EXPECT_FALSE(holderListens(::getpid())) << "the name is free once the release returns";
    expectSucceeds(tool(set0));

    expectSucceeds(tool(set1)); // at once: the released holder may still be ending
    expectSucceeds(tool(get), readsOne);
    expectSucceeds(tool(set0));
}

TEST_F(TheTool, HoldsAgainAtOnceAfterARelease) {
    // A released holder may still be on its way out when the next hold starts: the name must be
    // free by the time the release returns, or the hold finds a holder without a lock.
    for (int pair = 0; pair < 50; ++pair) {
        expectSucceeds(tool(set1));
        expectSucceeds(tool(set0));
        ASSERT_FALSE(holderListens(::getpid())) << "after release " << pair;
    }
}

TEST_F(TheTool, LeavesTheHolderNothingOfTheToolsButItsOwnDescriptors) {
    expectSucceeds(tool(set1)); // returns only once both of the tool's pipes are closed
    const auto rows = ourRows();
    ASSERT_EQ(rows.size(), 1u);
    const auto holder = static_cast<pid_t>(rows[0].pid);
    const std::filesystem::path proc = "/proc/" + std::to_string(holder);

    std::ifstream stat(proc / "stat");
    std::string pid, name, state, parent, group, session;
    stat >> pid >> name >> state >> parent >> group >> session;
    EXPECT_EQ(session, std::to_string(holder)) << "a session of its own";
    EXPECT_EQ(group, std::to_string(holder));

    std::vector<std::string> own;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string target = std::filesystem::read_symlink(entry.path()).string();
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << fd;
        } else {
            own.push_back(target.substr(0, target.find_first_of("[0123456789")));
        }
    }
    std::sort(own.begin(), own.end());
    // The lock, the control socket, its bus connection, the pidfd of this process and the
    // signalfd for SIGTERM.
    EXPECT_EQ(own, (std::vector<std::string>{"/run/systemd/inhibit/",
                                             "anon_inode:", "anon_inode:", "socket:", "socket:"}));
}

TEST_F(TheTool, KeepsTheLockAcrossARestartOfLogind) {
    expectSucceeds(tool(set1));
    world->restartLogin1();
    expectSucceeds(tool(get), readsOne);
    expectSucceeds(tool(set0));
    expectSucceeds(tool(get), readsZero);
}

TEST_F(TheTool, ReportsALogindThatCannotBeAsked) {
    world->stopLogin1();
    const std::string absent = "The name org.freedesktop.login1 was not provided by any .service "
                               "files";
    expectFails(tool(get), "cannot list logind's inhibitor locks: " + absent);
    expectFails(tool(set1), "cannot take logind's inhibitor lock: " + absent);
    EXPECT_FALSE(holderListens(::getpid())) << "no holder stays behind";
    expectSucceeds(tool(set0)); // nothing held: already 0
}

TEST_F(TheTool, EndsTheLockWhenTheProcessThatRanItEndsOrTheHolderIsEnded) {
    struct Case {
        const char* name;
        bool killParent;
        int signal;
    };
    const Case cases[] = {
        {"the parent killed", true, SIGKILL},
        {"the holder killed", false, SIGKILL},
        {"the holder terminated", false, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolParent parent(toolPath);
        ASSERT_EQ(parent.run("-a disablesleep 1").status, 0);
        const auto rows = ourRows();
        ASSERT_EQ(rows.size(), 1u);
        const pid_t owner = parent.pid();
        if (c.killParent) {
            parent.kill();
        } else {
            ::kill(static_cast<pid_t>(rows[0].pid), c.signal);
        }
        EXPECT_TRUE(eventually([&] { return ourRows().empty(); }));
        EXPECT_TRUE(eventually([&] { return !holderListens(owner); }));
        if (!c.killParent) {
            const ParentRun reread = parent.run("-g");
            EXPECT_EQ(reread.out, readsZero);
            EXPECT_EQ(parent.run("-a disablesleep 1").status, 0) << "a new holder can start";
            EXPECT_EQ(parent.run("-g").out, readsOne);
            EXPECT_EQ(parent.run("-a disablesleep 0").status, 0);
        }
    }
}

TEST_F(TheTool, IsGrantedTheLockUnderTheUnitsSandbox) {
    expectSucceeds(tool(set1, sandboxed));
    const auto rows = ourRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uid, 0u);
    const auto holder = static_cast<pid_t>(rows[0].pid);
    EXPECT_EQ(statusField(holder, "CapEff"), "0000000000000000");
    EXPECT_EQ(statusField(holder, "CapBnd"), "0000000000000000");
    EXPECT_EQ(statusField(holder, "NoNewPrivs"), "1");
    expectSucceeds(tool(get, sandboxed), readsOne);
    expectSucceeds(tool(set0, sandboxed));
    EXPECT_TRUE(ourRows().empty());
}

TEST_F(TheTool, NeverSeesOrReleasesTheLockOfAnotherParent) {
    ToolParent first(toolPath);
    ToolParent second(toolPath);
    ASSERT_EQ(first.run("-a disablesleep 1").status, 0);
    expectSucceeds(tool(get), readsZero);
    EXPECT_EQ(second.run("-g").out, readsZero);
    ASSERT_EQ(second.run("-a disablesleep 1").status, 0);
    const auto both = ourRows();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].pid, both[1].pid);

    const ParentRun released = second.run("-a disablesleep 0");
    EXPECT_EQ(released.status, 0) << released.out;
    EXPECT_EQ(second.run("-g").out, readsZero);
    EXPECT_EQ(first.run("-g").out, readsOne);
    EXPECT_EQ(ourRows().size(), 1u);
    expectSucceeds(tool(set0)); // nothing of this process's: changes nothing
    EXPECT_EQ(first.run("-g").out, readsOne);
    EXPECT_EQ(first.run("-a disablesleep 0").status, 0);
    EXPECT_TRUE(ourRows().empty());
}

TEST_F(TheTool, LetsNobodyButRootReachTheHolder) {
    expectSucceeds(tool(set1));
    expectFails(tool(set0, asNobody), "cannot connect to the control socket " +
                                          controlSocketOf(::getpid()).string() +
                                          ": Permission denied");
    EXPECT_EQ(ourRows().size(), 1u);
    expectSucceeds(tool(get), readsOne);
}

// Another user tries what jammed the old abstract name, on every name it can guess: it binds the
// name first, then floods it with connections that it keeps. It reaches nothing of the holder's,
// and the tool goes on holding and reading.
TEST_F(TheTool, CannotBeJammedByAnotherUser) {
    const std::string path = controlSocketOf(::getpid()).string();
    const std::string abstractName = "zelvo-pmset/" + std::to_string(::getpid());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            _exit(1);
        }
        const int early = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un abstract{};
        abstract.sun_family = AF_UNIX;
        std::memcpy(abstract.sun_path + 1, abstractName.data(), abstractName.size());
        const auto abstractLength =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
        (void)::bind(early, reinterpret_cast<sockaddr*>(&abstract), abstractLength);
        (void)::listen(early, 16);
        socklen_t length = 0;
        const sockaddr_un address = addressOf(path, length);
        const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const char reached =
            ::bind(bound, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 'y' : 'n';
        (void)::write(report[1], &reached, 1);
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                    ::close(fd);
                }
            }
            ::usleep(1000);
        }
    }
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{squatter};
    ::close(report[1]);
    char reached = 0;
    ASSERT_EQ(::read(report[0], &reached, 1), 1);
    ::close(report[0]);

    const auto held = tool(set1);
    std::vector<std::string> reads;
    for (int i = 0; i < 20; ++i) {
        reads.push_back(tool(get).standardOutput);
    }
    const auto released = tool(set0);

    EXPECT_EQ(reached, 'n') << "the path of the name is out of its reach";
    expectSucceeds(held);
    EXPECT_EQ(reads, std::vector<std::string>(20, readsOne));
    expectSucceeds(released);
    EXPECT_TRUE(ourRows().empty());
}

// A backlog that is full for a moment (a burst of root's own connections) is waited out.
TEST_F(TheTool, WaitsOutAFullBacklog) {
    expectSucceeds(tool(set1)); // makes the folder
    expectSucceeds(tool(set0));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = addressOf(controlSocketOf(::getpid()).string(), length);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u) << "the backlog is full";
    // Makes room while the tool is trying: a tool that gives up at once has failed by then.
    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (std::size_t i = 0; i <= queued.size(); ++i) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                ::close(accepted);
            }
        }
    });
    const auto outcome = tool(get);
    drain.join();
    for (const int fd : queued) {
        ::close(fd);
    }
    ::close(listener);
    expectSucceeds(outcome, readsZero); // whoever listened there holds no lock of ours
}

TEST_F(TheTool, KeepsItsNamesInAFolderOnlyRootMayEnter) {
    const std::filesystem::path folder = runtimeDirectory();
    const mode_t umask = ::umask(0);
    expectSucceeds(tool(set1));
    ::umask(umask);
    struct stat made {};
    ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u) << "whatever the umask";
    EXPECT_EQ(made.st_uid, 0u);
    expectSucceeds(tool(set0));

    const std::filesystem::path elsewhere = folder.parent_path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0700));
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"open to others",
         [&] { std::filesystem::permissions(folder, std::filesystem::perms(0755)); }},
        {"another user's", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }},
        {"a link to a good folder",
         [&] {
             std::filesystem::remove(folder);
             std::filesystem::create_directory_symlink(elsewhere, folder);
         }},
        {"a file",
         [&] {
             std::filesystem::remove(folder);
             std::ofstream(folder.string()) << "";
         }},
    };
    const std::string refused = "the control socket's folder " + folder.string() +
                                " is not a folder of root's with mode 0700";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0700));
        c.make();
        expectFails(tool(set1), refused);
        expectFails(tool(get), refused);
        EXPECT_TRUE(ourRows().empty());
    }
    std::filesystem::remove_all(folder);
}

bool ended(pid_t pid) {
    return ::kill(pid, 0) != 0;
}

// logind restarted without its record of the whole lock (removed, or narrowed to one part): the
// holder reads logind's listing as logind comes back and, finding less than it took, ends. The
// setting then reads 0 and the next raise takes the whole lock afresh. A restart that keeps the
// records keeps the holder (KeepsTheLockAcrossARestartOfLogind).
TEST_F(TheTool, EndsAHolderWhoseLockLogindLostInWholeOrInPart) {
    struct Case {
        const char* name;
        std::function<void(LogindWorld&)> lose;
    };
    const Case cases[] = {
        {"the whole lock", [](LogindWorld& w) { w.restartLogin1ForgettingLocks(); }},
        {"the sleep part", [](LogindWorld& w) { w.restartLogin1KeepingOnly("handle-lid-switch"); }},
        {"the lid part", [](LogindWorld& w) { w.restartLogin1KeepingOnly("sleep"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSucceeds(tool(set1));
        const auto before = ourRows();
        ASSERT_EQ(before.size(), 1u);
        c.lose(*world);
        EXPECT_TRUE(eventually([&] { return ourRows().empty(); }));
        EXPECT_TRUE(eventually([&] { return ended(static_cast<pid_t>(before[0].pid)); }));
        EXPECT_FALSE(holderListens(::getpid()));
        expectSucceeds(tool(get), readsZero);

        expectSucceeds(tool(set1));
        const auto after = ourRows();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after[0].pid, before[0].pid) << "a fresh holder";
        expectSucceeds(tool(get), readsOne);
        expectSucceeds(tool(set0));
    }
}

// What is left of a lock whose other part logind lost still keeps the lid from suspending the
// machine: the daemon's release, run at once, must leave nothing of ours listed and no holder.
TEST_F(TheTool, LeavesNothingHeldAfterTheDaemonsReleaseOfAPartialLock) {
    expectSucceeds(tool(set1));
    const auto holder = static_cast<pid_t>(ourRows().at(0).pid);
    world->restartLogin1KeepingOnly("handle-lid-switch");
    releaseAsTheDaemonDoes();
    EXPECT_TRUE(eventually([&] { return ourRows().empty(); })) << "the lid is free again";
    EXPECT_TRUE(eventually([&] { return ended(holder); }));
    EXPECT_FALSE(holderListens(::getpid()));
}

// How often UPower's stand-in was asked for its display device (it logs every call it receives).
int batteryReads(const LogindWorld& world) {
    std::ifstream log(world.directory() / "upower.log");
    int reads = 0;
    for (std::string line; std::getline(log, line);) {
        reads += line.find("Properties.GetAll on /org/freedesktop/UPower/devices/DisplayDevice") !=
                         std::string::npos
                     ? 1
                     : 0;
    }
    return reads;
}

std::string criticalText(const std::string& percent, const std::string& level) {
    return "the battery is critical: UPower reports " + percent + "% at warning level " + level +
           ", not charging; sleep stays allowed for the system's low-battery action";
}

constexpr std::uint32_t charging = 1, discharging = 2;
constexpr std::uint32_t none = 1, low = 3, critical = 4, action = 5;

// No UPower at the raise, and then one that starts with the battery already critical: it
// announces no change, so the holder reads it as it takes its name.
TEST_F(TheTool, GivesTheLockUpWhenUPowerStartsWithTheBatteryAlreadyCritical) {
    expectSucceeds(tool(set1)); // no UPower: no guard, no failure
    world->startUPower(discharging, critical, 3.0);
    EXPECT_TRUE(eventually([&] { return ourRows().empty(); })) << "given up at once";
    EXPECT_FALSE(holderListens(::getpid()));
    expectSucceeds(tool(get), readsZero);
    expectFails(tool(set1), criticalText("3", "critical"));
    EXPECT_TRUE(ourRows().empty());
}

// --- With a battery (UPower's stand-in) beside the real logind ---

class TheToolOnABattery : public TheTool {
protected:
    void SetUp() override { start({.upower = true}); }
};

TEST_F(TheToolOnABattery, GivesTheLockUpAndRefusesItWhileTheBatteryIsCritical) {
    expectSucceeds(tool(set1));
    world->setBattery(discharging, critical, 3.0);
    EXPECT_TRUE(eventually([&] { return ourRows().empty(); })) << "given up at once";
    expectSucceeds(tool(get), readsZero);
    EXPECT_FALSE(holderListens(::getpid()));
    expectFails(tool(set1), criticalText("3", "critical"));
    EXPECT_TRUE(ourRows().empty());

    world->setBattery(charging, critical, 4.0); // plugged in: the action will not come
    expectSucceeds(tool(set1));
    world->setBattery(discharging, action, 2.0); // unplugged again, at the action itself
    EXPECT_TRUE(eventually([&] { return ourRows().empty(); }));
    expectFails(tool(set1), criticalText("2", "action"));

    world->setBattery(discharging, low, 9.0); // below critical again
    expectSucceeds(tool(set1));
    world->setBattery(discharging, none, 60.0); // changes that do not matter keep it
    world->setBattery(charging, none, 61.0);
    expectSucceeds(tool(get), readsOne);
    expectSucceeds(tool(set0));
}

// A UPower that leaves the bus stops the guard and nothing else; one that comes back is read as
// it takes its name, whatever changes it announces (none, at a restart).
TEST_F(TheToolOnABattery, HoldsOnWithoutUPowerAndReadsItAgainWhenItRestarts) {
    expectSucceeds(tool(set1));
    const auto held = ourRows();
    const int reads = batteryReads(*world);
    world->stopUPower();
    world->startUPower(charging, critical, 4.0); // critical, but plugged in: the lock stays
    // The holder has read the newcomer, so it has also handled the leaving before it.
    EXPECT_TRUE(eventually([&] { return batteryReads(*world) > reads; }));
    EXPECT_EQ(ourRows(), held) << "the guard stopped, nothing failed";
    expectSucceeds(tool(get), readsOne);

    world->stopUPower();
    world->startUPower(discharging, action, 2.0); // restarted, unplugged, at the action level
    EXPECT_TRUE(eventually([&] { return ourRows().empty(); })) << "given up at once";
    expectFails(tool(set1), criticalText("2", "action"));
}

// For the tests without a world: this process's, and so the tool's, system bus is `address`.
class ABusAddress {
public:
    explicit ABusAddress(const char* address) { ::setenv(variable, address, 1); }
    ~ABusAddress() { ::unsetenv(variable); }

private:
    static constexpr const char* variable = "DBUS_SYSTEM_BUS_ADDRESS";
};

TEST(TheToolsArguments, AnythingButTheThreeInvocationsIsAUsageError) {
    const std::vector<std::string> cases[] = {
        {}, {"-g", "-g"}, {"-a", "disablesleep"}, {"-a", "disablesleep", "2"}, {"--help"}};
    for (const auto& arguments : cases) {
        const CommandResult outcome = run(std::vector<std::string>{toolPath} + arguments);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, "usage: zelvo-pmset -g | -a disablesleep 0|1\n");
    }
}

TEST(TheToolWithoutABus, FailsToReadOrSetAndHasNothingToClear) {
    const ABusAddress nowhere("unix:path=/nonexistent/bus.socket");
    for (const auto& arguments : {get, set1}) {
        const CommandResult outcome = run(std::vector<std::string>{toolPath} + arguments);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError,
                  "zelvo-pmset: cannot connect to the system bus: No such file or directory\n");
    }
    EXPECT_EQ(run(std::vector<std::string>{toolPath} + set0).exitStatus, 0);
}

// --- Against login1's stand-in, for listings and answers the real one cannot be made to give ---

class TheToolOnAStandIn : public TheTool {
protected:
    void SetUp() override { start({.standIn = "exact"}); }

    // Listings that are not the whole lock as taken: rows that are not our holder's, and our
    // holder's rows changed so that they hold only a part of it.
    static constexpr const char* notTheWholeLock[] = {
        "wrong-who", "wrong-uid", "dead-pid", "someone-else", "delay", "lid-only", "sleep-only"};
};

TEST_F(TheToolOnAStandIn, ReadsOneWhileAnyPartOfOurHoldersLockIsListed) {
    struct Case {
        const char* scenario;
        bool holdsAPart;
    };
    const Case cases[] = {{"wrong-who", false},    {"wrong-uid", false}, {"dead-pid", false},
                          {"someone-else", false}, {"delay", true},      {"lid-only", true},
                          {"sleep-only", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        world->setStandInScenario("exact");
        expectSucceeds(tool(set1));
        world->setStandInScenario(c.scenario);
        expectSucceeds(tool(get), c.holdsAPart ? readsOne : readsZero);
        if (c.holdsAPart) {
            // Whatever is listed of our holder's still holds something: the release ends it.
            releaseAsTheDaemonDoes();
            EXPECT_TRUE(world->listInhibitors().empty());
            EXPECT_FALSE(holderListens(::getpid()));
        }
        expectSucceeds(tool(set0));
    }
}

TEST_F(TheToolOnAStandIn, RaisesOnlyToTheWholeLock) {
    world->setStandInScenario("exact");
    expectSucceeds(tool(set1));
    for (const char* scenario : notTheWholeLock) {
        SCOPED_TRACE(scenario);
        world->setStandInScenario(scenario);
        expectFails(tool(set1), "logind does not list the lock as taken");
    }
}

TEST_F(TheToolOnAStandIn, KeepsNoLockThatDoesNotReadBackAsOurs) {
    for (const char* scenario : notTheWholeLock) {
        SCOPED_TRACE(scenario);
        world->setStandInScenario(scenario);
        expectFails(tool(set1), "logind does not list the lock as taken");
        EXPECT_TRUE(eventually([&] { return world->listInhibitors().empty(); }));
        EXPECT_TRUE(eventually([&] { return !holderListens(::getpid()); }));
        expectSucceeds(tool(get), readsZero);
    }
}

TEST_F(TheToolOnAStandIn, PrintsLogindsRefusal) {
    world->setStandInScenario("refuse");
    expectFails(tool(set1), "cannot take logind's inhibitor lock: Permission denied");
    EXPECT_FALSE(holderListens(::getpid()));
    expectSucceeds(tool(get), readsZero);
}

TEST_F(TheToolOnAStandIn, FailsAReleaseThatLogindStillLists) {
    world->setStandInScenario("linger");
    expectSucceeds(tool(set1));
    expectFails(tool(set0), "logind still lists the lock after its release");
    EXPECT_FALSE(holderListens(::getpid())) << "the holder itself has ended";
}

// How often login1's stand-in was asked for a property (it logs every call it receives).
int propertyReads(const LogindWorld& world) {
    std::ifstream log(world.directory() / "login1.log");
    int reads = 0;
    for (std::string line; std::getline(log, line);) {
        reads += line.find("org.freedesktop.DBus.Properties.Get on") != std::string::npos ? 1 : 0;
    }
    return reads;
}

TEST_F(TheToolOnAStandIn, LocksTheSessionsOncePerClosingOfTheLidUnlessDocked) {
    const auto locks = [&] {
        const auto calls = world->login1Calls();
        return std::count(calls.begin(), calls.end(), "LockSessions");
    };
    world->setLid(true, false);
    expectSucceeds(tool(set1)); // with the lid already shut: no closing while held yet
    world->setLid(false, false);
    world->setLid(true, false);
    EXPECT_TRUE(eventually([&] { return locks() == 1; }));

    world->setLid(false, true); // docked: an external display, the lid open
    const int reads = propertyReads(*world);
    world->setLid(true, true);
    EXPECT_TRUE(eventually([&] { return propertyReads(*world) > reads; })) << "Docked was read";
    world->setLid(true, false); // undocked with the lid shut: not a closing
    world->setLid(false, false);
    world->setLid(true, false);
    EXPECT_TRUE(eventually([&] { return locks() == 2; }));
    expectSucceeds(tool(get), readsOne); // the lock stays: only the sessions are locked

    expectSucceeds(tool(set0));
    world->setLid(false, false);
    world->setLid(true, false);
    EXPECT_EQ(locks(), 2) << "nothing held, nothing locked";
}

// On a distribution whose logind does not announce LidClosed (before systemd 256), UPower's
// LidIsClosed tells of the lid; one closing reported by both locks once.
class TheToolOnALaptopWithUPower : public TheTool {
protected:
    void SetUp() override { start({.standIn = "exact", .upower = true}); }
};

TEST_F(TheToolOnALaptopWithUPower, LocksTheSessionsWhenUPowerReportsTheLidClosed) {
    const auto locks = [&] {
        const auto calls = world->login1Calls();
        return std::count(calls.begin(), calls.end(), "LockSessions");
    };
    expectSucceeds(tool(set1));
    world->setUPowerLid(true);
    EXPECT_TRUE(eventually([&] { return locks() == 1; }));
    world->setLid(true, false); // the same closing, from logind
    world->setUPowerLid(false);
    world->setLid(false, false);
    world->setLid(true, false);
    EXPECT_TRUE(eventually([&] { return locks() == 2; }));
    expectSucceeds(tool(set0));
    EXPECT_EQ(locks(), 2);
}

// Like logind 257, where a block lock refuses root too: the sleep part is taken in block-weak, so
// that a privileged power manager's emergency action still gets through; the lid part stays block.
class TheToolOnANewerLogind : public TheTool {
protected:
    void SetUp() override { start({.standIn = "v257"}); }
};

TEST_F(TheToolOnANewerLogind, LetsRootsSuspendThroughAndStillHoldsTheLid) {
    expectSucceeds(tool(set1));
    auto rows = ourRows();
    std::sort(rows.begin(), rows.end(),
              [](const Inhibitor& a, const Inhibitor& b) { return a.what < b.what; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].what, "handle-lid-switch");
    EXPECT_EQ(rows[0].mode, "block");
    EXPECT_EQ(rows[1].what, "sleep");
    EXPECT_EQ(rows[1].mode, "block-weak");
    EXPECT_EQ(rows[0].pid, rows[1].pid);
    expectSucceeds(tool(get), readsOne);
    EXPECT_EQ(world->suspendAs("root"), "");

    // One part no longer listed as it was taken: the lid part still holds, so the setting still
    // reads 1 and the daemon's release ends it.
    world->setStandInScenario("lid-only");
    expectSucceeds(tool(get), readsOne);
    releaseAsTheDaemonDoes();
    EXPECT_TRUE(ourRows().empty());
}

} // namespace
} // namespace zelvo::powertool

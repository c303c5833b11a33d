// What may end the daemon's start and what may not: another user's lock on a folder it can reach,
// and a termination signal that comes while the start is still under way.

#include "ChildProcess.h"
#include "DaemonHarness.h"
#include "PowerHelperClient.h"
#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::daemontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* notHeldDocument = R"({"heldByHelper":false})";
constexpr const char* farFutureDocument =
    R"({"heldByHelper":true,"leaseUntil":"9999-12-31T23:59:59Z"})";
constexpr uid_t nobody = 65534;

// True while some other open of the directory holds a lock on it.
bool lockedElsewhere(const fs::path& directory) {
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// `nobody` holding flock(1) on a directory, until destroyed.
class AnotherUsersLock {
public:
    explicit AnotherUsersLock(const fs::path& directory) {
        SpawnFileActions actions;
        actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        SpawnAttributes attributes;
        attributes.defaultSignals();
        attributes.ownProcessGroup();
        pid_ = spawnProcess(
            testbus::killedWithParent({"setpriv", "--reuid=" + std::to_string(nobody),
                                       "--regid=" + std::to_string(nobody), "--clear-groups", "--",
                                       "flock", "--nonblock", directory.string(), "sleep", "600"}),
            true, &actions, &attributes);
    }
    ~AnotherUsersLock() {
        ::kill(-pid_, SIGKILL);
        (void)testbus::reap(pid_);
    }
    AnotherUsersLock(const AnotherUsersLock&) = delete;
    AnotherUsersLock& operator=(const AnotherUsersLock&) = delete;

private:
    pid_t pid_ = -1;
};

struct FolderLayout {
    const char* name;
    bool folderAboveMade;                    // the state directory's parent exists, mode 0755
    std::optional<fs::perms> stateDirectory; // the state directory exists with this mode
};

// A user who may lock what lies above the state directory (in production /var/lib, mode 0755)
// must not decide whether the daemon starts, whether the state directory is there yet or not; and
// one found open to others comes out root's alone, so that from then on nobody else can open it
// to lock it.
class AnotherUsersLockTest : public DaemonTest,
                             public ::testing::WithParamInterface<FolderLayout> {};

TEST_P(AnotherUsersLockTest, DoesNotStopTheStartAndLeavesTheStateDirectoryRootsAlone) {
    const fs::path folderAbove = stateDirectory.parent_path();
    fs::path locked = folderAbove.parent_path(); // reachable by every user
    if (GetParam().folderAboveMade) {
        fs::create_directory(folderAbove);
        fs::permissions(folderAbove, fs::perms(0755));
        locked = folderAbove;
    }
    if (GetParam().stateDirectory) {
        fs::create_directories(stateDirectory);
        fs::permissions(stateDirectory, *GetParam().stateDirectory);
    }
    const AnotherUsersLock lock(locked);
    ASSERT_TRUE(eventually([&] { return lockedElsewhere(locked); }));

    startBus();
    startDaemon();
    struct stat made {};
    ASSERT_EQ(::lstat(stateDirectory.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(made.st_uid, 0u);
    PowerHelperClient helper;
    helper.hold(30);
    helper.release();
    EXPECT_EQ(stateBytes(), notHeldDocument);
    signalDaemon(SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_EQ(daemonErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AnotherUsersLockTest,
    ::testing::Values(FolderLayout{"NothingMadeYet", false, std::nullopt},
                      FolderLayout{"OnlyTheFolderAboveMade", true, std::nullopt},
                      FolderLayout{"StateDirectoryOpenToOthers", true, fs::perms(0755)}),
    [](const auto& info) { return std::string(info.param.name); });

struct PendingSignalStart {
    const char* name;
    bool nameTaken;                     // another connection owns the bus name: the start fails
    std::optional<std::string> control; // the pmset stand-in's directives
    int status;
    std::string errors;
    int settingAfter;
    bool heldAfter;
};

const std::string nameTakenLine = "ZelvoPowerHelper startup failed: The name com.zelvo.Zelvo.power "
                                  "is owned by another connection\n";

// A SIGTERM already pending when the daemon starts (sent to it while it still blocked the signal),
// with a live hold adopted from the state file: the signal is taken once the start has succeeded;
// a failed start ends with status 1 and its one line (and a failed putting back its own), whatever
// the signal would have done.
class PendingSignalTest : public DaemonTest,
                          public ::testing::WithParamInterface<PendingSignalStart> {};

TEST_P(PendingSignalTest, IsTakenOnlyOnceTheStartHasSucceeded) {
    const PendingSignalStart& c = GetParam();
    writeState(farFutureDocument);
    pmset.setSleepDisabled(1);
    if (c.control) {
        pmset.setControl(*c.control);
    }
    startBus();
    std::unique_ptr<sdbus::IConnection> otherOwner;
    if (c.nameTaken) {
        otherOwner = sdbus::createSystemBusConnection("com.zelvo.Zelvo.power");
    }
    launchPrefix = {"env", "--block-signal=TERM", "sh", "-c", R"(kill -TERM $$ && exec "$0" "$@")"};
    startDaemon(std::nullopt, /*waitForName=*/false);
    EXPECT_EQ(waitForExit(), c.status);
    EXPECT_EQ(daemonErrors(), c.errors);
    EXPECT_EQ(pmset.sleepDisabled(), c.settingAfter);
    if (c.heldAfter) {
        EXPECT_EQ(stateBytes(), farFutureDocument);
    } else {
        EXPECT_EQ(stateBytes(), notHeldDocument);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PendingSignalTest,
    ::testing::Values(
        PendingSignalStart{"Succeeding", false, std::nullopt, 0, "", 0, false},
        PendingSignalStart{"FailingOnTheBus", true, std::nullopt, 1, nameTakenLine, 0, false},
        PendingSignalStart{"FailingOnTheBusWithTheRestoreFailing", true, "get exit 1 device busy\n",
                           1,
                           nameTakenLine + "ZelvoPowerHelper: Termination restore failed: pmset "
                                           "failed: exit 1: device busy\n",
                           1, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvo::daemontest

// What may end the daemon's start and what may not: another user's lock on a folder it can reach.

#include "ChildProcess.h"
#include "DaemonHarness.h"
#include "PowerHelperClient.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::daemontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* notHeldDocument = R"({"heldByHelper":false})";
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
        testbus::SpawnSetup setup;
        setup.cleanSignals(/*ownProcessGroup=*/true);
        setup.open(1, "/dev/null", O_WRONLY);
        pid_ = setup.spawn(testbus::killedWithParent(
            {"setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
             "--clear-groups", "--", "flock", "--nonblock", directory.string(), "sleep", "600"}));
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

// Where the state directory is not there yet, or is open to others, a user who may lock what lies
// above it (in production /var/lib, mode 0755) or the directory itself must not decide whether the
// daemon starts.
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

} // namespace
} // namespace zelvo::daemontest

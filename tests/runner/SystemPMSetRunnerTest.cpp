#include "SystemPMSetRunner.h"

#include "Eventually.h"
#include "PMSet.h"
#include "PmsetStandin.h"
#include "PowerHelperError.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zelvo {
namespace {

using pmsetstandin::Folder;
using testbus::eventually;
using Clock = std::chrono::steady_clock;

// "returns:" + the text, or "fails:" + the payload of a commandFailed error.
std::string outcomeOf(SystemPMSetRunner& runner, const PMSetCommand& command) {
    // Only PowerHelperError is caught: a std::system_error from a failed launch passes through to
    // the caller. An error of another kind still yields its payload, after recording a test
    // failure.
    try {
        return "returns:" + runner.run(command);
    } catch (const PowerHelperError& error) {
        EXPECT_EQ(error.kind(), PowerHelperError::Case::commandFailed);
        return "fails:" + error.payload();
    }
}

// Names starting with '.' are dropped, which removes "." and "..". A path that cannot be opened
// gives an empty list, because the loop never runs with a null handle.
std::vector<std::string> directoryEntries(const char* path) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), ::closedir);
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// The state letter and parent pid of a process, from /proc/PID/stat ("" if there is none).
std::pair<char, long> stateAndParent(const std::string& pid) {
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // from the last ')'. For "123 (sh) S 45 ..." close is 7, the state is stat[9] = 'S', and stol
    // reads 45 from index 11, stopping at the next space.
    const std::string stat = pmsetstandin::readFileText("/proc/" + pid + "/stat");
    const std::size_t close = stat.rfind(')');
    // Text with no ')', or too short to hold both state and parent, gives {0, 0}, which
    // endedOrZombie reads as ended.
    if (close == std::string::npos || close + 4 > stat.size()) {
        return {0, 0};
    }
    return {stat[close + 2], std::stol(stat.substr(close + 4))};
}

// This process's children, zombies included.
std::vector<std::string> children() {
    std::vector<std::string> found;
    for (const std::string& name : directoryEntries("/proc")) {
        // Only all-digit names in /proc are processes. A process that vanished before its stat was
        // read yields parent 0 and is skipped.
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            stateAndParent(name).second == ::getpid()) {
            found.push_back(name);
        }
    }
    return found;
}

bool endedOrZombie(const std::string& pid) {
    const char state = stateAndParent(pid).first;
    // State 0 means the stat could not be read, so a process already gone counts as ended.
    return state == 0 || state == 'Z';
}

std::size_t openDescriptors() {
    // Listing /proc/self/fd opens a descriptor of its own, which appears in the listing, so one is
    // subtracted.
    return directoryEntries("/proc/self/fd").size() - 1;
}

// The signal state the daemon runs with: termination signals ignored and blocked.
class DaemonLikeSignals {
public:
    // Each earlier action and the earlier mask are kept so the destructor can put them back.
    // SIGTERM, SIGINT and SIGHUP end up both ignored and blocked, SIGPIPE and SIGUSR1 only
    // ignored, and SIGQUIT and SIGUSR2 only blocked. The mask applies to the calling thread and is
    // inherited by threads it starts later. A forked child inherits both the mask and the ignored
    // actions, so the runner has to reset them for its child.
    DaemonLikeSignals() {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1}) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(sig, &ignore, &saved_[sig]);
        }
        sigset_t block;
        sigemptyset(&block);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2}) {
            sigaddset(&block, sig);
        }
        pthread_sigmask(SIG_BLOCK, &block, &savedMask_);
    }
    ~DaemonLikeSignals() {
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        for (auto& [sig, action] : saved_) {
            sigaction(sig, &action, nullptr);
        }
    }

private:
    std::map<int, struct sigaction> saved_;
    sigset_t savedMask_;
};

class ASystemPMSetRunner : public testing::Test {
protected:
    // Declared before runner, so the folder and its executable exist when the runner is built.
    Folder folder;
    SystemPMSetRunner runner{folder.executable()};
};

TEST_F(ASystemPMSetRunner, StartsTheProgramWithTheCommandsArguments) {
    runner.run(PMSetCommand::setSleepDisabled(true));
    EXPECT_EQ(PMSetParser::sleepDisabled(runner.run(PMSetCommand::read())), 1);
    runner.run(PMSetCommand::setSleepDisabled(false));
    EXPECT_EQ(PMSetParser::sleepDisabled(runner.run(PMSetCommand::read())), 0);

    std::vector<std::vector<std::string>> arguments;
    for (const pmsetstandin::Call& call : folder.calls()) {
        EXPECT_EQ(call.program, folder.executable());
        arguments.push_back(call.arguments);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"-a", "disablesleep", "1"}, {"-g"}, {"-a", "disablesleep", "0"}, {"-g"}};
    EXPECT_EQ(arguments, expected);
}

struct OutcomeCase {
    const char* name;
    std::string control;
    std::string expected;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD

// Directives are separated by real newlines, while the \\n and \\x escapes stay as backslash text
// in the control string. The expectations set the rules: stdout and stderr arrive merged in write
// order, and successful output comes back untrimmed. Failure text is trimmed of Unicode white
// space at both ends and prefixed "exit N: ", death by a signal reports the signal number as N,
// and malformed UTF-8 becomes U+FFFD. For example, "  Bad thing\n" with exit 1 becomes "fails:exit
// 1: Bad thing".
const OutcomeCase outcomeCases[] = {
    {"WritesOnlyToStandardError", "all write 2 only on stderr\\n\nall exit 0",
     "returns:only on stderr\n"},
    {"InterleavesBothStreams",
     "all write 1 out 1\\n\nall write 2 err 1\\n\nall write 1 out 2\\n\nall write 2 err 2\\n\n"
     "all exit 0",
     "returns:out 1\nerr 1\nout 2\nerr 2\n"},
    {"PrintsNothing", "all exit 0", "returns:"},
    {"PrintsPaddedLinesAndSucceeds", "all exit 0 \\x20 SleepDisabled 1\\n\\n",
     "returns:  SleepDisabled 1\n\n"},
    {"FailsWithPaddedText", "all exit 1 \\x20\\x20Bad thing\\n", "fails:exit 1: Bad thing"},
    {"FailsSilently", "all exit 2", "fails:exit 2: "},
    // Ideographic space, tab, VT, FF, NEL, NBSP before; line separator and U+200B (not a space)
    // inside; paragraph separator, CR LF after.
    {"FailsWithUnicodeSpacesAroundItsText",
     "all exit 3 \xE3\x80\x80\t\v\f\xC2\x85\xC2\xA0"
     "a \xE2\x80\xA8 b\xE2\x80\x8B\xE2\x80\xA9\r\\n",
     "fails:exit 3: a \xE2\x80\xA8 b\xE2\x80\x8B"},
    {"PrintsInvalidUtf8", "all exit 0 a\\xFFb\\xE2\\x82c\\xF0\\x9F\\x98",
     "returns:a" + replacement + "b" + replacement + "c" + replacement},
    {"FailsWithInvalidUtf8", "all exit 1 \\xC0\\x80x\\xED\\xA0\\x80",
     "fails:exit 1: " + replacement + replacement + "x" + replacement + replacement + replacement},
    {"DiesBySignal", "all signal " + std::to_string(SIGUSR1),
     "fails:exit " + std::to_string(SIGUSR1) + ": "},
};

class ASystemPMSetRunnerWithAChildThat : public ASystemPMSetRunner,
                                         public testing::WithParamInterface<OutcomeCase> {};

TEST_P(ASystemPMSetRunnerWithAChildThat, ReturnsOrFailsWithWhatTheChildPrinted) {
    folder.setControl(GetParam().control);
    EXPECT_EQ(outcomeOf(runner, PMSetCommand::read()), GetParam().expected);
}

// gtest requires parameter names made only of letters, digits and underscores, which every case
// name is.
INSTANTIATE_TEST_SUITE_P(Cases, ASystemPMSetRunnerWithAChildThat, testing::ValuesIn(outcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The errno of a failed launch must reach the caller unchanged as the std::system_error code. That
// is ENOENT for a missing path and EACCES for a file without execute permission.
TEST_F(ASystemPMSetRunner, PassesOnTheLaunchErrorUnchanged) {
    const std::string notExecutable = (folder.path() / "plain-file").string();
    { std::ofstream(notExecutable) << "not a program\n"; }
    const std::pair<std::string, int> cases[] = {
        {(folder.path() / "missing").string(), ENOENT},
        {notExecutable, EACCES},
    };
    for (const auto& [path, error] : cases) {
        SystemPMSetRunner launcher(path);
        try {
            launcher.run(PMSetCommand::read());
            ADD_FAILURE() << path << " ran";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), error) << path;
        }
    }
    // children() counts zombies too, so this also shows that failed launches leave nothing to
    // reap.
    EXPECT_TRUE(children().empty());
}

struct TimeoutCase {
    const char* name;
    const char* control;
    bool leavesGrandchild;
    bool endsBeforeTheDeadline;
};

// All at once, each in its own folder, under the daemon's signal state: the time-out must end the
// child although the daemon itself ignores and blocks SIGTERM.
TEST(ASystemPMSetRunnerWithChildrenThatOverrun, TimesOutAndEndsTheChildAndItsDescendants) {
    const TimeoutCase cases[] = {
        {"hangs", "all hang", false, false},
        {"ignores SIGTERM", "all ignore-term", false, false},
        {"floods its output", "all flood", false, false},
        {"ends but leaves a grandchild holding its output", "all grandchild", true, false},
        {"leaves a grandchild flooding its output", "all grandchild-flood", true, true},
    };
    // Counted before any worker thread or child exists, as the baseline for the check at the end.
    const std::size_t descriptorsBefore = openDescriptors();
    // Set on this thread before std::async starts the workers, so every worker inherits the
    // blocked mask.
    DaemonLikeSignals signals;

    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<std::future<std::pair<std::string, double>>> results;
    for (const TimeoutCase& c : cases) {
        folders.push_back(std::make_unique<Folder>());
        folders.back()->setControl(c.control);
        // Each runner lives in its own thread with the path captured by value. The five runs
        // therefore overrun at the same time, and the test waits about one time-out rather than
        // five.
        results.push_back(std::async(std::launch::async, [path = folders.back()->executable()] {
            SystemPMSetRunner runner(path);
            const auto start = Clock::now();
            std::string outcome = outcomeOf(runner, PMSetCommand::read());
            return std::pair(outcome, std::chrono::duration<double>(Clock::now() - start).count());
        }));
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Results are taken in case order; get() blocks until that run has finished.
        const auto [outcome, seconds] = results[i].get();
        EXPECT_EQ(outcome, "fails:timed out") << cases[i].name;
        if (cases[i].endsBeforeTheDeadline) {
            EXPECT_LT(seconds, 4.5) << cases[i].name;
        } else {
            EXPECT_GT(seconds, 4.5) << cases[i].name;
            EXPECT_LT(seconds, 8.0) << cases[i].name;
        }
    }

    EXPECT_TRUE(eventually([] { return children().empty(); })) << children().size() << " left";
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (cases[i].leavesGrandchild) {
            std::string pid = folders[i]->file(pmsetstandin::grandchildPidFile);
            pid.erase(pid.find_last_not_of('\n') + 1);
            ASSERT_FALSE(pid.empty()) << cases[i].name;
            // The grandchild is not this process's child, so it cannot be reaped here; a zombie
            // waiting for its own parent counts as ended.
            EXPECT_TRUE(eventually([&] { return endedOrZombie(pid); })) << cases[i].name;
        }
    }
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorsBefore; }))
        << openDescriptors() << " open, " << descriptorsBefore << " before";
}

TEST_F(ASystemPMSetRunner, GivesTheChildOnlyThePipeAndDefaultSignalHandling) {
    DaemonLikeSignals signals;
    const int stray = ::open("/dev/null", O_RDONLY); // deliberately inheritable
    ASSERT_GE(stray, 0);
    folder.setControl("all record-fds\nall record-signals");
    runner.run(PMSetCommand::read());
    ::close(stray);

    // Each recorded line is a descriptor number, a space, and a description of what that
    // descriptor refers to.
    std::map<int, std::string> seen;
    std::istringstream fds(folder.file(pmsetstandin::fdsFile));
    for (std::string line; std::getline(fds, line);) {
        const std::size_t space = line.find(' ');
        seen[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    std::vector<int> numbers;
    for (const auto& entry : seen) {
        numbers.push_back(entry.first);
    }
    // Only stdout and stderr are expected, plus stdin when this process itself has one open. The
    // inheritable stray must not appear.
    std::vector<int> expected = {1, 2};
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1) {
        expected.insert(expected.begin(), 0);
    }
    EXPECT_EQ(numbers, expected);
    // Descriptor 1 must be a pipe and 2 the very same pipe, so one reader sees both streams in
    // write order.
    EXPECT_EQ(seen[1].rfind("pipe:", 0), 0u) << seen[1];
    EXPECT_EQ(seen[1], seen[2]);
    // Both lists must be empty even though the test runs under DaemonLikeSignals.
    EXPECT_EQ(folder.file(pmsetstandin::signalsFile), "blocked:\nignored:\n");
}

TEST_F(ASystemPMSetRunner, LeavesNoChildOrDescriptorBehindAfterManyRuns) {
    // Children left by earlier tests must be gone first, or they would be counted here.
    ASSERT_TRUE(eventually([] { return children().empty(); }));
    const std::size_t before = openDescriptors();
    // Set commands exit 3 with "refused", while reads succeed.
    folder.setControl("set exit 3 refused");
    SystemPMSetRunner missing((folder.path() / "missing").string());
    // Forty rounds of one success, one failure and one launch error. The missing program never
    // runs, so 80 calls are recorded.
    for (int i = 0; i < 40; ++i) {
        EXPECT_NO_THROW(runner.run(PMSetCommand::read()));
        EXPECT_EQ(outcomeOf(runner, PMSetCommand::setSleepDisabled(true)), "fails:exit 3: refused");
        EXPECT_THROW(missing.run(PMSetCommand::read()), std::system_error);
    }
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(folder.calls().size(), 80u);
}

} // namespace
} // namespace zelvo

/*
 * Runs the zelvo-power tool as a real child process against a ScriptedHelper on a private bus, and
 * checks its exit status, its output and the helper calls it made. The TheTool fixture builds the
 * child's environment so the system bus is the private bus, and sends standard output and error to
 * files in a temporary folder. finish() waits for the child and reads those files back. The tests
 * cover argument errors, help and version, status as text and JSON, and keep-awake with a command,
 * a watched pid, signals, renewals, failing system calls, a time limit and battery limits read
 * from UPowerStandIn.
 */
#include "Eventually.h"
#include "KeepAwakeRenewal.h"
#include "PowerHelperConstants.h"
#include "PrivateBus.h"
#include "ScriptedHelper.h"
#include "Spawn.h"
#include "TemporaryFolder.h"
#include "UPowerStandIn.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <unistd.h>

// The test process's own environment, which start copies into the tool's environment.
extern char** environ;

namespace zelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The call recorded for a hold with no seconds given, so 60 is the default length.
const std::string hold60 = "HoldLidSleepDisabled 60";

// A real child process with its output streams sent to files, in the given environment; killed
// and reaped if the test leaves it running.
class Process {
public:
    // Standard error goes to errFd instead of errPath when it is given (>= 0).
    Process(const Args& argv, const Args& environment, const std::string& outPath,
            const std::string& errPath, int errFd = -1)
        : child_(launch(argv, environment, outPath, errPath, errFd)) {}

    [[nodiscard]] pid_t pid() const noexcept { return child_.pid(); }
    void signal(int signalNumber) const { (void)child_.signal(signalNumber); }

    // The exit status, or 128 + the signal; a process still running after a generous bound is
    // killed and the test fails.
    int wait() {
        // The pidfd becomes readable when the child ends, and poll waits up to 20 seconds for
        // that.
        pollfd fd{child_.pidfd(), POLLIN, 0};
        // A timeout (0) and an error (-1) both count as not ended: the child is killed, so the
        // wait below cannot hang.
        if (::poll(&fd, 1, 20'000) != 1) {
            ADD_FAILURE() << "process " << child_.pid() << " did not end";
            signal(SIGKILL);
        }
        return shellExitStatus(child_.wait());
    }

private:
    static SpawnedChild launch(const Args& argv, const Args& environment,
                               const std::string& outPath, const std::string& errPath, int errFd) {
        SpawnFileActions actions;
        // Standard input is /dev/null, so the tool and its command cannot read the test's input.
        actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        // O_TRUNC overwrites files left by an earlier run in the same folder instead of appending
        // to them.
        actions.open(STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (errFd >= 0) {
            // The caller's descriptor is duplicated onto the child's standard error, and the
            // caller keeps its own copy.
            actions.dupTo(errFd, STDERR_FILENO);
        } else {
            actions.open(STDERR_FILENO, errPath, O_WRONLY | O_CREAT | O_TRUNC);
        }
        return SpawnedChild::launch(argv, true, &actions, nullptr, &environment);
    }

    SpawnedChild child_;
};

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The tool run against a scripted helper on a private bus standing in for the system bus.
class TheTool : public ::testing::Test {
protected:
    // The tool in this process's environment, with the private bus as the system bus and
    // extraEnvironment's entries in place of any of the same name.
    std::unique_ptr<Process> start(const Args& args, const Args& extraEnvironment = {},
                                   int errFd = -1) {
        Args argv{ZELVO_POWER_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        // The extra entries and the bus address go in first, so an inherited entry with the same
        // name, including the test's own DBUS_SYSTEM_BUS_ADDRESS, is skipped below.
        Args environment = extraEnvironment;
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
        // A name is everything before the first '=': "PATH=/bin" gives "PATH", and an entry with
        // no '=' is its own name.
        const auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const auto& mine) { return named(mine) == named(*entry); })) {
                environment.emplace_back(*entry);
            }
        }
        // Every process a test starts writes the same out and err files, so finish reads whatever
        // the last one started wrote.
        return std::make_unique<Process>(argv, environment, dir / "out", dir / "err", errFd);
    }

    ToolResult finish(Process& process) {
        const int status = process.wait();
        return {status, readFile(dir / "out"), readFile(dir / "err")};
    }

    ToolResult run(const Args& args) { return finish(*start(args)); }

    testbus::TemporaryFolder work{"zelvo-client", "/tmp"};
    const fs::path dir = work.path();
    testbus::PrivateBus bus{{.extraConfiguration = UPowerStandIn::busConfiguration()}};
    // Built at once on the bus. It is an optional so a test can reset it to make the helper
    // absent, or emplace a fresh one to clear its script and its record of calls.
    std::optional<ScriptedHelper> helper{std::in_place, bus.address()};
};

TEST_F(TheTool, ExitsWithAStatusThatSaysWhatHappened) {
    // Each case may script or remove the helper, and gives the exit status, a piece of standard
    // error and the exact list of helper calls. The statuses seen are: 0 for success, 1 when the
    // helper reports a failure, 2 for arguments the tool rejects, and 3 when the bus denies access
    // or no helper is there.
    const struct {
        const char* name;
        Args args;
        std::function<void(std::optional<ScriptedHelper>&)> script;
        int status;
        std::string err;
        std::vector<std::string> calls;
    } cases[] = {
        {"hold", {"hold"}, {}, 0, "", {hold60}},
        {"hold with seconds", {"hold", "30"}, {}, 0, "", {"HoldLidSleepDisabled 30"}},
        {"release", {"release"}, {}, 0, "", {"Release"}},
        {"failed hold",
         {"hold"},
         [](auto& h) { h->scriptHold({failure("pmset failed: timed out")}); },
         1,
         "zelvo-power: pmset failed: timed out\n",
         {hold60}},
        {"failed release",
         {"release"},
         [](auto& h) { h->scriptRelease({failure("Invalid helper state: x")}); },
         1,
         "zelvo-power: Invalid helper state: x\n",
         {"Release"}},
        {"access denied",
         {"release"},
         [](auto& h) {
             // A hand-built answer that carries the D-Bus AccessDenied error name, which the tool
             // must report as "access denied" with status 3.
             h->scriptRelease({{true, {}, "org.freedesktop.DBus.Error.AccessDenied", {}}});
         },
         3,
         "access denied",
         {"Release"}},
        {"no helper", {"status"}, [](auto& h) { h.reset(); }, 3, "not running", {}},
        {"no command", {}, {}, 2, "no command", {}},
        {"unknown command", {"sleep"}, {}, 2, "unknown command 'sleep'", {}},
        {"seconds not a number", {"hold", "1m"}, {}, 2, "SECONDS", {}},
        {"seconds zero", {"hold", "0"}, {}, 2, "SECONDS", {}},
        {"hold with two arguments", {"hold", "5", "6"}, {}, 2, "unexpected argument '6'", {}},
        {"release with an argument", {"release", "now"}, {}, 2, "unexpected argument", {}},
        {"version with an argument", {"--version", "x"}, {}, 2, "unexpected argument 'x'", {}},
        {"unknown status option", {"status", "--yaml"}, {}, 2, "'--yaml'", {}},
        {"pid without a number", {"keep-awake", "--pid"}, {}, 2, "--pid", {}},
        {"pid and a command", {"keep-awake", "--pid", "1", "true"}, {}, 2, "unexpected", {}},
        {"unknown keep-awake option", {"keep-awake", "-x"}, {}, 2, "unknown option '-x'", {}},
        {"pid of no process", {"keep-awake", "--pid", "2147483647"}, {}, 2, "cannot watch", {}},
        {"for without a duration", {"keep-awake", "--for"}, {}, 2, "--for needs a duration", {}},
        {"a duration without a unit",
         {"keep-awake", "--for", "90", "true"},
         {},
         2,
         "the duration '90' has no unit after 90; write it like 90m",
         {}},
        {"a floor of zero",
         {"keep-awake", "--battery-floor", "0"},
         {},
         2,
         "PERCENT must be a whole number from 1 to 100, not '0'",
         {}},
        {"a floor above 100", {"keep-awake", "--battery-floor", "101%"}, {}, 2, "not '101%'", {}},
        {"options, a pid and a command",
         {"keep-awake", "--for", "1h", "--pid", "1", "--", "true"},
         {},
         2,
         "unexpected argument '--'",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh helper for each case, so scripts and recorded calls do not carry over from one
        // case to the next.
        helper.emplace(bus.address());
        if (c.script) {
            c.script(helper);
        }
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(result.err, HasSubstr(c.err));
        // Nothing reaches standard output in any of these cases, failures included.
        EXPECT_THAT(result.out, IsEmpty());
        // Skipped for the case that reset the helper, which leaves no call list to compare.
        if (helper) {
            EXPECT_EQ(helper->calls(), c.calls);
        }
    }
}

TEST_F(TheTool, SaysPlainlyWhenTheBusRefusesACallerOutsideTheGroup) {
    // Runs the tool as the user nobody. The empty call list shows the refusal came before the
    // helper was reached.
    const auto result =
        testbus::runCommand(testbus::asUser("nobody", {ZELVO_POWER_TOOL, "status"}));
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_THAT(result.standardError, HasSubstr("access denied"));
    EXPECT_THAT(helper->calls(), IsEmpty());
}

TEST_F(TheTool, PrintsHelpForItselfAndEachCommandWithoutCallingTheHelper) {
    // Every form of help goes to standard output with status 0, and across all of them the
    // helper's call list stays empty.
    const Args cases[] = {{"--help"},         {"help"},          {"status", "--help"},
                          {"hold", "--help"}, {"release", "-h"}, {"keep-awake", "--help"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const auto result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_THAT(result.out, StartsWith("Usage: zelvo-power"));
        EXPECT_THAT(result.err, IsEmpty());
    }
    EXPECT_THAT(helper->calls(), IsEmpty());
}

TEST_F(TheTool, PrintsTheHelpersVersionWithoutCallingIt) {
    const auto result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    // The version comes from the shared constant, so the tool can print it without asking the
    // helper.
    EXPECT_EQ(result.out, "zelvo-power " + std::string(PowerHelperConstants::version) + "\n");
    EXPECT_THAT(result.err, IsEmpty());
    EXPECT_THAT(helper->calls(), IsEmpty());
}

StatusAnswer statusWith(std::optional<std::string> errorMessage) {
    StatusAnswer answer;
    answer.fields = {{"helperVersion", sdbus::Variant(std::string("1.1.0"))},
                     {"heldByHelper", sdbus::Variant(true)},
                     {"systemSleepDisabled", sdbus::Variant(std::int64_t{-1})},
                     {"leaseSecondsRemaining", sdbus::Variant(std::int64_t{42})}};
    // errorMessage is added only when given, so nullopt leaves the field out while an empty string
    // shows up as an empty field.
    if (errorMessage) {
        answer.fields["errorMessage"] = sdbus::Variant(*errorMessage);
    }
    return answer;
}

TEST_F(TheTool, PrintsTheStatusAsText) {
    helper->scriptStatus(statusWith("pmset failed: timed out"));
    const auto result = run({"status"});
    EXPECT_EQ(result.status, 0);
    // Labels are padded to one column, true prints as "yes", and the lease gets an "s" unit.
    EXPECT_EQ(result.out, "Helper version:   1.1.0\n"
                          "Held by helper:   yes\n"
                          "SleepDisabled:    -1\n"
                          "Lease remaining:  42 s\n"
                          "Error:            pmset failed: timed out\n");
}

TEST_F(TheTool, PrintsTheStatusAsOneJsonObject) {
    const struct {
        const char* name;
        std::optional<std::string> errorMessage;
        std::string json;
    } cases[] = {
        {"without an error message", std::nullopt,
         R"({"helperVersion":"1.1.0","heldByHelper":true,"systemSleepDisabled":-1,)"
         R"("leaseSecondsRemaining":42})"},
        {"with an empty error message", "",
         R"({"helperVersion":"1.1.0","heldByHelper":true,"systemSleepDisabled":-1,)"
         R"("leaseSecondsRemaining":42,"errorMessage":""})"},
        {"with characters to escape", "say \"no\"\\\n\t\x01 é",
         R"({"helperVersion":"1.1.0","heldByHelper":true,"systemSleepDisabled":-1,)"
         R"("leaseSecondsRemaining":42,"errorMessage":"say \"no\"\\\n\t\u0001 é"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper->scriptStatus(statusWith(c.errorMessage));
        const auto result = run({"status", "--json"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.json + "\n");
    }
}

TEST_F(TheTool, KeepsAwakeWhileACommandRunsAndExitsWithItsStatus) {
    // The tool exits with the command's status: 7 passes through, death by SIGKILL gives 128 + 9 =
    // 137, and a command that cannot be run gives 127. Every case holds before the command and
    // releases after it.
    const struct {
        const char* name;
        Args args;
        int status;
    } cases[] = {
        {"after --", {"keep-awake", "--", "sh", "-c", "exit 7"}, 7},
        {"without --", {"keep-awake", "sh", "-c", "exit 0"}, 0},
        {"killed by a signal", {"keep-awake", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {"not found", {"keep-awake", "/nonexistent/command"}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.emplace(bus.address());
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
    }
}

TEST_F(TheTool, RunsNoCommandWhenTheFirstHoldFails) {
    // A failed first hold ends the tool with status 1 before the command starts. So the marker
    // file is never created and no Release follows.
    helper->scriptHold({failure("pmset failed: timed out")});
    const auto marker = dir / "ran";
    const auto result = run({"keep-awake", "touch", marker});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("pmset failed: timed out"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_THAT(helper->calls(), ElementsAre(hold60));
}

// keep-awake with its options, over a command that runs until the test creates the file `done`,
// then exits 4.
Args keepAwakeUntilDone(const fs::path& done, const Args& options = {}) {
    Args args{"keep-awake"};
    args.insert(args.end(), options.begin(), options.end());
    // The path is passed as $0, so the script text needs no quoting for it; the loop checks for
    // the file every 20 ms.
    const Args command{"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done; exit 4", done};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

TEST_F(TheTool, RenewsTheHoldAndRetriesAFailedRenewalWithoutStoppingTheCommand) {
    // Three scripted answers: the first hold succeeds, the first renewal fails, the next succeeds.
    // Waiting for four holds shows that renewal went on after the failure.
    helper->scriptHold({RequestAnswer{}, failure("pmset failed: timed out"), RequestAnswer{}});
    const auto done = dir / "done";
    // Renewals come every second instead of the standard 15 seconds.
    auto tool = start(keepAwakeUntilDone(done), {"ZELVO_POWER_RENEWAL_SECONDS=1"});
    ASSERT_TRUE(helper->waitForCalls(hold60, 4));
    // Creating the file lets the command exit 4, which the tool must return as its own status.
    std::ofstream{done};
    const auto result = finish(*tool);
    EXPECT_EQ(result.status, 4);
    EXPECT_THAT(result.err, HasSubstr("renewal failed"));
    EXPECT_THAT(result.err, HasSubstr("pmset failed: timed out"));
    EXPECT_EQ(helper->calls().back(), "Release");
}

// Signals whose default action would end keep-awake with the hold left to run out.
constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

TEST_F(TheTool, PassesATerminationSignalToTheCommandAndReleasesAfterIt) {
    for (const int signalNumber : endingSignals) {
        SCOPED_TRACE(signalNumber);
        helper.emplace(bus.address());
        // The command ends by the signal it is given, and only once it has been given one.
        auto tool = start({"keep-awake", "sleep", "30"});
        // The signal is sent only after the first hold, so the tool has already started keeping
        // awake.
        ASSERT_TRUE(helper->waitForCalls(hold60, 1));
        tool->signal(signalNumber);
        const auto result = finish(*tool);
        // The command dies by the signal, and the tool reports 128 + that signal as its own
        // status.
        EXPECT_EQ(result.status, 128 + signalNumber);
        EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
    }
}

TEST_F(TheTool, KeepsAwakeUntilAWatchedProcessEnds) {
    // The test starts the watched process itself, with a minimal PATH and its output thrown away;
    // keep-awake only watches it through --pid.
    Process watched({"sleep", "30"}, {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null");
    auto tool = start({"keep-awake", "--pid", std::to_string(watched.pid())});
    ASSERT_TRUE(helper->waitForCalls(hold60, 1));
    // So far only the hold: the tool does not release while the watched process lives.
    EXPECT_THAT(helper->calls(), ElementsAre(hold60));
    watched.signal(SIGTERM);
    EXPECT_EQ(watched.wait(), 128 + SIGTERM);
    const auto result = finish(*tool);
    // The watched process's status is not passed on; the tool exits 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
}

TEST_F(TheTool, KeepsAwakeWithoutACommandUntilInterrupted) {
    for (const int signalNumber : endingSignals) {
        SCOPED_TRACE(signalNumber);
        helper.emplace(bus.address());
        auto tool = start({"keep-awake"});
        ASSERT_TRUE(helper->waitForCalls(hold60, 1));
        tool->signal(signalNumber);
        const auto result = finish(*tool);
        // Without a command, the signal ends the keep-awake normally with status 0, after a
        // release.
        EXPECT_EQ(result.status, 0);
        EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
    }
}

TEST(TheRenewalInterval, IsTheStandardOneOrTheSettingBoundToTheLeasesScale) {
    // A setting that is absent, empty, not fully a number, or not a positive finite number gives
    // the standard 15 seconds. Valid settings are limited to between 1 and 30: 0.000001 gives 1
    // and 3600 gives 30.
    const struct {
        const char* setting;
        double seconds;
    } cases[] = {
        {nullptr, 15.0},   {"", 15.0},    {"abc", 15.0},  {"2x", 15.0}, {"0", 15.0},
        {"-5", 15.0},      {"nan", 15.0}, {"inf", 15.0},  {"1", 1.0},   {"2.5", 2.5},
        {"0.000001", 1.0}, {"30", 30.0},  {"3600", 30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting == nullptr ? "absent" : c.setting);
        EXPECT_EQ(keepAwakeRenewalSeconds(c.setting), c.seconds);
    }
}

TEST_F(TheTool, ReportsAFailedReleaseButKeepsTheCommandsStatus) {
    // The release after the command fails, yet the tool still exits with the command's 3 and
    // reports the failure on standard error.
    helper->scriptRelease({failure("pmset failed: SleepDisabled did not return to 0")});
    const auto result = run({"keep-awake", "sh", "-c", "exit 3"});
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.err,
                HasSubstr("release failed: pmset failed: SleepDisabled did not return to 0"));
}

TEST_F(TheTool, GoesOnAndReleasesWhenItsStandardErrorIsAClosedPipe) {
    helper->scriptHold({RequestAnswer{}, failure("pmset failed: timed out"), RequestAnswer{}});
    int fds[2];
    // O_CLOEXEC keeps the test's copies out of other children; the spawn duplicates the write end
    // onto the tool's standard error.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    const UniqueFd writeEnd(fds[1]);
    const auto done = dir / "done";
    auto tool = start(keepAwakeUntilDone(done), {"ZELVO_POWER_RENEWAL_SECONDS=1"}, writeEnd.get());
    // With its only read end closed, the pipe has no reader, so from here on every write the tool
    // makes to standard error has nowhere to go.
    readEnd.reset();
    // The failed renewal was reported onto the closed pipe before the next renewal came.
    ASSERT_TRUE(helper->waitForCalls(hold60, 3));
    std::ofstream{done};
    // The tool outlived its failed write to standard error: the command's 4 comes back, and a
    // release follows.
    EXPECT_EQ(finish(*tool).status, 4);
    EXPECT_EQ(helper->calls().back(), "Release");
}

TEST_F(TheTool, ReleasesBeforeEndingOnAFailedSystemCall) {
    // The sanitizers' runtime must let the failing calls be preloaded ahead of it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any options already set and appends verify_asan_link_order=0, with a ':' between only
    // when options were already there.
    const std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                    (asan ? ":" : "") + "verify_asan_link_order=0";
    // poll is failed both with and without a command; timerfd_create and waitpid are failed only
    // with a command.
    const struct {
        const char* call;
        Args args;
    } cases[] = {
        {"poll", {"keep-awake"}},
        {"poll", {"keep-awake", "sleep", "30"}},
        {"timerfd_create", {"keep-awake", "sleep", "30"}},
        {"waitpid", {"keep-awake", "true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " with " + std::to_string(c.args.size() - 1) +
                     " argument(s)");
        helper.emplace(bus.address());
        // ZELVO_FAILING_CALL names the system call that fails in the tool.
        auto tool = start(c.args, {"LD_PRELOAD=" ZELVO_FAILING_CALLS,
                                   "ZELVO_FAILING_CALL=" + std::string(c.call), asanOptions});
        const auto result = finish(*tool);
        // Each failed call ends the tool with status 1 and the call's name in the message, but
        // only after the hold has been released.
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr(std::string("zelvo-power: ") + c.call));
        EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
    }
}

TEST_F(TheTool, StopsKeepingAwakeWhenTheTimeRunsOutAndLetsTheCommandRunOn) {
    const auto done = dir / "done";
    // --for 1s releases after a second while the command goes on. The test waits for the Release
    // and for the notice on standard error before it lets the command finish.
    auto tool = start(keepAwakeUntilDone(done, {"--for", "1s"}));
    ASSERT_TRUE(helper->waitForCalls("Release", 1));
    ASSERT_TRUE(testbus::eventually([&] { return !readFile(dir / "err").empty(); }));
    std::ofstream{done};
    const auto result = finish(*tool);
    EXPECT_EQ(result.status, 4);
    // Standard error holds only this one line, and the status is still the command's 4.
    EXPECT_EQ(result.err, "zelvo-power: stopped keeping awake: the chosen time has run out\n");
    EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
}

TEST_F(TheTool, StopsKeepingAwakeForTheBatteryAndSaysWhy) {
    // One UPower serves every case; each case's set() uses the discharging state 2, on battery,
    // with the case's percentage and warning level.
    UPowerStandIn upower(dir / "upower.log");
    // 9.5 % is printed as 9 %, below a 10 % floor. Unplugging stops the keep-awake only with
    // --stop-when-unplugged, while warning level 4 stops it with no options at all.
    const struct {
        const char* name;
        Args options;
        double percentage;
        std::uint32_t warningLevel;
        const char* why;
    } cases[] = {
        {"below the floor",
         {"--battery-floor", "10%"},
         9.5,
         1,
         "the battery fell to 9 %, below the floor of 10 %"},
        {"unplugged", {"--stop-when-unplugged"}, 80, 1, "the laptop was unplugged"},
        {"critically low, whatever was chosen", {}, 4, 4, "the battery is critically low (4 %)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.emplace(bus.address());
        upower.set(2, c.percentage, true, c.warningLevel, true);
        Args args{"keep-awake"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run(args);
        // With no command, stopping for the battery ends the tool with status 0 after exactly one
        // hold and one release.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "zelvo-power: stopped keeping awake: " + std::string(c.why) + "\n");
        EXPECT_THAT(helper->calls(), ElementsAre(hold60, "Release"));
    }
}

} // namespace
} // namespace zelvo::test

/*
 * Drives one daemon through its life on a private bus. startBus makes the bus, optionally with an
 * activation file for the daemon, and startDaemon spawns the daemon with its output redirected.
 * awaitName, waitForExit and terminate then poll it until it owns its name or ends. daemonRunning
 * is the only place that reaps the child; it keeps the exit status in exitStatus_, which later
 * checks read instead of waiting again. busctl and client run commands against the bus that
 * startBus made.
 */
#include "TestbedDaemon.h"

#include "Eventually.h"
#include "Spawn.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::testbed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbus::eventually;

// The work folder is reachable by other users, for the refusal tests; the state directory itself
// is the daemon's. (The paths are set here: they are declared before the folder.)
TestbedDaemon::TestbedDaemon() {
    stateDirectory = work_.path() / "Application Support" / "Zelvo";
    statePath = stateDirectory / "power-helper-state.json";
    errorsPath_ = work_.path() / "daemon.err";
}

TestbedDaemon::~TestbedDaemon() {
    // Only a daemon not yet reaped is killed: once exitStatus_ holds a value, its pid may already
    // belong to another process.
    if (daemon > 0 && !exitStatus_) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
    }
    // Resetting the bus first stops what it activated while the work folder, with its activation
    // files and state directory, still exists; without this, work_ would be removed before bus.
    bus.reset();
}

void TestbedDaemon::startBus(bool activation) {
    testbus::PrivateBusOptions options;
    if (activation) {
        const fs::path services = work_.path() / "services";
        fs::create_directories(services);
        // The temporary stream closes at the end of the statement, so the activation file is
        // complete before the bus is made.
        std::ofstream(services / "com.zelvo.Zelvo.power.service")
            << "[D-BUS Service]\nName=com.zelvo.Zelvo.power\nExec=\"" << ZELVO_TESTBED_PATH
            << "\" --pmset \"" << pmset.executable() << "\" --state \"" << statePath.string()
            << "\"\nUser=root\n";
        options.serviceDirectory = services;
    }
    bus = std::make_unique<testbus::PrivateBus>(options);
}

void TestbedDaemon::startDaemon(std::optional<std::string> asUser) {
    std::vector<std::string> argv{ZELVO_TESTBED_PATH, "--pmset", pmset.executable(), "--state",
                                  statePath.string()};
    if (asUser) {
        argv = testbus::asUser(*asUser, argv);
    }
    // The prefix goes in front of any setpriv command, so it wraps the user switch rather than
    // running as that user.
    argv.insert(argv.begin(), launchPrefix.begin(), launchPrefix.end());
    SpawnFileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    // O_TRUNC empties the file at every start, so daemonErrors() shows only the daemon started
    // last.
    actions.open(STDERR_FILENO, errorsPath_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    daemon = spawnProcess(argv, true, &actions, nullptr);
    // A status left from an earlier daemon would make daemonRunning() report this one as already
    // ended.
    exitStatus_.reset();
}

bool TestbedDaemon::awaitName(std::chrono::milliseconds bound) {
    // The wait ends early when the daemon dies; the second nameOwned() then separates a daemon
    // that came up from one that ended.
    return eventually([&] { return nameOwned() || !daemonRunning(); }, bound) && nameOwned();
}

bool TestbedDaemon::startAndAwaitName() {
    startDaemon();
    return awaitName();
}

std::optional<int> TestbedDaemon::waitForExit(std::chrono::milliseconds bound) {
    eventually([&] { return !daemonRunning(); }, bound);
    // exitStatus_ is filled only when daemonRunning() reaps the child, so it stays empty if the
    // daemon outlives the bound.
    return exitStatus_;
}

std::optional<int> TestbedDaemon::terminate() {
    if (!daemonRunning()) {
        // An ended daemon gets no signal, and with a zero bound its stored status comes back at
        // once.
        return waitForExit(0ms);
    }
    ::kill(daemon, SIGTERM);
    return waitForExit(20s);
}

bool TestbedDaemon::daemonRunning() {
    if (daemon <= 0 || exitStatus_) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(daemon, &status, WNOHANG);
    // With WNOHANG, waitpid returns 0 at once while the child still runs.
    if (reaped == 0) {
        return true;
    }
    // For example, a daemon ended by SIGTERM (15) gives 128 + 15 = 143.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

bool TestbedDaemon::nameOwned() const {
    const auto result =
        busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", "s", "com.zelvo.Zelvo.power"});
    // busctl prints a boolean reply as "b true"; a failed call prints something else and counts as
    // not owned.
    return result.standardOutput == "b true\n";
}

void TestbedDaemon::writeState(const std::string& document, mode_t mode) const {
    fs::create_directories(stateDirectory);
    // owner_all replaces the folder's mode with 0700.
    fs::permissions(stateDirectory, fs::perms::owner_all);
    {
        std::ofstream out(statePath, std::ios::binary | std::ios::trunc);
        out << document;
    }
    ::chmod(statePath.c_str(), mode);
}

std::string TestbedDaemon::stateBytes() const {
    return pmsetstandin::readFileText(statePath);
}

bool TestbedDaemon::recordNotHeld() const {
    // The comparison is byte-exact: a trailing newline or added spacing makes it false.
    return stateBytes() == R"({"heldByHelper":false})";
}

std::string TestbedDaemon::daemonErrors() const {
    return pmsetstandin::readFileText(errorsPath_);
}

std::vector<std::string> TestbedDaemon::pmsetRuns() const {
    std::vector<std::string> runs;
    for (const auto& call : pmset.calls()) {
        std::string joined;
        for (const auto& argument : call.arguments) {
            // For example, the arguments {"-a", "disablesleep", "1"} give "-a disablesleep 1"; a
            // run without arguments gives "".
            joined += (joined.empty() ? "" : " ") + argument;
        }
        runs.push_back(joined);
    }
    return runs;
}

std::vector<pid_t> TestbedDaemon::pmsetPids() const {
    std::vector<pid_t> pids;
    for (const auto& call : pmset.calls()) {
        pids.push_back(static_cast<pid_t>(call.pid));
    }
    return pids;
}

testbus::CommandResult TestbedDaemon::busctl(const std::vector<std::string>& arguments,
                                             std::optional<std::string> asUser) const {
    // --address points busctl straight at the private bus; startBus() must have run first, because
    // bus is dereferenced here.
    std::vector<std::string> argv{"busctl", "--address=" + bus->address()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // asUser wraps the whole busctl command, so the bus sees the call coming from that user.
    return asUser ? testbus::runCommand(testbus::asUser(*asUser, argv)) : testbus::runCommand(argv);
}

testbus::CommandResult TestbedDaemon::client(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{ZELVO_CLIENT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The client inherits this process's environment, so it reaches the system bus address that
    // PrivateBus set.
    return testbus::runCommand(argv);
}

} // namespace zelvo::testbed

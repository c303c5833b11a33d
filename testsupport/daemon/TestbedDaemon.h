#pragma once

// A real daemon (the test-only twin of the installed one) on a private bus, with the pmset
// stand-in in a temporary folder and the state file in another: started, driven, read and
// stopped by the daemon tests (through their gtest fixture) and by the reliability campaigns.
// Not thread-safe: one thread drives one instance.

#include "PmsetStandin.h"
#include "PrivateBus.h"
#include "TemporaryFolder.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::testbed {

class TestbedDaemon {
public:
    // Makes the work folder (reachable by other users); throws std::system_error when it cannot.
    TestbedDaemon();
    // Kills a daemon still running (SIGKILL, reaped), stops the bus and removes the work folder.
    ~TestbedDaemon();
    TestbedDaemon(const TestbedDaemon&) = delete;
    TestbedDaemon& operator=(const TestbedDaemon&) = delete;

    // Starts the private bus; with activation the bus starts the daemon on the first call.
    void startBus(bool activation = false);
    // Starts the daemon directly (as another user when given, through launchPrefix) and returns
    // at once; its standard error goes to daemonErrors(). Throws when it cannot be spawned.
    void startDaemon(std::optional<std::string> asUser = std::nullopt);
    // Waits until the daemon owns its bus name or ends; true when it owns the name.
    [[nodiscard]] bool awaitName(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // startDaemon() then awaitName(): false when the daemon did not come up within 20 s.
    [[nodiscard]] bool startAndAwaitName();
    // The exit status of the daemon once it ended within the bound (128 + signal when a signal
    // ended it), or nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // SIGTERM, then its exit status within 20 s (nothing when it did not end).
    std::optional<int> terminate();
    // True while the daemon started last has not ended; reaps it when it has.
    [[nodiscard]] bool daemonRunning();
    [[nodiscard]] bool nameOwned() const;

    // Writes a state document with the given mode before the daemon starts.
    void writeState(const std::string& document, mode_t mode = 0600) const;
    [[nodiscard]] std::string stateBytes() const;
    // True when the state file holds exactly the record not held.
    [[nodiscard]] bool recordNotHeld() const;
    // What the daemon started last wrote to standard error.
    [[nodiscard]] std::string daemonErrors() const;
    // The arguments of each pmset run so far, joined by blanks: {"-g", "-a disablesleep 1", ...}.
    [[nodiscard]] std::vector<std::string> pmsetRuns() const;
    // The pids of every pmset run so far, from the stand-in's calls log.
    [[nodiscard]] std::vector<pid_t> pmsetPids() const;
    // busctl against the private bus: "call" of the helper's interface, with its arguments.
    [[nodiscard]] testbus::CommandResult busctl(const std::vector<std::string>& arguments,
                                                std::optional<std::string> asUser = {}) const;
    // The command-line client with the given arguments.
    [[nodiscard]] testbus::CommandResult client(const std::vector<std::string>& arguments) const;

    // A command the daemon is started through, for example to run it without capabilities.
    std::vector<std::string> launchPrefix;
    pmsetstandin::Folder pmset;
    std::filesystem::path stateDirectory;
    std::filesystem::path statePath;
    std::unique_ptr<testbus::PrivateBus> bus;
    pid_t daemon = -1;

private:
    testbus::TemporaryFolder work_{"zelvo-daemon"};
    std::filesystem::path errorsPath_;
    std::optional<int> exitStatus_;
};

} // namespace zelvo::testbed

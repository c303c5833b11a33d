#pragma once

// What every reliability campaign shares: its command line, its one line of figures, and the
// checks for what a run may leave behind (processes, descriptors, temporary files).

#include "Eventually.h"
#include "TemporaryFolder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::reliability {

// --long (the long form; the short one otherwise), --seed N (randomised campaigns), --mutant NAME
// (a deliberately broken variant, which the campaign must catch). Exits with status 2 on anything
// else.
struct Options {
    bool longForm = false;
    std::uint64_t seed = 0;
    bool seedGiven = false;
    std::string mutant;
};
[[nodiscard]] Options parseOptions(int argc, char** argv);

// The figures of one campaign. Violations are counted and the first few described on standard
// error; finish() prints the one line of figures on standard output.
class Figures {
public:
    explicit Figures(std::string campaign) : campaign_(std::move(campaign)) {}

    void violation(const std::string& what);
    // Extra "name value" pairs printed after the standard figures, for what a campaign measures
    // beyond them (not counted as violations).
    void note(const std::string& name, long value);

    long cases = 0;
    long leakedProcesses = 0;
    long leakedDescriptors = 0;
    long leftoverTemporaryFiles = 0;

    [[nodiscard]] long violations() const noexcept { return violations_; }
    // Prints the line; the exit status: 0 when no violation and nothing leaked or left behind.
    [[nodiscard]] int finish(std::chrono::steady_clock::duration elapsed) const;

private:
    std::string campaign_;
    long violations_ = 0;
    std::vector<std::pair<std::string, long>> notes_;
};

// What every campaign program does around its own work: reads the options (exiting with status 2
// on a bad command line), notes the start, makes itself the subreaper when asked (before any child
// is started), names its figures ("NAME/MUTANT" when a mutant runs), runs the body, and prints the
// one line of figures; returns finish()'s exit status. An exception from the body is not caught
// here: a campaign that counts errors as violations catches them itself.
struct Opening {
    std::string campaign;
    bool subreaper = true;
};
[[nodiscard]] int runCampaign(int argc, char** argv, const Opening& opening,
                              const std::function<void(const Options&, Figures&)>& body);

// The seed given on the command line, or a random one; noted in the figures so that a run can be
// repeated with --seed.
[[nodiscard]] std::uint64_t chooseSeed(const Options& options, Figures& figures);

using testbus::eventually;
// The campaigns' poll for eventually(): they wait for outcomes case after case, thousands in a run.
inline constexpr std::chrono::milliseconds briskPoll{5};

using testbus::TemporaryFolder;

// The descriptors a process has open (this one by default), counted from /proc.
[[nodiscard]] int openDescriptorCount(std::optional<pid_t> pid = std::nullopt);

// The process's children, zombies included (every thread's children list).
[[nodiscard]] std::vector<pid_t> childrenOf(pid_t pid);

// The lowest descriptor count of the process over a quiet second, so that a pmset run's pipe and
// pidfd in passing are not counted.
[[nodiscard]] int quietDescriptorCount(pid_t pid);

// The process's resident set in KiB (VmRSS), or -1 when it cannot be read.
[[nodiscard]] long residentKiB(pid_t pid);

// The names of the state file's temporary files (".power-state-*.tmp") in a folder; none when
// the folder does not exist.
[[nodiscard]] std::vector<std::string> temporaryFiles(const std::filesystem::path& directory);

// Makes this process the reaper of its orphaned descendants (a pmset child whose parent was
// killed comes back to us), so that their end can be awaited and their zombies reaped.
void becomeSubreaper();

// True while the process runs; reaps it when it is our zombie.
[[nodiscard]] bool processRunning(pid_t pid);

// Waits (generously) for each pid to end; returns how many were still running at the bound.
[[nodiscard]] long awaitEnd(const std::vector<pid_t>& pids,
                            std::chrono::milliseconds bound = std::chrono::seconds(15));

// The whole file, or nothing when it cannot be opened.
[[nodiscard]] std::optional<std::string> readFile(const std::filesystem::path& path);
// Writes the file whole with the given mode (replacing it).
void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600);

// The pids of the stand-in's runs, from its calls log.
[[nodiscard]] std::vector<pid_t> standinPids(const std::filesystem::path& standinFolder);

} // namespace zelvo::reliability

/*
 * Gives the reliability campaigns their shared tools. runCampaign parses the options, makes this
 * process the subreaper before the body starts any child, runs the body against a Figures tally
 * and turns finish() into the exit status. Figures counts violations and leaks and accumulates
 * named notes. The /proc helpers count descriptors, list children, read RSS and tell whether a
 * process runs. processRunning reaps this process's own zombies, so awaitEnd both waits for
 * processes and cleans up after them. The file helpers read and write whole files.
 */
#include "Campaign.h"

#include "PmsetStandin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zelvo::reliability {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// Every violation is counted, but only this many are described on standard error.
constexpr long describedViolations = 20;
}

// Arguments are handled in order, so a later --long or --short overrides an earlier one. A --seed
// or --mutant with no following value falls through to the usage message.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--long") {
            options.longForm = true;
        } else if (argument == "--short") {
            options.longForm = false;
        } else if (argument == "--seed" && i + 1 < argc) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
            options.seedGiven = true;
        } else if (argument == "--mutant" && i + 1 < argc) {
            options.mutant = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--short|--long] [--seed N] [--mutant NAME]\n";
            std::exit(2);
        }
    }
    return options;
}

void Figures::violation(const std::string& what) {
    // The increment comes first, so the 21st violation is still counted and simply not printed.
    if (++violations_ <= describedViolations) {
        std::cerr << campaign_ << ": violation: " << what << '\n';
    }
}

void Figures::note(const std::string& name, long value) {
    // A linear search that adds to an existing name, keeping each name's first position. For
    // example, two note("raises", 1) calls print "raises 2".
    for (auto& [existing, total] : notes_) {
        if (existing == name) {
            total += value;
            return;
        }
    }
    notes_.emplace_back(name, value);
}

int Figures::finish(std::chrono::steady_clock::duration elapsed) const {
    std::ostringstream line;
    line << campaign_ << ": cases " << cases << ", violations " << violations_
         << ", leaked processes " << leakedProcesses << ", leaked descriptors " << leakedDescriptors
         << ", leftover temporary files " << leftoverTemporaryFiles;
    for (const auto& [name, value] : notes_) {
        line << ", " << name << ' ' << value;
    }
    line << ", seconds " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
         << '\n';
    std::cout << line.str() << std::flush;
    // Notes never affect the status, and only the counters checked here make a run fail.
    const bool clean = violations_ == 0 && leakedProcesses == 0 && leakedDescriptors == 0 &&
                       leftoverTemporaryFiles == 0;
    return clean ? 0 : 1;
}

int runCampaign(int argc, char** argv, const Opening& opening,
                const std::function<void(const Options&, Figures&)>& body) {
    const Options options = parseOptions(argc, argv);
    const auto began = std::chrono::steady_clock::now();
    if (opening.subreaper) {
        becomeSubreaper();
    }
    Figures figures(options.mutant.empty() ? opening.campaign
                                           : opening.campaign + "/" + options.mutant);
    // The body runs before finish(), so its changes to the public counters show in the printed
    // line.
    body(options, figures);
    return figures.finish(std::chrono::steady_clock::now() - began);
}

std::uint64_t chooseSeed(const Options& options, Figures& figures) {
    const std::uint64_t seed = options.seedGiven ? options.seed : std::random_device()();
    figures.note("seed", static_cast<long>(seed));
    return seed;
}

int openDescriptorCount(std::optional<pid_t> pid) {
    const fs::path folder =
        pid ? fs::path("/proc") / std::to_string(*pid) / "fd" : fs::path("/proc/self/fd");
    std::error_code error;
    int count = 0;
    // An iteration error stops the loop and returns the partial count. A pid whose /proc entry has
    // gone counts 0.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    // The iterator's own descriptor is among those counted for this process.
    return pid ? count : count - 1;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    // Each thread has its own children file, so every task is read to collect all the children. An
    // unreadable file counts as having none.
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (auto it = fs::directory_iterator(tasks, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::istringstream list(readFile(it->path() / "children").value_or(""));
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

int quietDescriptorCount(pid_t pid) {
    int lowest = -1;
    // Twenty samples 50 ms apart cover about a second. The minimum drops descriptors that are open
    // only briefly.
    for (int i = 0; i < 20; ++i) {
        const int count = openDescriptorCount(pid);
        lowest = lowest < 0 ? count : std::min(lowest, count);
        std::this_thread::sleep_for(50ms);
    }
    return lowest;
}

long residentKiB(pid_t pid) {
    std::istringstream status(
        readFile(fs::path("/proc") / std::to_string(pid) / "status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:     5120 kB", strtol skips the blanks and stops at " kB", giving 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

std::vector<std::string> temporaryFiles(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(directory, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The size test keeps compare() from being given a start past the end of a short name.
        // ".power-state-a1.tmp" matches and ".power-state-a1" does not.
        if (name.rfind(".power-state-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            names.push_back(name);
        }
    }
    return names;
}

void becomeSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::system_error(errno, std::system_category(), "PR_SET_CHILD_SUBREAPER");
    }
}

bool processRunning(pid_t pid) {
    int status = 0;
    // This returns the pid only for an ended child of ours, and reaps it. A process that is not
    // our child gives -1 and is judged from /proc.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return false;
    }
    const auto stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) {
        return false;
    }
    // The state follows the command name, which is in parentheses and may hold blanks.
    const std::size_t close = stat->rfind(')');
    // For "42 (a b) S 1 ...", the last ')' plus two lands on 'S'. Only the zombie state 'Z' counts
    // as ended.
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

long awaitEnd(const std::vector<pid_t>& pids, std::chrono::milliseconds bound) {
    long running = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const pid_t pid : pids) {
        // All pids share one deadline, so later pids get only what is left. The bound is clamped
        // at zero rather than going negative.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!eventually([&] { return !processRunning(pid); },
                        std::max(left, std::chrono::milliseconds(0)), briskPoll)) {
            ++running;
        }
    }
    return running;
}

std::optional<std::string> readFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are. An empty file gives an empty string, which is
    // distinct from nullopt.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    // O_TRUNC drops any old content. O_CLOEXEC keeps the descriptor out of processes spawned
    // meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "open " + path.string());
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 is treated as a failure too, so the loop cannot spin without progress.
        // errno is saved before close() can change it.
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::system_category(), "write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::vector<pid_t> standinPids(const fs::path& standinFolder) {
    std::vector<pid_t> pids;
    std::istringstream log(readFile(standinFolder / pmsetstandin::callsLog).value_or(""));
    for (std::string line; std::getline(log, line);) {
        // Each log line starts with a pid. Lines that do not begin with a positive number are
        // skipped.
        const long pid = std::strtol(line.c_str(), nullptr, 10);
        if (pid > 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

} // namespace zelvo::reliability

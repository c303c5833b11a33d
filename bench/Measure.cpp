/*
 * Gathers the measurements a benchmark driver needs. It summarizes timing samples by nearest rank
 * and starts child processes with their output appended to a log, stopping them with SIGTERM and
 * then SIGKILL. It reads memory, CPU time and context switches from /proc, summing per-thread
 * figures over the task folders through the shared readText, statusField and taskFolders helpers,
 * and counts shared libraries through ldd. NameWatcher records each NameOwnerChanged for its names
 * with the moment its handler ran. It learns of them only while pump, clear or a wait drains the
 * connection, so the usual order is clear(), then the action being timed, then a wait.
 */
#include "Measure.h"

#include "Floors.h"
#include "Spawn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zelvo::bench {

Summary summarize(std::vector<double> samples) {
    if (samples.empty()) {
        return {};
    }
    // Nearest rank: the value at position ceil(fraction × count), counted from 1. With 300 samples
    // the median is the 150th smallest and the p99 the 297th; with one sample both are that
    // sample. Only the by-value parameter is sorted.
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double fraction) {
        const auto index =
            static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
    };
    return Summary{samples.size(), rank(0.5), rank(0.99)};
}

std::vector<std::string> argvOf(const std::string& program,
                                const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& logPath) {
    SpawnFileActions actions;
    // Both output streams of the child go to the one log, opened for append so that successive
    // children accumulate in it; stderr becomes a copy of the already redirected stdout.
    actions.open(STDOUT_FILENO, logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    actions.dupTo(STDOUT_FILENO, STDERR_FILENO);
    // The start time is taken before the spawn, so timings measured from startedAt() include the
    // spawn itself.
    startedAt_ = Clock::now();
    pid_ = spawnProcess(argvOf(program, arguments), false, &actions, nullptr);
}

Process::~Process() {
    // A positive pid means terminate() has not reaped the child; the kill and the blocking wait
    // leave no zombie, and waitpid is retried when a signal interrupts it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int Process::terminate() {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        // WNOHANG lets the loop check the deadline instead of blocking; 0 means the child still
        // runs, and EINTR just goes round again.
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "waitpid");
        }
        // Past the 10 s deadline, SIGKILL is sent again on every 200 µs round until the child is
        // reaped.
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // If waitpid throws, pid_ stays set, so the destructor still kills and reaps the child.
    pid_ = -1;
    // A child ended by SIGTERM gives 128 + 15 = 143, as a shell reports it; otherwise its own exit
    // code.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after "Key:" in a /proc status file; 0 when the key is missing.
double statusField(const std::string& text, const std::string& key) {
    // The leading newline anchors the key to the start of a line, so "voluntary_ctxt_switches" is
    // not matched inside "nonvoluntary_ctxt_switches"; callers prepend a newline to the text so
    // that the first line can match too.
    std::string label = "\n";
    label.append(key).append(":");
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return 0;
    }
    // Skips the newline, key and colon; strtod then skips the whitespace, so "\nVmRSS:\t  5120 kB"
    // gives 5120.
    return std::strtod(text.c_str() + at + key.size() + 2, nullptr);
}

std::vector<std::string> taskFolders(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> folders;
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        throw std::system_error(errno, std::system_category(), base);
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Skipping names that start with a dot drops "." and "..", leaving one folder per thread.
        if (entry->d_name[0] != '.') {
            folders.push_back(base + "/" + entry->d_name);
        }
    }
    ::closedir(dir);
    return folders;
}

} // namespace

Footprint footprintOf(pid_t pid) {
    std::string text = "\n";
    text.append(readText("/proc/" + std::to_string(pid) + "/status"));
    return Footprint{statusField(text, "VmRSS"), statusField(text, "RssAnon"),
                     static_cast<int>(statusField(text, "Threads"))};
}

double cpuSecondsOf(pid_t pid) {
    double nanoseconds = 0;
    // Only the first field, the run time in nanoseconds, is read, because strtod stops at the
    // first space.
    for (const auto& task : taskFolders(pid)) {
        // "run-time wait-time timeslices"
        nanoseconds += std::strtod(readText(task + "/schedstat").c_str(), nullptr);
    }
    return nanoseconds / 1e9;
}

namespace {

long summedOverTasks(pid_t pid, bool preemptionsToo) {
    long switches = 0;
    for (const auto& task : taskFolders(pid)) {
        std::string text = "\n";
        text.append(readText(task + "/status"));
        switches += static_cast<long>(statusField(text, "voluntary_ctxt_switches"));
        // Involuntary switches are preemptions; leaving them out leaves only the sleeps, each
        // followed by one wake-up.
        if (preemptionsToo) {
            switches += static_cast<long>(statusField(text, "nonvoluntary_ctxt_switches"));
        }
    }
    return switches;
}

} // namespace

long contextSwitchesOf(pid_t pid) {
    return summedOverTasks(pid, true);
}

long wakeUpsOf(pid_t pid) {
    return summedOverTasks(pid, false);
}

std::size_t sharedLibraryCount(const std::string& executable) {
    const std::string listing = spawnAndRead("/usr/bin/ldd", {executable});
    // Each resolved library line of ldd's listing holds one "=>", so the arrows are counted; lines
    // without one, such as the loader's, are not, and resuming at at + 2 moves past the arrow just
    // found.
    std::size_t count = 0;
    for (std::size_t at = listing.find("=>"); at != std::string::npos;
         at = listing.find("=>", at + 2)) {
        ++count;
    }
    return count;
}

double fileSizeKiB(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::system_error(errno, std::system_category(), path);
    }
    // 2048 bytes give 2.0.
    return static_cast<double>(status.st_size) / 1024.0;
}

// bus is declared first, so the proxy and the match slots built on it are destroyed before the
// connection.
struct NameWatcher::Impl {
    struct Change {
        std::string name;
        bool owned;
        Clock::time_point at;
    };

    std::unique_ptr<sdbus::IConnection> bus = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IProxy> driver =
        sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Each slot keeps its match registered for as long as it is held.
    std::vector<sdbus::Slot> matches;
    std::vector<Change> changes;

    // Handles what has arrived, waiting up to `until` for something to arrive.
    void pump(Clock::time_point until) {
        // Dispatches what is already queued before sleeping, so that nothing already received
        // waits behind the poll.
        while (bus->processPendingRequest()) {
        }
        const auto poll = bus->getEventLoopPollData();
        // Waits no longer than the time left, rounded up to a whole millisecond so 0.3 ms left
        // still sleeps 1 ms rather than spinning. It also waits no longer than the connection's
        // own timeout when it has one; a deadline already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        int timeout = static_cast<int>(std::max<long>(0, left.count()));
        if (poll.getPollTimeout() >= 0) {
            timeout = std::min(timeout, poll.getPollTimeout());
        }
        pollfd entry{poll.fd, poll.events, 0};
        if (::poll(&entry, 1, timeout) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "poll");
        }
        // Dispatches what poll saw arrive, which runs the match handlers that append to changes.
        while (bus->processPendingRequest()) {
        }
    }

    template <typename Found>
    void waitFor(const std::string& name, std::chrono::milliseconds timeout, Found found) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Scans every change since the last clear, so one that arrived before the wait began
            // still counts; the deadline is checked after the scan, so a change already recorded
            // is found even with a zero timeout.
            for (const auto& change : changes) {
                if (change.name == name && found(change)) {
                    return;
                }
            }
            if (Clock::now() > deadline) {
                throw std::runtime_error("timed out waiting for a change of " + name);
            }
            pump(deadline);
        }
    }
};

NameWatcher::NameWatcher(const std::vector<std::string>& names) : impl_(std::make_unique<Impl>()) {
    for (const auto& name : names) {
        // The arg0 filter makes the bus deliver only the changes of this one name.
        impl_->matches.push_back(impl_->bus->addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='" +
                name + "'",
            [impl = impl_.get()](sdbus::Message& message) {
                // The time is when the handler runs during a drain, not when the bus sent the
                // signal.
                const auto at = Clock::now();
                std::string changed;
                std::string oldOwner;
                std::string newOwner;
                // The signal carries the name, the old owner and the new one; an empty new owner
                // means the name was released.
                message >> changed >> oldOwner >> newOwner;
                impl->changes.push_back(Impl::Change{changed, !newOwner.empty(), at});
            }));
    }
}

NameWatcher::~NameWatcher() = default;

void NameWatcher::clear() {
    // Drains first, so changes already received are dropped now rather than recorded after the
    // clear.
    while (impl_->bus->processPendingRequest()) {
    }
    impl_->changes.clear();
}

Clock::time_point NameWatcher::waitForOwner(const std::string& name,
                                            std::chrono::milliseconds timeout) {
    Clock::time_point at;
    impl_->waitFor(name, timeout, [&](const Impl::Change& change) {
        // at is overwritten for every change of this name tested, so its final value is that of
        // the first owned change in arrival order.
        at = change.at;
        return change.owned;
    });
    return at;
}

void NameWatcher::waitForNoOwner(const std::string& name, std::chrono::milliseconds timeout) {
    // Asking the bus first returns at once for a name that is already free, which may never send
    // another change.
    auto query = impl_->driver->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    query << name;
    auto reply = impl_->driver->callMethod(query);
    bool owned = false;
    reply >> owned;
    if (!owned) {
        return;
    }
    impl_->waitFor(name, timeout, [](const Impl::Change& change) { return !change.owned; });
}

pid_t NameWatcher::ownerPid(const std::string& name) {
    auto query =
        impl_->driver->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
    query << name;
    auto reply = impl_->driver->callMethod(query);
    std::uint32_t pid = 0;
    reply >> pid;
    // The bus reports the pid as an unsigned 32-bit number.
    return static_cast<pid_t>(pid);
}

} // namespace zelvo::bench

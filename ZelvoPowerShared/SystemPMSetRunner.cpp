#include "SystemPMSetRunner.h"

#include "PowerHelperError.h"
#include "Spawn.h"
#include "Unicode.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelvo {

namespace {

using Clock = std::chrono::steady_clock;

const Clock::duration timeLimit = std::chrono::duration_cast<Clock::duration>(
    std::chrono::duration<double>(SystemPMSetRunner::timeLimitSeconds));
// How long a timed-out child and its group may take to end on SIGTERM before SIGKILL.
constexpr auto terminationGrace = std::chrono::seconds(1);
// Once the child has ended, only a descendant can still write to the pipe; more than this is a
// flood that would otherwise grow the daemon's memory until the deadline.
constexpr std::size_t maxOutputBytes = std::size_t{1} << 20;

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// True once `fd` is ready (or has hung up); false when the deadline has passed first.
bool waitReady(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int n = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (errno != EINTR) {
            throwErrno(errno, "poll");
        }
    }
}

// Appends everything up to end of file; false on the deadline or when the output grows past
// maxOutputBytes.
bool readToEnd(int fd, Clock::time_point deadline, std::string& out) {
    char buffer[16384];
    for (;;) {
        if (!waitReady(fd, deadline)) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throwErrno(errno, "read");
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > maxOutputBytes) {
            return false;
        }
    }
}

std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A launched pmset child, the leader of its own process group (see SpawnedChild).
class Child {
public:
    static Child launch(const std::string& executable, const std::vector<std::string>& arguments,
                        int outputFd) {
        std::vector<std::string> argv;
        argv.reserve(arguments.size() + 1);
        argv.push_back(executable);
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        SpawnFileActions actions;
        actions.dupTo(outputFd, STDOUT_FILENO);
        actions.dupTo(outputFd, STDERR_FILENO);
        actions.closeFrom(STDERR_FILENO + 1);
        // The daemon ignores and blocks SIGTERM and SIGINT; a child inheriting that could not be
        // ended on a time-out. Its own process group lets the time-out reach its descendants too.
        SpawnAttributes attributes;
        attributes.defaultSignals();
        attributes.ownProcessGroup();
        return Child(SpawnedChild::launch(argv, false, &actions, &attributes));
    }

    // True once the child has ended; false when the deadline has passed first.
    bool waitForExit(Clock::time_point deadline) { return waitReady(process_.pidfd(), deadline); }

    // Reaps the ended (or ending) child: its exit status, or the number of the signal that ended
    // it. Throws std::system_error when it cannot be reaped.
    int reap() {
        const int status = process_.wait();
        return WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    }

    // Sends the group SIGTERM now and leaves the rest to a detached thread: SIGKILL to whatever of
    // the group outlives the grace, then the reaping. `pipe` is drained meanwhile so that a writer
    // blocked on a full pipe can take the signal. Never waits out the grace itself.
    static void endInBackground(Child child, UniqueFd pipe) noexcept {
        child.process_.signalWithGroup(SIGTERM);
        try {
            std::thread([child = std::move(child), pipe = std::move(pipe)]() mutable {
                child.finishAfterTermination(pipe);
            }).detach();
        } catch (...) {
            // No thread: the child's destructor has killed and reaped it instead.
        }
    }

private:
    explicit Child(SpawnedChild process) noexcept : process_(std::move(process)) {}

    void finishAfterTermination(UniqueFd& pipe) noexcept {
        const auto graceEnd = Clock::now() + terminationGrace;
        bool exited = false;
        bool closed = !pipe.valid();
        char scratch[16384];
        while (!(exited && closed)) {
            pollfd entries[2] = {{exited ? -1 : process_.pidfd(), POLLIN, 0},
                                 {closed ? -1 : pipe.get(), POLLIN, 0}};
            const int n = ::poll(entries, 2, millisecondsUntil(graceEnd));
            if (n < 0 && errno != EINTR) {
                break;
            }
            if (n == 0 && Clock::now() >= graceEnd) {
                break;
            }
            if (n <= 0) {
                continue;
            }
            exited = exited || entries[0].revents != 0;
            if (entries[1].revents != 0) {
                const ssize_t got = ::read(pipe.get(), scratch, sizeof scratch);
                closed = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
            }
        }
        // Also reaches descendants that closed the pipe but ignore SIGTERM; the unreaped child
        // keeps the group's id from being reused until then.
        process_.killAndReap();
    }

    SpawnedChild process_;
};

} // namespace

std::string SystemPMSetRunner::run(const PMSetCommand& command) {
    auto [readEnd, writeEnd] = makePipe();
    Child child = Child::launch(executable_, command.arguments(), writeEnd.get());
    // Only the child may hold the write end, so that end of file means it and its heirs are done.
    writeEnd.reset();
    const auto deadline = Clock::now() + timeLimit;

    // The pipe is read only once the child has ended; a child whose output overfills the pipe
    // therefore never ends and times out.
    std::string bytes;
    if (!child.waitForExit(deadline) || !readToEnd(readEnd.get(), deadline, bytes)) {
        Child::endInBackground(std::move(child), std::move(readEnd));
        throw PowerHelperError::commandFailed("timed out");
    }
    const int status = child.reap();
    // pmset writes ASCII, which is valid UTF-8 as it is.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string text = ascii ? std::move(bytes) : decodeUtf8Lossy(bytes);
    if (status == 0) {
        return text;
    }
    throw PowerHelperError::commandFailed("exit " + std::to_string(status) + ": " +
                                          std::string(trimmingWhitespacesAndNewlines(text)));
}

} // namespace zelvo

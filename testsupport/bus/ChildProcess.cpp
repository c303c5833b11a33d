/*
 * Starts and ends child processes for tests. makePipe, exitStatusOf, reap, waitForExitKeepingPid
 * and readLine are the small pieces, and ChildProcess puts them together. Its constructor wires
 * the standard streams through spawn file actions and runs the program under setpriv as the leader
 * of its own process group, so the process id is also the group id. stop() signals that whole
 * group, waits without reaping, then kills and reaps. Because the leader stays unreaped until the
 * final kill, the group id cannot pass to an unrelated process in between.
 */
#include "ChildProcess.h"

#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zelvo::testbus {

Pipe makePipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program exec'd later; a file action that dups an end
    // onto a standard descriptor still passes it on, since dup2 clears the flag on the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int exitStatusOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // Follows the shell's convention: a child ended by SIGKILL (9) reports 137.
        return 128 + WTERMSIG(status);
    }
    // Neither exited nor signalled, such as a stopped child.
    return -1;
}

int reap(pid_t pid) {
    int status = 0;
    // Only EINTR is retried; any other error, such as a pid that was already reaped, gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitStatusOf(status);
}

bool waitForExitKeepingPid(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable. With WNOHANG the call returns 0 while the child is
        // still running but leaves si_pid at 0, so the pid check tells the two cases apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readLine(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string read;
    while (read.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out again each round, so the whole call waits at most bound,
        // however many partial reads it takes.
        if (left.count() <= 0) {
            throw std::runtime_error("no full line within " + std::to_string(bound.count()) +
                                     " ms");
        }
        pollfd readable{fd, POLLIN, 0};
        // When EINTR interrupts poll, the loop goes on to the read and then checks the deadline
        // again.
        if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            throw std::runtime_error("the writer closed before a full line");
        }
        if (n > 0) {
            read.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Anything after the first newline is discarded.
    return read.substr(0, read.find('\n'));
}

std::vector<std::string> killedWithParent(std::vector<std::string> argv) {
    // For example, {"dbus-daemon", "--nofork"} becomes {"setpriv", "--pdeathsig", "KILL", "--",
    // "dbus-daemon", "--nofork"}.
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                           int standardOutput) {
    SpawnFileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    // Standard error is opened before the dup below, so when no standardOutput is given, standard
    // output copies the descriptor that already appends to log.
    actions.open(STDERR_FILENO, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    actions.dupTo(standardOutput >= 0 ? standardOutput : STDERR_FILENO, STDOUT_FILENO);
    SpawnAttributes attributes;
    attributes.defaultSignals();
    // Being the group leader makes pid_ usable as a group id in kill(-pid_, ...).
    attributes.ownProcessGroup();
    pid_ = spawnProcess(killedWithParent(argv), true, &actions, &attributes);
}

// The moved-from object holds -1, so its destructor's stop() returns at once.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child this object already holds is stopped and reaped before the other's is taken
        // over.
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

bool ChildProcess::hasExited() const {
    // A zero bound makes this a single check that never sleeps.
    return pid_ > 0 && waitForExitKeepingPid(pid_, std::chrono::milliseconds(0));
}

void ChildProcess::signal(int signal) const {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(-pid_, SIGTERM);
    waitForExitKeepingPid(pid_, grace);
    // The group id stays reserved while the leader is unreaped, so this cannot hit a stranger.
    ::kill(-pid_, SIGKILL);
    // pid_ becomes -1 before the reap, so a second stop() or the destructor returns -1 straight
    // away.
    return reap(std::exchange(pid_, -1));
}

} // namespace zelvo::testbus

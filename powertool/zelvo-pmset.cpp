// zelvo-pmset: the power setting SleepDisabled over a logind inhibitor lock.
//
//   zelvo-pmset -g                    prints "SleepDisabled 1" while logind lists any part of
//                                     our holder's lock, else "SleepDisabled 0"
//   zelvo-pmset -a disablesleep 1|0   takes or releases the lock, returning once -g reads it so
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 usage error. The setting
// belongs to the process that ran the tool: only the holder started for it counts, and the lock
// ends with that process.

#include "ControlSocket.h"
#include "Holder.h"
#include "InhibitorLock.h"
#include "Login1.h"
#include "Pidfd.h"
#include "ToolArguments.h"
#include "ToolFailure.h"
#include "ToolLimits.h"
#include "UniqueFd.h"
#include "WriteAll.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zelvo;
using namespace zelvo::powertool;

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// The pid of our live holder: whoever listens under the owner's name, if it is root.
std::optional<pid_t> liveHolder(pid_t owner) {
    const auto peer = ControlSocket::connect(owner, ToolLimits::controlConnect);
    if (peer && peer->uid == 0) {
        return peer->pid;
    }
    return std::nullopt;
}

int readSetting() {
    const std::optional<pid_t> holder = liveHolder(::getppid());
    const auto rows = Login1::connect().listInhibitors();
    const std::string line =
        "SleepDisabled " + std::to_string(sleepDisabledValue(rows, holder)) + "\n";
    return writeAll(STDOUT_FILENO, line) ? exitSuccess : exitFailure;
}

// A pidfd for the process that ran the tool, proven to be that process: it is still our parent
// after the pidfd was taken, so the pid had not been reused.
UniqueFd ownerPidfd(pid_t owner) {
    UniqueFd pidfd;
    try {
        pidfd = openPidfd(owner);
    } catch (const std::system_error& error) {
        throw ToolFailure(std::string("cannot watch the process that ran zelvo-pmset: ") +
                          std::strerror(error.code().value()));
    }
    if (::getppid() != owner) {
        throw ToolFailure("the process that ran zelvo-pmset has ended");
    }
    return pidfd;
}

// Ends a holder this run started and waits for it: the next run must not find it on its way out.
// Still our unreaped child, so the pid cannot have been reused; SIGKILL ends it at once, its lock
// with it, and the name it leaves is removed by the next claim.
void endStarted(pid_t holder) {
    ::kill(holder, SIGKILL);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void checkRoot(const ControlSocket::Peer& peer, pid_t owner) {
    if (peer.uid != 0) {
        throw ToolFailure("the control socket " + ControlSocket::pathFor(owner).native() +
                          " belongs to uid " + std::to_string(peer.uid) + ", not to root");
    }
}

void disableSleep() {
    const pid_t owner = ::getppid();
    UniqueFd pidfd = ownerPidfd(owner);
    Login1 login1 = Login1::connect();
    ControlSocket::prepareDirectory();
    if (std::optional<ControlSocket::Peer> found =
            ControlSocket::connect(owner, ToolLimits::controlConnect)) {
        checkRoot(*found, owner);
        if (listsLockOf(login1.listInhibitors(), found->pid)) {
            return;
        }
        // A holder whose lock logind no longer lists in full (logind lost its record of a part,
        // or of all of it) would keep every later hold from taking one: it goes, and a fresh one
        // takes the lock. One that is ending by itself may not answer; the name is free once it
        // has gone.
        (void)ControlSocket::requestRelease(*found, ToolLimits::releaseAnswer);
    }
    std::optional<ControlSocket::Claimed> claimed = ControlSocket::claim(owner);
    if (!claimed) {
        throw ToolFailure("the lock holder without its lock did not end when asked");
    }
    const pid_t started = startHolder(std::move(*claimed), std::move(pidfd));
    // Read back through the control socket, then logind's listing, which must hold the whole
    // lock: a part alone reads 1 too, but a raise keeps only what it asked for.
    const auto peer = ControlSocket::connect(owner, ToolLimits::controlConnect);
    if (!peer || peer->pid != started) {
        endStarted(started);
        throw ToolFailure("the lock holder stopped answering on " +
                          ControlSocket::pathFor(owner).native());
    }
    if (!listsLockOf(login1.listInhibitors(), started)) {
        // A lock that -g does not count is not kept.
        endStarted(started);
        throw ToolFailure("logind does not list the lock as taken");
    }
}

// Ends any holder of ours, whatever -g would read: a holder whose lock logind lost still goes.
void enableSleep() {
    const auto peer = ControlSocket::connect(::getppid(), ToolLimits::controlConnect);
    if (!peer || peer->uid != 0) {
        return; // no holder of ours: the setting is already 0
    }
    if (ControlSocket::requestRelease(*peer, ToolLimits::releaseAnswer) ==
        ControlSocket::Answer::refused) {
        throw ToolFailure("the lock holder refused the release");
    }
    // Released or not, logind decides: closing the descriptor may take a moment to show.
    Login1 login1 = Login1::connect();
    const auto bound = std::chrono::steady_clock::now() + ToolLimits::releaseListing;
    while (listsAnyPartOf(login1.listInhibitors(), peer->pid)) {
        if (std::chrono::steady_clock::now() >= bound) {
            throw ToolFailure("logind still lists the lock after its release");
        }
        std::this_thread::sleep_for(ToolLimits::releasePollInterval);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::optional<ToolOperation> operation = parseArguments(arguments);
    if (!operation) {
        (void)writeAll(STDERR_FILENO, std::string(usageLine) + "\n");
        return exitUsage;
    }
    try {
        if (operation->kind == ToolOperation::Kind::read) {
            return readSetting();
        }
        if (operation->sleepDisabled) {
            disableSleep();
        } else {
            enableSleep();
        }
        return exitSuccess;
    } catch (const std::exception& error) {
        (void)writeAll(STDERR_FILENO, std::string("zelvo-pmset: ") + error.what() + "\n");
        return exitFailure;
    }
}

#include "KeepAwakeSupervisor.h"

#include "KeepAwakeSession.h"
#include "Pidfd.h"
#include "Spawn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace zelvo {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The signals that would end keep-awake by their default action and can be taken instead.
sigset_t endingSignals() {
    sigset_t set;
    sigfillset(&set);
    // Not catchable; raised by the process on itself and must still end it; ignored instead
    // (SIGPIPE); or not ending the process by default.
    for (const int keep :
         {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGPIPE, SIGCHLD,
          SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGURG}) {
        sigdelset(&set, keep);
    }
    return set;
}

// A timer on the sessions' clock that fires once at an instant, or never.
class DueTimer {
public:
    DueTimer() : fd_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC)) {
        if (!fd_.valid()) {
            throwErrno("timerfd_create");
        }
    }

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

    void fireAt(std::optional<Instant> due) {
        itimerspec timing{};
        if (due) {
            // Rounded up, so that it never fires before `due`; never zero, which would disarm it.
            // A time already past fires at once.
            const double seconds = std::max(due->seconds, 1e-9);
            auto whole = static_cast<time_t>(std::floor(seconds));
            auto nanoseconds = static_cast<long>(std::ceil((seconds - std::floor(seconds)) * 1e9));
            if (nanoseconds >= 1'000'000'000L) {
                ++whole;
                nanoseconds = 0;
            }
            timing.it_value.tv_sec = whole;
            timing.it_value.tv_nsec = nanoseconds;
        }
        if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &timing, nullptr) != 0) {
            throwErrno("timerfd_settime");
        }
    }

    // Takes the expiry, so the descriptor is no longer readable.
    void acknowledge() const noexcept {
        std::uint64_t expirations = 0;
        // How many does not matter: expiries that fell due during a slow call give one renewal.
        [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &expirations, sizeof expirations);
    }

private:
    UniqueFd fd_;
};

} // namespace

KeepAwakeSupervisor::KeepAwakeSupervisor(KeepAwakeRequest request, Report report)
    : request_(std::move(request)), report_(std::move(report)) {
    const sigset_t taken = endingSignals();
    // Blocked from now on, these signals wait in the signalfd, even during a blocking call.
    if (::sigprocmask(SIG_BLOCK, &taken, &callerMask_) != 0) {
        throwErrno("sigprocmask");
    }
    signals_ = UniqueFd(::signalfd(-1, &taken, SFD_CLOEXEC));
    if (!signals_.valid()) {
        throwErrno("signalfd");
    }
    // A child gets back what keep-awake changes here, as the caller had it.
    sigemptyset(&childDefaults_);
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, &previous) != 0) {
        throwErrno("sigaction");
    }
    if (previous.sa_handler != SIG_IGN) {
        sigaddset(&childDefaults_, SIGPIPE);
    }
    // An inherited SIG_IGN would let the kernel reap the child before its status is read.
    std::signal(SIGCHLD, SIG_DFL);
    if (request_.pid) {
        try {
            watched_ = openPidfd(*request_.pid);
        } catch (const std::system_error& error) {
            throw std::invalid_argument("cannot watch process " + std::to_string(*request_.pid) +
                                        ": " + std::strerror(error.code().value()));
        }
    }
}

int KeepAwakeSupervisor::run() {
    // The child is declared before the session, so that whatever ends run() releases first and
    // only then ends a command still running (a local failure leaves nothing to watch it).
    std::optional<SpawnedChild> child;
    KeepAwakeSession session(client_, request_.choices, KeepAwakeSession::clockNow(),
                             request_.renewalSeconds);
    if (!request_.command.empty()) {
        try {
            SpawnAttributes attributes;
            attributes.signals(callerMask_, childDefaults_);
            child.emplace(SpawnedChild::launch(request_.command, true, nullptr, &attributes));
        } catch (const std::system_error& error) {
            report_("cannot run " + request_.command[0] + ": " +
                    std::strerror(error.code().value()));
            try {
                session.stop();
            } catch (const std::exception& releaseError) {
                report_(std::string("release failed: ") + releaseError.what());
            }
            return error.code().value() == ENOENT ? 127 : 126;
        }
    }
    // The policy is asked once at once, so that a battery already low releases without waiting
    // for the first renewal.
    if (const auto status = consult(session, child.has_value())) {
        return *status;
    }
    DueTimer timer;
    const int watchedFd = child ? child->pidfd() : watched_.get();
    for (;;) {
        timer.fireAt(session.holding() ? std::optional(session.nextDue()) : std::nullopt);
        pollfd fds[] = {
            {signals_.get(), POLLIN, 0}, {timer.fd(), POLLIN, 0}, {watchedFd, POLLIN, 0}};
        if (::poll(fds, watchedFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("poll");
        }
        if (watchedFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0 && takeSignal(child ? &*child : nullptr)) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            timer.acknowledge();
            if (const auto status = consult(session, child.has_value())) {
                return *status;
            }
        }
    }
    if (!child) {
        session.stop();
        return 0;
    }
    const int status = shellExitStatus(child->wait());
    // After a command ran, its status is what counts; a failed release is still reported.
    try {
        session.stop();
    } catch (const std::exception& error) {
        report_(std::string("release failed: ") + error.what());
    }
    return status;
}

std::optional<int> KeepAwakeSupervisor::consult(KeepAwakeSession& session, bool childRuns) {
    const auto tick = session.renewIfDue(KeepAwakeSession::clockNow(), battery_.read());
    if (tick.decision.keep()) {
        if (!tick.failure.empty()) {
            report_("renewal failed, retrying in the next interval: " + tick.failure);
        }
        return std::nullopt;
    }
    report_("stopped keeping awake: " + tick.decision.explanation);
    if (childRuns) {
        if (!tick.failure.empty()) {
            report_("release failed: " + tick.failure);
        }
        return std::nullopt;
    }
    if (tick.failure.empty()) {
        return 0;
    }
    if (tick.failureFromHelper) {
        throw HelperRequestFailed(tick.failure);
    }
    throw HelperUnreachable(tick.failure);
}

// True when keep-awake should stop now; with a child it goes on until the child ends.
bool KeepAwakeSupervisor::takeSignal(const SpawnedChild* child) {
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info) {
        return false;
    }
    if (child == nullptr) {
        return true;
    }
    // A terminal's interrupt already reached a child in our process group; sending it again
    // would look like a second interrupt to the command.
    const bool fromTerminal = info.ssi_code == SI_KERNEL;
    if (!fromTerminal || ::getpgid(child->pid()) != ::getpgrp()) {
        (void)child->signal(static_cast<int>(info.ssi_signo));
    }
    return false;
}

} // namespace zelvo

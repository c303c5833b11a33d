#pragma once

#include "KeepAwakePolicy.h"
#include "PowerHelperClient.h"
#include "PowerHelperConstants.h"
#include "UPowerBattery.h"
#include "UniqueFd.h"

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo {

class KeepAwakeSession;
class SpawnedChild;

// What keep-awake waits for, and the person's choices.
struct KeepAwakeRequest {
    KeepAwakeChoices choices;
    // Keep awake until this process ends.
    std::optional<pid_t> pid;
    // Or run this command as a child and keep awake until it ends. With neither: until a signal.
    std::vector<std::string> command;
    double renewalSeconds = PowerHelperConstants::renewalSeconds;
};

// The command line's keep-awake: a KeepAwakeSession for as long as a child command runs, a watched
// process lives, or (with neither) until a signal, reading the battery through UPower at every
// renewal. Tells the person what happened through `report`, one line per call, without a prefix.
//
// It owns the process's signals from construction for good (a program ends when run() returns):
// every signal whose default action would end the process is blocked and taken at one point,
// except SIGKILL and SIGSTOP, which cannot be, and the faults a process raises on itself
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS); SIGPIPE is ignored, so that a report on a
// closed pipe fails quietly. So every end after the first hold, short of SIGKILL or a crash,
// releases first. Single-threaded use only.
class KeepAwakeSupervisor {
public:
    using Report = std::function<void(const std::string& line)>;

    // Throws std::invalid_argument when the process to watch cannot be (it does not exist, say),
    // std::system_error when the signals cannot be taken over. Holds nothing yet.
    KeepAwakeSupervisor(KeepAwakeRequest request, Report report);

    // Holds, then waits and renews:
    // - the child or the watched process ends: releases (with a child, a failed release is
    //   reported and the child's status returned: its exit status, 128 + the number of the signal
    //   that ended it, 127 when it cannot be found, 126 when it cannot be run);
    // - a signal: with a child, it is passed on (unless a terminal already sent it to the child's
    //   process group) and the child waited for; without one, releases and returns 0;
    // - the policy says stop: releases at once, reports why, and returns 0 unless a child runs,
    //   which is then waited for as before, without renewals;
    // - a renewal fails: reports it and retries at the next interval.
    // Throws HelperRequestFailed or HelperUnreachable when the first hold fails (nothing is run
    // then), or, without a child, when the last release fails; std::system_error for a local
    // failure (timerfd, poll, waitpid), always after releasing, and then after killing a child
    // that still runs (its process group with it), since nothing would watch it any more.
    int run();

private:
    // Asks the session to renew or stop, and reports what happened. The status to end with when
    // keep-awake ends here (stopped, and no child to wait for); throws as run() does for a failed
    // last release.
    std::optional<int> consult(KeepAwakeSession& session, bool childRuns);
    bool takeSignal(const SpawnedChild* child);

    KeepAwakeRequest request_;
    Report report_;
    sigset_t callerMask_{};
    sigset_t childDefaults_{};
    UniqueFd signals_;
    UniqueFd watched_;
    PowerHelperClient client_;
    UPowerBattery battery_;
};

} // namespace zelvo

#include "Daemon.h"

#include "InstanceLock.h"
#include "Listener.h"
#include "Log.h"
#include "PowerHelperConstants.h"
#include "PowerHelperError.h"
#include "PowerHelperService.h"
#include "PowerStateFile.h"
#include "Process.h"
#include "SystemPMSetRunner.h"

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace zelvo {

namespace {

void reportStartupFailure(const std::exception& error) {
    writeStandardErrorLine("ZelvoPowerHelper startup failed: " + descriptionOf(error));
}

} // namespace

void runDaemon(const DaemonPaths& paths) {
    if (::geteuid() != 0) {
        writeStandardErrorLine("ZelvoPowerHelper must be launched by its approved daemon service.");
        dispatch::exitProcess(1);
    }
    // Every resource start-up takes is taken inside one of the two blocks below: whichever cannot
    // be had (a descriptor, a thread, the lock, the bus) ends the process with one line and status
    // 1. All of them are kept for the life of the process: this function never returns.
    std::unique_ptr<InstanceLock> lock;
    std::shared_ptr<PowerLeaseManager> lease;
    try {
        // Before any thread exists, so every thread inherits the mask and the termination signals
        // are only ever taken by the monitoring's sources on the queue: one that arrives during
        // start-up waits for them instead of ending the process halfway. SIGCHLD is blocked too,
        // since the runner waits on its children through pidfds and the parked main thread need
        // not wake for each pmset run. Children start with an empty mask.
        for (const int signalNumber : PowerHelperService::terminationSignals) {
            dispatch::blockSignals({signalNumber});
        }
        dispatch::blockSignals({SIGCHLD});
        // The runner reaps each pmset child itself. A SIGCHLD that the launching parent left
        // ignored would have the kernel reap them first, and every run would then fail in waitpid.
        dispatch::defaultSignal(SIGCHLD);
        // A write to a closed pipe or socket is an error to report, not a reason to end with the
        // setting raised. Children get the default back.
        if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            throw std::system_error(errno, std::generic_category(), "signal");
        }
        auto store = std::make_unique<PowerStateFile>(paths.statePath);
        // Before the state file is read: a second instance must not even look at it.
        lock = std::make_unique<InstanceLock>(*store);
        lease = std::make_shared<PowerLeaseManager>(
            std::make_unique<SystemPMSetRunner>(paths.pmset), std::move(store), Instant::now());
    } catch (const std::exception& error) {
        reportStartupFailure(error);
        dispatch::exitProcess(1);
    }
    if (const auto& recoveryError = lease->recoveryError()) {
        writeStandardErrorLine("ZelvoPowerHelper startup restore failed; retrying: " +
                               *recoveryError);
    }

    std::shared_ptr<PowerHelperService> service;
    std::unique_ptr<transport::Listener> listener;
    // Settled once the start has succeeded or failed. The first item on the queue waits for it, so
    // nothing queued behind it (a tick, a termination signal that came during start-up) runs on an
    // unfinished start: a failed start always ends with status 1, after its one line.
    std::promise<bool> started;
    bool gated = false;
    try {
        service = std::make_shared<PowerHelperService>(lease);
        service->queue().async([lease, outcome = started.get_future().share()] {
            if (!outcome.get()) {
                PowerHelperService::endProcess(*lease, 1);
            }
        });
        gated = true;
        listener = std::make_unique<transport::Listener>(
            std::string(PowerHelperConstants::machServiceName));
        // The text is for the original platform; on Linux setting it enforces the caller rule.
        listener->setConnectionCodeSigningRequirement(
            std::string(PowerHelperConstants::clientRequirement));
        listener->setDelegate(service);
        service->startMonitoring();
        // A bus that cannot be reached, or a name that another connection owns, ends the start:
        // nobody could renew a hold through this process. Losing the bus later does not.
        listener->resume();
    } catch (const std::exception& error) {
        reportStartupFailure(error);
        listener.reset();
        // The manager may already hold the setting (a live hold adopted from an earlier run), and
        // no client can renew it now: put it back first, on the queue once the gate is there.
        if (gated) {
            started.set_value(false);
            dispatch::dispatchMain();
        }
        // No gate means no monitoring: nothing but this thread uses the manager.
        PowerHelperService::endProcess(*lease, 1);
    }
    started.set_value(true);
    dispatch::dispatchMain();
}

} // namespace zelvo

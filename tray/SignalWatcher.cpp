/*
 * Reads the blocked termination signals through a signalfd watched by a QSocketNotifier. Each
 * burst of signals becomes one call of onSignal_ from the event loop of the thread the watcher
 * lives on. A signalfd only receives signals that are blocked, which is why
 * blockTerminationSignals() must run first.
 */
#include "SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace zelvo::tray {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void SignalWatcher::blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
}

SignalWatcher::SignalWatcher(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    const sigset_t set = terminationSignals();
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info{};
        bool caught = false;
        // The fd is non-blocking, so this loop drains every pending signal and then stops when
        // read() fails on the empty queue; several signals that arrive together produce one call.
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            caught = true;
        }
        if (caught) {
            onSignal_();
        }
    });
}

SignalWatcher::~SignalWatcher() = default;

} // namespace zelvo::tray

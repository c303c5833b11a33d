#pragma once

#include "UniqueFd.h"

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace zelvo::tray {

// Turns SIGTERM, SIGINT and SIGHUP (a logout or shutdown that ends the app, a terminal closed)
// into one call on the GUI thread, so that the app quits through its normal path and releases its
// hold. blockTerminationSignals() must run in main before any thread is started, so that every
// thread inherits the block and the signals wait in the signalfd instead of killing the process.
class SignalWatcher final : public QObject {
    Q_OBJECT
public:
    static void blockTerminationSignals();

    // Throws std::system_error when the signalfd cannot be made.
    explicit SignalWatcher(std::function<void()> onSignal, QObject* parent = nullptr);
    ~SignalWatcher() override;

private:
    UniqueFd fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
};

} // namespace zelvo::tray

/*
 * Keeps the tray's on/off state, the chosen duration and the helper's availability on the GUI
 * thread, and drives a HelperWorker on a thread of its own: each request goes to it as a queued
 * call carrying the current session number, and its signals come back queued to the on* slots.
 * Each switch-on increments session_, so results from an earlier session are dropped when they
 * arrive. statusLine() derives the menu text from availability_, on_, granted_ and endsAt_.
 * Shutdown runs a blocking releaseNow on the worker before its thread stops and the worker is
 * destroyed.
 */
#include "KeepAwakeController.h"

#include "DesktopNotifier.h"
#include "KeepAwakeRenewal.h"
#include "PowerHelperConstants.h"

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace zelvo::tray {

namespace {

// A renewal or release that takes longer than this counts as the helper being unreachable. Well
// inside a lease, so that a hung helper is noticed while the last lease still runs.
constexpr std::chrono::milliseconds callTimeout{10'000};

// With no passwd entry for this uid, the advice names USER instead of a login name.
QString userName() {
    if (const passwd* entry = ::getpwuid(::getuid())) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QStringLiteral("USER");
}

} // namespace

KeepAwakeController::KeepAwakeController(TraySettings& settings, DesktopNotifier& notifier,
                                         QObject* parent)
    : QObject(parent), settings_(settings), notifier_(notifier),
      duration_(settings.defaultDuration()) {
    worker_ = std::make_unique<HelperWorker>(
        keepAwakeRenewalSeconds(std::getenv("ZELVO_POWER_RENEWAL_SECONDS")), callTimeout);
    // Moved before the thread starts and before any call is queued, so every slot runs on the
    // helper thread and the worker's client, battery reader and timer are made there.
    worker_->moveToThread(&thread_);
    connect(worker_.get(), &HelperWorker::reachable, this, &KeepAwakeController::onReachable);
    connect(worker_.get(), &HelperWorker::unavailable, this, &KeepAwakeController::onUnavailable);
    connect(worker_.get(), &HelperWorker::holding, this, &KeepAwakeController::onHolding);
    connect(worker_.get(), &HelperWorker::ended, this, &KeepAwakeController::onEnded);
    connect(worker_.get(), &HelperWorker::releaseFailed, this,
            &KeepAwakeController::onReleaseFailed);
    thread_.setObjectName(QStringLiteral("helper"));
    thread_.start();
    // Queued once the thread runs; the status reads as checking until reachable or unavailable
    // comes back.
    recheck();
}

KeepAwakeController::~KeepAwakeController() {
    shutdown();
}

QString KeepAwakeController::statusLine() const {
    switch (availability_) {
    case Availability::checking:
        return tr("Looking for the power helper…");
    case Availability::notMember: {
        const QString group = QString::fromUtf8(PowerHelperConstants::clientGroup.data(),
                                                PowerHelperConstants::clientGroup.size());
        return tr("You are not in the group %1: ask an administrator to run `adduser %2 %1`, "
                  "then log in again.")
            .arg(group, userName());
    }
    case Availability::unreachable:
        return tr("The power helper cannot be reached (%1). Is the package zelvo-power installed?")
            .arg(unavailableReason_);
    case Availability::ready:
        break;
    }
    // Only a helper found reachable gets this far; the rest depends on the switch and the grant.
    if (!on_) {
        return tr("Off: the laptop sleeps when its lid is closed");
    }
    if (!granted_) {
        return tr("Turning on…");
    }
    if (!endsAt_) {
        return tr("Awake with the lid closed until turned off");
    }
    const double left = endsAt_->timeIntervalSince(KeepAwakeSession::clockNow());
    return tr("Awake with the lid closed: %1").arg(QString::fromStdString(formatTimeLeft(left)));
}

void KeepAwakeController::setOn(bool on) {
    // Switching on waits for canSwitch(); switching off while on is always carried out.
    if (on == on_ || (on && !canSwitch())) {
        return;
    }
    on_ = on;
    // Cleared so the line reads as turning on until the worker's first holding signal for the new
    // session.
    granted_ = false;
    endsAt_.reset();
    if (on) {
        startSession();
    } else {
        // The number is captured now: the worker's stop ignores any other number, so this stop
        // cannot end a session started after it.
        toWorker([session = session_](HelperWorker& worker) { worker.stop(session); });
    }
    emit changed();
}

void KeepAwakeController::setDuration(std::optional<std::chrono::minutes> duration) {
    duration_ = duration;
    if (on_) {
        // The chosen time restarts from now; choicesFromNow() also moves endsAt_.
        changeSession(choicesFromNow());
    }
    emit changed();
}

void KeepAwakeController::settingsChanged() {
    if (!on_) {
        return;
    }
    KeepAwakeChoices choices = choicesFromSettings();
    if (endsAt_) {
        // The end stays where it was: what is left of the chosen time counts from now.
        const double left = endsAt_->timeIntervalSince(KeepAwakeSession::clockNow());
        // Example: 90.2 s left becomes 91 s, so the end never moves earlier; an end already passed
        // becomes 0 s.
        choices.duration =
            std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::max(left, 0.0))));
    }
    changeSession(std::move(choices));
}

void KeepAwakeController::changeSession(KeepAwakeChoices choices) {
    // The same session with new choices: ending it and starting another would release the hold
    // in between, and a laptop with its lid closed could suspend in that gap.
    toWorker([session = session_, choices = std::move(choices)](HelperWorker& worker) {
        worker.change(session, choices);
    });
}

void KeepAwakeController::startSession() {
    // Incremented before the choices are captured, so the worker tags its signals with the new
    // number that onHolding and onEnded compare against.
    ++session_;
    toWorker([session = session_, choices = choicesFromNow()](HelperWorker& worker) {
        worker.start(session, choices);
    });
}

KeepAwakeChoices KeepAwakeController::choicesFromNow() {
    KeepAwakeChoices choices = choicesFromSettings();
    if (duration_) {
        choices.duration = *duration_;
        // Example: 30 minutes sets the end 1800 s after now; this copy serves the status line and
        // settingsChanged().
        endsAt_ = KeepAwakeSession::clockNow().addingSeconds(
            static_cast<double>(std::chrono::seconds(*duration_).count()));
    } else {
        endsAt_.reset();
    }
    return choices;
}

KeepAwakeChoices KeepAwakeController::choicesFromSettings() const {
    KeepAwakeChoices choices;
    // A floor of 0 or less leaves batteryFloorPercent at its default.
    if (const int floor = settings_.batteryFloorPercent(); floor > 0) {
        choices.batteryFloorPercent = floor;
    }
    choices.stopWhenUnplugged = settings_.switchOffWhenUnplugged();
    return choices;
}

void KeepAwakeController::recheck() {
    // statusLine() checks availability before on_, so marking it as checking while on would hide
    // the running session's line.
    if (on_) {
        return;
    }
    availability_ = Availability::checking;
    toWorker([](HelperWorker& worker) { worker.probe(); });
    emit changed();
}

void KeepAwakeController::toWorker(std::function<void(HelperWorker&)> call) {
    // After shutdown worker_ is null and the call is dropped.
    if (worker_) {
        // With the worker as the context object, the lambda runs on the worker's thread, after any
        // call queued before it.
        QMetaObject::invokeMethod(
            worker_.get(), [worker = worker_.get(), call = std::move(call)] { call(*worker); },
            Qt::QueuedConnection);
    }
}

void KeepAwakeController::releaseNow() {
    if (!worker_) {
        return;
    }
    // Blocks the GUI thread until the worker has released and let go of its timer and bus
    // connections.
    QMetaObject::invokeMethod(worker_.get(), &HelperWorker::releaseNow,
                              Qt::BlockingQueuedConnection);
    // Reset here as well, since the worker's ended signal for this release reaches onEnded only
    // later, queued.
    on_ = false;
    granted_ = false;
    endsAt_.reset();
    emit changed();
}

void KeepAwakeController::shutdown() {
    if (!worker_) {
        return;
    }
    releaseNow();
    // releaseNow is the worker's last call, as HelperWorker requires; wait() lets worker_ be
    // destroyed from this thread once its own has ended.
    thread_.quit();
    thread_.wait();
    worker_.reset();
}

void KeepAwakeController::onReachable() {
    availability_ = Availability::ready;
    emit changed();
}

void KeepAwakeController::onUnavailable(SessionEnd end, const QString& reason) {
    // Any value other than notMember counts as unreachable.
    availability_ =
        end == SessionEnd::notMember ? Availability::notMember : Availability::unreachable;
    unavailableReason_ = reason;
    emit changed();
}

void KeepAwakeController::onHolding(quint64 session) {
    if (session != session_ || !on_) {
        return;
    }
    // A renewal brings the time left up to date; the menu and tooltip are redrawn (and sent over
    // the bus to the tray) only when the line has changed, once a minute at most.
    const QString before = statusLine();
    // The first holding turns the line from turning on to the awake line; later renewals redraw
    // only when the time-left text has changed.
    granted_ = true;
    if (statusLine() != before) {
        emit changed();
    }
}

void KeepAwakeController::onEnded(quint64 session, SessionEnd end, const QString& text) {
    // An end from an earlier session is dropped, such as one still queued when a switch-off is
    // quickly followed by a switch-on.
    if (session != session_) {
        return;
    }
    on_ = false;
    granted_ = false;
    endsAt_.reset();
    switch (end) {
    case SessionEnd::switchedOff:
        break;
    case SessionEnd::policy: {
        // The policy's reason reads on from "Stopped keeping awake: "; alone it is a sentence.
        QString sentence = text;
        if (!sentence.isEmpty()) {
            // Only the first character is raised, and a full stop is added below, so the reason
            // stands alone as a sentence in the notice.
            sentence[0] = sentence[0].toUpper();
        }
        notifier_.notify(tr("Stopped keeping awake"), sentence + QLatin1Char('.'));
        break;
    }
    case SessionEnd::refused:
        notifier_.notify(tr("The power helper refused to keep awake"), text);
        break;
    case SessionEnd::notMember:
    case SessionEnd::unreachable:
        // Availability is set first so that statusLine() yields the group advice or the
        // unreachable reason as the notice's body.
        onUnavailable(end, text);
        notifier_.notify(tr("Stopped keeping awake"), statusLine());
        break;
    }
    emit changed();
}

void KeepAwakeController::onReleaseFailed(const QString& reason) {
    // The reason opens the body as its own sentence, with a full stop added before the note that
    // the lease runs out.
    notifier_.notify(tr("The power helper was not told to stop"),
                     tr("%1. The hold ends by itself within a minute.").arg(reason));
}

} // namespace zelvo::tray

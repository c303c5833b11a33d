#pragma once

#include "HelperWorker.h"

#include <QObject>
#include <QString>
#include <QThread>

// See HelperWorker.h: moc needs only the names.
#ifndef Q_MOC_RUN
#include "TraySettings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#endif

namespace zelvo::tray {

class DesktopNotifier;

// What the menu and the window show and do, on the GUI thread: the switch's state, the line that
// says it, and the person's commands, passed on to the HelperWorker on its own thread. Never waits
// for the helper, except in releaseNow() and shutdown(). Every change of what is shown is announced
// by changed().
class KeepAwakeController final : public QObject {
    Q_OBJECT
public:
    enum class Availability { checking, ready, notMember, unreachable };

    // Starts the worker's thread and asks the helper whether it can be reached.
    KeepAwakeController(TraySettings& settings, DesktopNotifier& notifier,
                        QObject* parent = nullptr);
    // Calls shutdown().
    ~KeepAwakeController() override;

    [[nodiscard]] Availability availability() const noexcept { return availability_; }
    // On, or on its way on.
    [[nodiscard]] bool isOn() const noexcept { return on_; }
    // The switch can be used: the helper was reached.
    [[nodiscard]] bool canSwitch() const noexcept { return availability_ == Availability::ready; }
    // The helper could not be used, and asking again may help.
    [[nodiscard]] bool canRecheck() const noexcept {
        return availability_ == Availability::notMember ||
               availability_ == Availability::unreachable;
    }
    // The duration the next switch-on uses (nothing: until turned off).
    [[nodiscard]] std::optional<std::chrono::minutes> duration() const noexcept {
        return duration_;
    }
    // One line for the tooltip and the window: the state with the time left, or why the switch
    // cannot be used and what to do about it.
    [[nodiscard]] QString statusLine() const;

    void setOn(bool on);
    // Takes effect at once while on: the chosen time then counts from now.
    void setDuration(std::optional<std::chrono::minutes> duration);
    // The battery floor or the unplugged rule changed in the settings. Takes effect at once while
    // on, with the hold kept and the end where it was.
    void settingsChanged();
    // Asks the helper again whether it can be reached (after an administrator acted, say).
    void recheck();
    // Switches off and releases at once, waiting for the helper for at most the call time-out.
    // For the end of the login session, which may yet be cancelled.
    void releaseNow();
    // releaseNow(), then stops the worker's thread. Idempotent. For quitting.
    void shutdown();

signals:
    void changed();

private:
    void onReachable();
    void onUnavailable(SessionEnd end, const QString& reason);
    void onHolding(quint64 session);
    void onEnded(quint64 session, SessionEnd end, const QString& text);
    void onReleaseFailed(const QString& reason);
    void startSession();
    // The choices for a session from now: the duration and the settings. Sets endsAt_ to match.
    KeepAwakeChoices choicesFromNow();
    // The settings' part of the choices: the battery floor and the unplugged rule.
    KeepAwakeChoices choicesFromSettings() const;
    // Hands the running session new choices; no release, so the hold goes on without a break.
    void changeSession(KeepAwakeChoices choices);
    // Queues call to run on the worker's thread; nothing after shutdown().
    void toWorker(std::function<void(HelperWorker&)> call);

    TraySettings& settings_;
    DesktopNotifier& notifier_;
    QThread thread_;
    // Lives on thread_; destroyed by shutdown() once thread_ has finished.
    std::unique_ptr<HelperWorker> worker_;

    Availability availability_ = Availability::checking;
    QString unavailableReason_;
    std::optional<std::chrono::minutes> duration_;
    bool on_ = false;
    bool granted_ = false;
    quint64 session_ = 0;
    // When the current session's chosen time runs out, on the sessions' clock.
    std::optional<Instant> endsAt_;
};

} // namespace zelvo::tray

#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Qt 6.4's moc cannot parse the C++20 standard headers these bring in; it needs only the names.
#ifndef Q_MOC_RUN
#include "Instant.h"
#include "KeepAwakePolicy.h"
#include "PowerHelperClient.h"
#include "UPowerBattery.h"

#include <functional>
#include <memory>
#include <optional>
#endif

namespace zelvo::tray {

// Why a keep-awake session ended.
enum class SessionEnd {
    switchedOff, // the person switched it off (or the app quit): nothing to tell
    policy,  // the chosen time ran out, the battery fell to its floor, or the laptop was unplugged
    refused, // the helper refused the hold; the text is the helper's own words
    notMember,   // the bus refused the caller
    unreachable, // the helper could not be reached for longer than a lease survives
};

// The app's side of the helper, on a thread of its own so that a slow or absent helper never holds
// up the menu: create it, move it to that thread, and reach its slots only through queued calls (or
// a blocking queued call for releaseNow). It owns the client and the renewal timer; all of its work
// runs on that thread, and its signals reach the GUI thread queued.
//
// A session is one switch-on. Each tick reads the power source, asks the policy, and then either
// renews the hold or ends the session; ticks come every renewal interval, and at the moment the
// chosen time runs out. Results carry the session's number, so that the GUI can ignore the words
// of a session it has already left.
class HelperWorker final : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<Instant()>;

    // clock must be monotonic. Each call to the helper gives up after callTimeout.
    HelperWorker(Clock clock, double renewalSeconds, std::chrono::milliseconds callTimeout);
    ~HelperWorker() override;

public slots:
    // Asks the helper for its status: emits reachable(), or unavailable() with the reason.
    void probe();
    // Ends any session, then starts session `session` with these choices: holds at once (after
    // asking the policy) and renews until it ends.
    void start(quint64 session, zelvo::KeepAwakeChoices choices);
    // Ends session `session` (if it is the current one), releasing the hold.
    void stop(quint64 session);
    // Ends the current session, releasing at once; for quitting and the end of the login session.
    void releaseNow();

signals:
    void reachable();
    // end is SessionEnd::notMember or SessionEnd::unreachable.
    void unavailable(zelvo::tray::SessionEnd end, QString reason);
    // The hold of `session` was granted or renewed.
    void holding(quint64 session);
    // `session` ended; text says why (empty for switchedOff).
    void ended(quint64 session, zelvo::tray::SessionEnd end, QString text);
    // The helper could not be told to release; the lease then runs out by itself.
    void releaseFailed(QString reason);

private:
    void tick();
    void scheduleNextTick();
    void endSession(SessionEnd end, const QString& text);
    PowerHelperClient& client();
    UPowerBattery& battery();

    Clock clock_;
    double renewalSeconds_;
    std::chrono::milliseconds callTimeout_;
    // Made on first use, so that they live on the worker's thread.
    std::unique_ptr<PowerHelperClient> client_;
    std::unique_ptr<UPowerBattery> battery_;
    std::unique_ptr<QTimer> timer_;

    quint64 session_ = 0;
    std::optional<KeepAwakePolicy> policy_;
    std::optional<Instant> lastGranted_;
};

} // namespace zelvo::tray

#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Qt 6.4's moc cannot parse the C++20 standard headers these bring in; it needs only the names.
#ifndef Q_MOC_RUN
#include "Instant.h"
#include "KeepAwakePolicy.h"
#include "KeepAwakeSession.h"
#include "PowerHelperClient.h"
#include "UPowerBattery.h"

#include <chrono>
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
// a blocking queued call for releaseNow, which must be the last call before its thread ends; it
// may then be destroyed from any thread). It owns the client, the UPower reader, the renewal loop
// (a KeepAwakeSession) and the timer that drives it; all of its work runs on that thread, and its
// signals reach the GUI thread queued.
//
// A session is one switch-on. The timer fires when the session next needs a look (a renewal, or the
// end of the chosen time); each look reads the battery and lets the session renew or stop. Results
// carry the session's number, so that the GUI can ignore the words of a session it has already
// left.
class HelperWorker final : public QObject {
    Q_OBJECT
public:
    // Each call to the helper gives up after callTimeout; see keepAwakeRenewalSeconds for
    // renewalSeconds.
    HelperWorker(double renewalSeconds, std::chrono::milliseconds callTimeout);
    ~HelperWorker() override;

public slots:
    // Asks the helper for its status: emits reachable(), or unavailable() with the reason.
    void probe();
    // Ends any session, then starts session `session` with these choices: holds at once and
    // renews until it ends.
    void start(quint64 session, zelvo::KeepAwakeChoices choices);
    // Gives session `session` (if it is the current one) these choices, the chosen time counting
    // from now, and looks at once with them; the hold goes on without a break (no release, no new
    // hold), so a laptop with its lid closed cannot suspend in between.
    void change(quint64 session, zelvo::KeepAwakeChoices choices);
    // Ends session `session` (if it is the current one), releasing the hold.
    void stop(quint64 session);
    // Ends the current session, releasing at once, and lets go of the bus connections and the
    // timer; for quitting and the end of the login session.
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
    void look();
    void endSession(SessionEnd end, const QString& text);
    PowerHelperClient& client();
    UPowerBattery& battery();

    double renewalSeconds_;
    std::chrono::milliseconds callTimeout_;
    // Made on first use, so that they live on the worker's thread.
    std::unique_ptr<PowerHelperClient> client_;
    std::unique_ptr<UPowerBattery> battery_;
    std::unique_ptr<QTimer> timer_;

    quint64 sessionNumber_ = 0;
    std::unique_ptr<KeepAwakeSession> session_;
    // When the helper last granted the hold, on the session's clock.
    Instant lastGranted_;
};

} // namespace zelvo::tray

#include "HelperWorker.h"

#include "PowerHelperConstants.h"

#include <algorithm>
#include <cmath>

namespace zelvo::tray {

namespace {

QString text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

QString text(const std::string& words) {
    return QString::fromStdString(words);
}

} // namespace

HelperWorker::HelperWorker(double renewalSeconds, std::chrono::milliseconds callTimeout)
    : renewalSeconds_(renewalSeconds), callTimeout_(callTimeout) {}

HelperWorker::~HelperWorker() = default;

PowerHelperClient& HelperWorker::client() {
    if (!client_) {
        client_ = std::make_unique<PowerHelperClient>(callTimeout_);
    }
    return *client_;
}

UPowerBattery& HelperWorker::battery() {
    if (!battery_) {
        battery_ = std::make_unique<UPowerBattery>();
    }
    return *battery_;
}

void HelperWorker::probe() {
    try {
        static_cast<void>(client().status());
        emit reachable();
    } catch (const HelperAccessDenied& error) {
        emit unavailable(SessionEnd::notMember, text(error));
    } catch (const HelperUnreachable& error) {
        emit unavailable(SessionEnd::unreachable, text(error));
    } catch (const HelperRequestFailed&) {
        // Status never fails by contract; one that does still means the helper answered.
        emit reachable();
    }
}

void HelperWorker::start(quint64 session, KeepAwakeChoices choices) {
    if (session_) {
        endSession(SessionEnd::switchedOff, {});
    }
    sessionNumber_ = session;
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        connect(timer_.get(), &QTimer::timeout, this, &HelperWorker::look);
    }
    try {
        const Instant now = KeepAwakeSession::clockNow();
        session_ =
            std::make_unique<KeepAwakeSession>(client(), std::move(choices), now, renewalSeconds_);
        lastGranted_ = now;
        emit holding(sessionNumber_);
    } catch (const HelperRequestFailed& error) {
        emit ended(sessionNumber_, SessionEnd::refused, text(error));
        return;
    } catch (const HelperAccessDenied& error) {
        emit ended(sessionNumber_, SessionEnd::notMember, text(error));
        return;
    } catch (const HelperUnreachable& error) {
        emit ended(sessionNumber_, SessionEnd::unreachable, text(error));
        return;
    }
    // A battery already below the floor (or unplugged, if chosen) ends it at once.
    look();
}

void HelperWorker::change(quint64 session, KeepAwakeChoices choices) {
    if (!session_ || session != sessionNumber_) {
        return;
    }
    session_->choose(std::move(choices), KeepAwakeSession::clockNow());
    timer_->stop();
    look();
}

void HelperWorker::stop(quint64 session) {
    if (session_ && session == sessionNumber_) {
        endSession(SessionEnd::switchedOff, {});
    }
}

void HelperWorker::releaseNow() {
    if (session_) {
        endSession(SessionEnd::switchedOff, {});
    }
    // What belongs to this thread goes with it, so that the worker may be destroyed from another
    // once this thread has ended; a later call makes them again.
    timer_.reset();
    battery_.reset();
    client_.reset();
}

void HelperWorker::look() {
    const Instant now = KeepAwakeSession::clockNow();
    const KeepAwakeTick tick = session_->renewIfDue(now, battery().read());
    if (!tick.decision.keep()) {
        session_.reset(); // it has released already
        if (!tick.failure.empty()) {
            emit releaseFailed(text(tick.failure));
        }
        emit ended(sessionNumber_, SessionEnd::policy, text(tick.decision.explanation));
        return;
    }
    if (tick.failureFromHelper) {
        endSession(SessionEnd::refused, text(tick.failure));
        return;
    }
    if (tick.renewed) {
        lastGranted_ = now;
    }
    if (tick.failure.empty()) {
        emit holding(sessionNumber_);
    } else if (now.timeIntervalSince(lastGranted_) + 2 * renewalSeconds_ >=
               static_cast<double>(PowerHelperConstants::leaseSeconds)) {
        // The session retries a helper that went away (restarted, say) at the next renewal, but
        // only while the last granted lease would outlive it: past that the machine may sleep at
        // any moment, and the switch must not claim otherwise.
        endSession(SessionEnd::unreachable, text(tick.failure));
        return;
    }
    const double wait = std::max(session_->nextDue().timeIntervalSince(now), 0.0);
    // Rounded up, so that the look at the end of the chosen time finds it run out.
    timer_->start(static_cast<int>(std::ceil(wait * 1000.0)));
}

void HelperWorker::endSession(SessionEnd end, const QString& why) {
    timer_->stop();
    auto session = std::move(session_);
    try {
        session->stop();
    } catch (const std::exception& error) {
        emit releaseFailed(text(error));
    }
    emit ended(sessionNumber_, end, why);
}

} // namespace zelvo::tray

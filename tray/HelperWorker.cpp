#include "HelperWorker.h"

#include "PowerHelperConstants.h"

#include <algorithm>
#include <cmath>

namespace zelvo::tray {

namespace {

namespace Constants = PowerHelperConstants;

QString text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

} // namespace

HelperWorker::HelperWorker(Clock clock, double renewalSeconds,
                           std::chrono::milliseconds callTimeout)
    : clock_(std::move(clock)), renewalSeconds_(renewalSeconds), callTimeout_(callTimeout) {}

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
    } catch (const HelperRequestFailed& error) {
        // Status never fails by contract; one that does still means the helper answered.
        emit reachable();
    }
}

void HelperWorker::start(quint64 session, KeepAwakeChoices choices) {
    if (policy_) {
        endSession(SessionEnd::switchedOff, {});
    }
    session_ = session;
    policy_.emplace(std::move(choices), clock_());
    lastGranted_.reset();
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::CoarseTimer);
        connect(timer_.get(), &QTimer::timeout, this, &HelperWorker::tick);
    }
    tick();
}

void HelperWorker::stop(quint64 session) {
    if (policy_ && session == session_) {
        endSession(SessionEnd::switchedOff, {});
    }
}

void HelperWorker::releaseNow() {
    if (policy_) {
        endSession(SessionEnd::switchedOff, {});
    }
}

void HelperWorker::tick() {
    const auto decision = policy_->decide(clock_(), battery().read());
    if (!decision.keep()) {
        endSession(SessionEnd::policy, QString::fromStdString(decision.explanation));
        return;
    }
    try {
        client().hold(Constants::leaseSeconds);
        lastGranted_ = clock_();
        emit holding(session_);
    } catch (const HelperRequestFailed& error) {
        endSession(SessionEnd::refused, text(error));
        return;
    } catch (const HelperAccessDenied& error) {
        endSession(SessionEnd::notMember, text(error));
        return;
    } catch (const HelperUnreachable& error) {
        // A helper that went away (restarted, say) is asked again at the next tick while the last
        // granted lease would still outlive that tick; past that the machine may sleep at any
        // moment, and the switch must not claim otherwise.
        const bool leaseOutlivesNextTick =
            lastGranted_ && clock_().timeIntervalSince(*lastGranted_) + 2 * renewalSeconds_ <
                                static_cast<double>(Constants::leaseSeconds);
        if (!leaseOutlivesNextTick) {
            endSession(SessionEnd::unreachable, text(error));
            return;
        }
    }
    scheduleNextTick();
}

void HelperWorker::scheduleNextTick() {
    double wait = renewalSeconds_;
    if (const auto left = policy_->secondsLeft(clock_())) {
        wait = std::min(wait, *left);
    }
    // Rounded up, so that the tick at the end of the chosen time finds it run out.
    timer_->start(static_cast<int>(std::ceil(std::max(wait, 0.0) * 1000.0)));
}

void HelperWorker::endSession(SessionEnd end, const QString& why) {
    timer_->stop();
    policy_.reset();
    if (lastGranted_) {
        lastGranted_.reset();
        try {
            client().release();
        } catch (const std::exception& error) {
            emit releaseFailed(text(error));
        }
    }
    emit ended(session_, end, why);
}

} // namespace zelvo::tray

#include "KeepAwakeSession.h"

#include "PowerHelperClient.h"

#include <algorithm>
#include <ctime>

namespace zelvo {

namespace {

namespace Constants = PowerHelperConstants;

// Runs one request to the helper; what failed, in the words of the helper or the bus.
template <typename Request>
KeepAwakeTick attempt(Request request, KeepAwakeTick tick) {
    try {
        request();
    } catch (const HelperRequestFailed& error) {
        tick.failure = error.what();
        tick.failureFromHelper = true;
    } catch (const std::exception& error) {
        tick.failure = error.what();
    }
    return tick;
}

} // namespace

Instant KeepAwakeSession::clockNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return Instant{static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9};
}

KeepAwakeSession::KeepAwakeSession(PowerHelperClient& client, KeepAwakeChoices choices, Instant now,
                                   double renewalSeconds)
    : client_(client), policy_(std::move(choices), now), renewalSeconds_(renewalSeconds),
      nextRenewal_(now.addingSeconds(renewalSeconds)) {
    client_.hold(Constants::leaseSeconds);
    holding_ = true;
}

KeepAwakeSession::~KeepAwakeSession() {
    try {
        stop();
    } catch (...) {
        // Nothing to do here: no renewal follows, so the lease runs out by itself.
    }
}

KeepAwakeTick KeepAwakeSession::renewIfDue(Instant now, const PowerReading& power) {
    if (!holding_) {
        return {};
    }
    KeepAwakeTick tick;
    tick.decision = policy_.decide(now, power);
    if (!tick.decision.keep()) {
        holding_ = false;
        return attempt([&] { client_.release(); }, std::move(tick));
    }
    if (!(now < nextRenewal_)) {
        // From now, not from when it was due: a late call never makes two renewals in a row.
        nextRenewal_ = now.addingSeconds(renewalSeconds_);
        tick = attempt([&] { client_.hold(Constants::leaseSeconds); }, std::move(tick));
        tick.renewed = tick.failure.empty();
    }
    return tick;
}

void KeepAwakeSession::choose(KeepAwakeChoices choices, Instant now) noexcept {
    policy_ = KeepAwakePolicy(std::move(choices), now);
}

void KeepAwakeSession::stop() {
    if (holding_) {
        holding_ = false;
        client_.release();
    }
}

Instant KeepAwakeSession::nextDue() const noexcept {
    const auto end = policy_.end();
    return end ? std::min(*end, nextRenewal_) : nextRenewal_;
}

} // namespace zelvo

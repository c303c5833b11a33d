#include "PowerHelperService.h"

#include "Log.h"
#include "PowerHelperConstants.h"
#include "PowerHelperError.h"
#include "SignalSource.h"
#include "TimerSource.h"

#include <string>
#include <utility>

namespace zelvo {

PowerHelperService::PowerHelperService(std::shared_ptr<PowerLeaseManager> lease)
    : queue_(std::string(PowerHelperConstants::queueLabel)), lease_(std::move(lease)) {}

// The sources go before the queue they deliver on (members are destroyed in reverse order).
PowerHelperService::~PowerHelperService() = default;

bool PowerHelperService::shouldAcceptNewConnection(transport::Listener&,
                                                   transport::Connection& connection) {
    // The text is for the original platform; on Linux setting it enforces the caller rule.
    connection.setCodeSigningRequirement(std::string(PowerHelperConstants::clientRequirement));
    connection.setExportedInterface(powerHelperInterface());
    connection.setExportedObject(shared_from_this());
    // Queued behind the connection's last request, which the transport delivered before this.
    connection.setInvalidationHandler([weakSelf = weak_from_this(), name = connection.peerName()] {
        if (auto self = weakSelf.lock()) {
            self->queue_.async(
                [self, name] { self->holders_.connectionEnded(name, Instant::now()); });
        }
    });
    connection.resume();
    return true;
}

std::string PowerHelperService::currentConnection() {
    const auto* connection = transport::Connection::current();
    return connection != nullptr ? connection->peerName() : std::string();
}

void PowerHelperService::holdLidSleepDisabled(std::int64_t leaseSeconds, Reply reply) {
    serve(
        "Hold failed: ", std::move(reply),
        [this, leaseSeconds, holder = currentConnection()](PowerLeaseManager& lease, Instant now) {
            LeaseHolders next = holders_;
            next.hold(holder, leaseSeconds, now);
            // Never empty: the hold just made is live.
            lease.hold(next.leaseSecondsAt(now).value_or(leaseSeconds), now);
            holders_ = std::move(next);
        });
}

void PowerHelperService::release(Reply reply) {
    serve("Release failed: ", std::move(reply),
          [this, holder = currentConnection()](PowerLeaseManager& lease, Instant now) {
              LeaseHolders next = holders_;
              next.release(holder, now);
              // Another client's live hold keeps the setting up: the lease shrinks to its end.
              if (const auto seconds = next.leaseSecondsAt(now)) {
                  lease.hold(*seconds, now);
              } else {
                  lease.release(now);
              }
              holders_ = std::move(next);
          });
}

void PowerHelperService::serve(std::string_view failurePrefix, Reply reply, LeaseCall call) {
    queue_.async([self = shared_from_this(), failurePrefix, reply = std::move(reply),
                  call = std::move(call)] {
        try {
            call(*self->lease_, Instant::now());
        } catch (const std::exception& error) {
            const std::string description = descriptionOf(error);
            log(std::string(failurePrefix) + description);
            reply(false, description);
            return;
        }
        reply(true, std::nullopt);
    });
}

void PowerHelperService::status(StatusReply reply) {
    queue_.async([self = shared_from_this(), reply = std::move(reply)] {
        reply(self->lease_->status(Instant::now()));
    });
}

void PowerHelperService::log(std::string_view message) {
    std::string line = "ZelvoPowerHelper: ";
    line.append(message);
    writeStandardErrorLine(line);
}

} // namespace zelvo

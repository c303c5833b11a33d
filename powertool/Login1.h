#pragma once

#include "InhibitorLock.h"
#include "UniqueFd.h"

#include <memory>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace zelvo::powertool {

// A connection to logind's manager over the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). The
// connection's set-up and each call are bounded by ToolLimits::busCall. Every failure throws
// ToolFailure with a sentence that names the step and carries the bus's or logind's own error text.
// One thread at a time.
class Login1 {
public:
    // Where logind's manager is on the bus.
    static constexpr const char* busName = "org.freedesktop.login1";
    static constexpr const char* objectPath = "/org/freedesktop/login1";
    static constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

    // Throws when the bus cannot be reached.
    static Login1 connect();

    [[nodiscard]] std::vector<InhibitorRow> listInhibitors();
    // The rows of a ListInhibitors reply, for a caller that asked without waiting. Throws
    // ToolFailure when the reply is not a listing.
    [[nodiscard]] static std::vector<InhibitorRow> inhibitorRows(sd_bus_message* reply);

    // Takes OurLock as the calling process, in the shape this logind allows: `sleep` in block-weak
    // and `handle-lid-switch` in block (two calls), or, where logind rejects the mode as an invalid
    // argument, `handle-lid-switch:sleep` in block (a third). Each part lasts as long as its
    // descriptor (and any copy of it) stays open, whether or not this connection does.
    [[nodiscard]] std::vector<UniqueFd> takeOurLock();

    // The connection, for a watcher that adds its own matches and calls to it.
    [[nodiscard]] sd_bus* bus() const noexcept { return bus_.get(); }

private:
    struct Closer {
        void operator()(sd_bus* bus) const noexcept;
    };
    explicit Login1(sd_bus* bus) : bus_(bus) {}

    std::unique_ptr<sd_bus, Closer> bus_;
};

} // namespace zelvo::powertool

#pragma once

#include "BatteryGuard.h"
#include "LidLock.h"
#include "Login1.h"

#include <optional>
#include <string>
#include <systemd/sd-bus.h>

namespace zelvo::powertool {

// What the holder watches while it keeps the lock, over its own bus connection and without any
// timer: UPower's display device (the battery guard), and logind's manager and UPower's daemon
// (the lid), each through a match on its PropertiesChanged signal from the service's own name,
// and the bus's NameOwnerChanged of UPower and logind, so that an idle holder wakes only when one
// of them reports a change or (re)starts.
//
// - The battery: once UPower reports it critical and not charging (batteryIsCritical), the lock
//   must go; release() says so. No UPower on the bus means no guard, never a failure. A UPower
//   that starts (or starts again) later is read as it takes its name, since one that starts with
//   the battery already critical announces no change; one that leaves the bus leaves the battery
//   unknown, and the guard stops until it is back.
// - The lock itself: when logind (re)starts, its listing is read, and unless it lists the whole
//   lock as this process's, the lock must go (release() says so). A restarted logind that lost
//   the record of a part would otherwise leave the rest held by a holder that no renewal replaces
//   (the setting reads 1); once it has gone, the setting reads 0 and the next raise takes the
//   whole lock afresh.
// - The lid: on each closing that logind (LidClosed, announced since systemd 256) or UPower
//   (LidIsClosed, announced by the UPower of older distributions) reports, logind's Docked is read
//   and, unless docked, logind is asked to LockSessions; two reports of one closing lock once. Both
//   calls go out without waiting for their answers, so that the holder keeps answering its control
//   socket meanwhile; each is bounded by ToolLimits::busCall.
//
// One thread; the holder's poll loop drives it through descriptor(), events(), timeout() and
// process().
class HolderWatch {
public:
    // Sends the five matches on `login1`'s connection without waiting, then reads the battery
    // without starting UPower (one call, bounded by ToolLimits::busCall): a change announced after
    // that read is never missed. Throws ToolFailure when a match cannot be sent; a bus that refuses
    // one later shows in release().
    explicit HolderWatch(Login1 login1);

    HolderWatch(const HolderWatch&) = delete;
    HolderWatch& operator=(const HolderWatch&) = delete;

    [[nodiscard]] Login1& login1() noexcept { return login1_; }
    [[nodiscard]] const BatteryReading& battery() const noexcept { return battery_; }

    // For poll(): the connection's descriptor and the events it waits for, and how long poll may
    // wait, -1 for ever (nothing is pending: an idle holder keeps no timer).
    [[nodiscard]] int descriptor() const;
    [[nodiscard]] short events() const;
    [[nodiscard]] int timeout() const;

    // Handles whatever the connection has (signals, answers, time-outs of pending calls).
    void process();

    // Why the lock must go, once it must: the battery is critical, a restarted logind does not
    // list the whole lock, the bus is gone or refused a match (nothing would be watched any more).
    [[nodiscard]] const std::optional<std::string>& release() const noexcept { return release_; }

private:
    static int onBatteryChanged(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onBatteryRead(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onLidChanged(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onLidRead(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onDockedRead(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onMatchInstalled(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onUPowerOwner(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onLogin1Owner(sd_bus_message* message, void* watch, sd_bus_error*);
    static int onLocksListed(sd_bus_message* message, void* watch, sd_bus_error*);

    void readBatteryAgain();
    void lidReported(bool closed);
    void judgeBattery();
    // Sends the call without waiting and without starting the service: the holder only asks
    // services that are there. A call that cannot be sent makes the lock go.
    void callAsync(const char* destination, const char* path, const char* interface,
                   const char* member, sd_bus_message_handler_t handler, const char* signature,
                   const char* first = nullptr, const char* second = nullptr);

    Login1 login1_;
    BatteryReading battery_;
    LidLock lid_;
    std::optional<std::string> release_;
};

} // namespace zelvo::powertool

/*
 * Watches the battery, the lid and the restarts of UPower and logind over one sd-bus connection.
 * The constructor sends five signal matches without waiting, then reads the display device with
 * one blocking call. From then on every update arrives through static callbacks, each of which
 * gets its HolderWatch back from the userdata pointer. Battery signals and reads refresh battery_
 * and judge it. Lid signals feed LidLock, whose closings lead to a Docked read and then to
 * LockSessions. Owner changes lead to a fresh battery read or an inhibitor listing. Any path that
 * finds the lock must go only sets release_, which the poll loop reads after process().
 */
#include "HolderWatch.h"

#include "ToolFailure.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zelvo::powertool {

namespace {

constexpr const char* upowerName = "org.freedesktop.UPower";
constexpr const char* upowerPath = "/org/freedesktop/UPower";
constexpr const char* upowerInterface = "org.freedesktop.UPower";
constexpr const char* displayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* deviceInterface = "org.freedesktop.UPower.Device";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* busName = "org.freedesktop.DBus";

// Only the service's own name may speak for it: the bus delivers no look-alike from anyone else.
std::string changesOf(const char* sender, const char* objectPath, const char* interface) {
    // For the display device this rule ends in arg0='org.freedesktop.UPower.Device', so the bus
    // delivers only the PropertiesChanged signals whose first argument, the changed interface, is
    // that one.
    return std::string("type='signal',sender='") + sender + "',path='" + objectPath +
           "',interface='" + propertiesInterface + "',member='PropertiesChanged',arg0='" +
           interface + "'";
}

// The bus driver's news of `name` gaining, losing or changing its owner.
std::string ownerChangesOf(const char* name) {
    // arg0 is the name whose owner changed, so only changes of this one name wake the holder.
    return std::string("type='signal',sender='") + busName + "',path='/org/freedesktop/DBus'," +
           "interface='" + busName + "',member='NameOwnerChanged',arg0='" + name + "'";
}

// The new owner a NameOwnerChanged announces, "" when the name has none now; nothing when the
// signal cannot be read.
std::optional<std::string> newOwner(sd_bus_message* message) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // NameOwnerChanged carries the name, the old owner and the new owner. The strings point into
    // the message, so only the new owner is kept, copied into a std::string.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) {
        return std::nullopt;
    }
    return std::string(after);
}

// Reads a variant into `value` when it holds `type`, and skips it otherwise.
template <typename Value>
int readVariant(sd_bus_message* message, char type, Value& value) {
    char kind = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &kind, &contents);
    if (r < 0) {
        return r;
    }
    // contents is the variant's inner signature. Only a one-character signature equal to `type` is
    // read; any other is skipped and leaves `value` as it was.
    if (contents == nullptr || contents[0] != type || contents[1] != '\0') {
        return sd_bus_message_skip(message, "v");
    }
    // Builds a one-character signature string, for example {'u', '\0'} gives "u".
    const char signature[] = {type, '\0'};
    return sd_bus_message_read(message, "v", signature, &value);
}

// Walks an a{sv} of properties, handing each name to `take`, which reads or skips its variant.
template <typename Take>
int readProperties(sd_bus_message* message, Take take) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // Entering returns 0 at the end of the array, which ends the loop with r == 0. Each entry's
    // variant must be read or skipped by `take` before exit_container can leave it.
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(message, "s", &name)) < 0 || (r = take(name)) < 0 ||
            (r = sd_bus_message_exit_container(message)) < 0) {
            return r;
        }
    }
    // After the array is left, the reader stands at whatever follows it, which in a
    // PropertiesChanged is the list of invalidated names.
    return r < 0 ? r : sd_bus_message_exit_container(message);
}

// The `as` of invalidated properties; empty when it cannot be read.
std::vector<std::string> invalidated(sd_bus_message* message) {
    std::vector<std::string> names;
    char** read = nullptr;
    // read_strv allocates the array and every string in it; both are freed below, after being
    // copied.
    if (sd_bus_message_read_strv(message, &read) < 0) {
        return names;
    }
    for (char** name = read; name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
        std::free(*name);
    }
    std::free(read);
    return names;
}

bool names(const std::vector<std::string>& list, const char* property) {
    return std::find(list.begin(), list.end(), property) != list.end();
}

// Assigns a field of `reading` only when its property name appears in the message, so a signal
// that names Percentage alone keeps the last level and state. On a GetAll reply nothing follows
// the array, so the invalidated list reads as empty and `stale` stays false.
int readBattery(sd_bus_message* message, BatteryReading& reading, bool& stale) {
    std::uint32_t level = 0;
    std::uint32_t state = 0;
    double percentage = 0;
    const int r = readProperties(message, [&](const char* name) {
        int got = 0;
        if (std::strcmp(name, "WarningLevel") == 0) {
            got = readVariant(message, 'u', level);
            reading.warningLevel = level;
        } else if (std::strcmp(name, "State") == 0) {
            got = readVariant(message, 'u', state);
            reading.state = state;
        } else if (std::strcmp(name, "Percentage") == 0) {
            got = readVariant(message, 'd', percentage);
            reading.percentage = percentage;
        } else {
            got = sd_bus_message_skip(message, "v");
        }
        return got;
    });
    if (r >= 0) {
        const auto gone = invalidated(message);
        // stale asks for a fresh GetAll when WarningLevel or State was invalidated rather than
        // sent with a value. An invalidated Percentage does not.
        stale = names(gone, "WarningLevel") || names(gone, "State");
    }
    return r;
}

} // namespace

HolderWatch::HolderWatch(Login1 login1) : login1_(std::move(login1)) {
    sd_bus* bus = login1_.bus();
    // Each rule is paired with its handler. Both lid rules share onLidChanged, which tells
    // logind's signal from UPower's by the interface argument.
    const struct {
        std::string rule;
        sd_bus_message_handler_t handler;
    } matches[] = {
        {changesOf(upowerName, displayDevice, deviceInterface), onBatteryChanged},
        {changesOf(Login1::busName, Login1::objectPath, Login1::managerInterface), onLidChanged},
        {changesOf(upowerName, upowerPath, upowerInterface), onLidChanged},
        {ownerChangesOf(upowerName), onUPowerOwner},
        {ownerChangesOf(Login1::busName), onLogin1Owner},
    };
    for (const auto& match : matches) {
        // A null slot ties each match to the connection for its lifetime. onMatchInstalled gets
        // the bus's answer to each AddMatch, so a later refusal shows in release_ and does not
        // throw here.
        const int r = sd_bus_add_match_async(bus, nullptr, match.rule.c_str(), match.handler,
                                             onMatchInstalled, this);
        if (r < 0) {
            throw ToolFailure(std::string("cannot watch the battery and the lid: ") +
                              std::strerror(-r));
        }
    }
    // Sent after the matches, so the bus has them before it answers this: no change is lost
    // between the reading and the first signal. Without starting UPower: a start on demand could
    // outlast the holder's report, and a UPower that starts later is read as it takes its name.
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    // Each step runs only when the one before it succeeded. A time-out of 0 uses the connection's
    // default method call time-out.
    if (sd_bus_message_new_method_call(bus, &call, upowerName, displayDevice, propertiesInterface,
                                       "GetAll") >= 0 &&
        sd_bus_message_set_auto_start(call, 0) >= 0 &&
        sd_bus_message_append(call, "s", deviceInterface) >= 0 &&
        sd_bus_call(bus, call, 0, nullptr, &reply) >= 0) {
        // The reply has no invalidated list, so `stale` is not needed here.
        bool stale = false;
        (void)readBattery(reply, battery_, stale);
    }
    // Anything else (no UPower, or no answer from it) leaves the battery unknown: no guard.
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}

int HolderWatch::descriptor() const {
    return sd_bus_get_fd(login1_.bus());
}

short HolderWatch::events() const {
    // When the events cannot be had, POLLIN is used so the descriptor is still polled for input.
    const int events = sd_bus_get_events(login1_.bus());
    return static_cast<short>(events < 0 ? POLLIN : events);
}

int HolderWatch::timeout() const {
    std::uint64_t until = 0;
    // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means
    // nothing is pending.
    if (sd_bus_get_timeout(login1_.bus(), &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowMicroseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (until <= nowMicroseconds) {
        return 0;
    }
    // Rounds up so that poll does not wake just before the deadline: 1500 µs left gives (1500 +
    // 999) / 1000 = 2 ms, and 1 µs left gives 1 ms.
    const std::uint64_t milliseconds = (until - nowMicroseconds + 999) / 1000;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

void HolderWatch::process() {
    for (;;) {
        // sd_bus_process handles one step per call and returns a positive value while it did work,
        // so it is repeated until 0 says nothing is queued.
        const int r = sd_bus_process(login1_.bus(), nullptr);
        if (r < 0) {
            release_ = std::string("the system bus is gone: ") + std::strerror(-r);
            return;
        }
        // Stops as soon as a handler has set release_, leaving the rest queued for the loop that
        // now drops the lock.
        if (r == 0 || release_) {
            return;
        }
    }
}

// `signature` must match the non-null arguments: "" with none, "s" with `first`, "ss" with both.
void HolderWatch::callAsync(const char* destination, const char* path, const char* interface,
                            const char* member, sd_bus_message_handler_t handler,
                            const char* signature, const char* first, const char* second) {
    sd_bus_message* call = nullptr;
    int r =
        sd_bus_message_new_method_call(login1_.bus(), &call, destination, path, interface, member);
    if (r >= 0) {
        r = sd_bus_message_set_auto_start(call, 0);
    }
    if (r >= 0 && first != nullptr) {
        r = second != nullptr ? sd_bus_message_append(call, signature, first, second)
                              : sd_bus_message_append(call, signature, first);
    }
    if (r >= 0) {
        // Bounded by the connection's method call time-out, ToolLimits::busCall.
        r = sd_bus_call_async(login1_.bus(), nullptr, call, handler, this, 0);
    }
    // Drops this function's reference on every path, whether or not the call was sent.
    sd_bus_message_unref(call);
    if (r < 0) {
        release_ = std::string("cannot ask over the system bus: ") + std::strerror(-r);
    }
}

void HolderWatch::judgeBattery() {
    // Only ever sets release_ and never clears it, so a battery that recovers later does not take
    // back a release.
    if (batteryIsCritical(battery_)) {
        release_ = criticalBatteryText(battery_);
    }
}

void HolderWatch::readBatteryAgain() {
    // The same GetAll as the constructor's, but its answer is handled in onBatteryRead so that the
    // loop keeps running meanwhile.
    callAsync(upowerName, displayDevice, propertiesInterface, "GetAll", onBatteryRead, "s",
              deviceInterface);
}

void HolderWatch::lidReported(bool closed) {
    // Docked is read only on a closing. A second report of a shut lid, or an open lid, sends
    // nothing.
    if (lid_.closing(closed)) {
        callAsync(Login1::busName, Login1::objectPath, propertiesInterface, "Get", onDockedRead,
                  "ss", Login1::managerInterface, "Docked");
    }
}

int HolderWatch::onBatteryChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    bool stale = false;
    // The first argument, the interface name, is already fixed by the match's arg0, so it is
    // skipped.
    if (sd_bus_message_skip(message, "s") >= 0 &&
        readBattery(message, watch.battery_, stale) >= 0) {
        if (stale) {
            // The new values are judged at once; the fresh read is judged again when onBatteryRead
            // runs.
            watch.readBatteryAgain();
        }
        watch.judgeBattery();
    }
    return 0;
}

int HolderWatch::onBatteryRead(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    bool stale = false;
    // An error answer, such as a time-out or a UPower that left before answering, leaves battery_
    // unchanged.
    if (!sd_bus_message_is_method_error(message, nullptr) &&
        readBattery(message, watch.battery_, stale) >= 0) {
        watch.judgeBattery();
    }
    return 0;
}

int HolderWatch::onLidChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) {
        return 0;
    }
    // logind's LidClosed (announced since systemd 256), or UPower's LidIsClosed (announced by the
    // UPower of older distributions, whose logind does not announce its own).
    const bool fromLogind = std::strcmp(interface, Login1::managerInterface) == 0;
    const char* property = fromLogind ? "LidClosed" : "LidIsClosed";
    // -1 stands for "sent without a value"; readVariant overwrites it only with 0 or 1. For
    // example LidClosed=true gives 1, while a missing property or one of another type leaves -1.
    int closed = -1;
    const int r = readProperties(message, [&](const char* name) {
        return std::strcmp(name, property) == 0 ? readVariant(message, 'b', closed)
                                                : sd_bus_message_skip(message, "v");
    });
    if (r < 0) {
        return 0;
    }
    if (closed >= 0) {
        watch.lidReported(closed != 0);
    } else if (fromLogind && names(invalidated(message), property)) {
        watch.callAsync(Login1::busName, Login1::objectPath, propertiesInterface, "Get", onLidRead,
                        "ss", Login1::managerInterface, property);
    }
    return 0;
}

int HolderWatch::onLidRead(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    int closed = 0;
    if (!sd_bus_message_is_method_error(message, nullptr) &&
        sd_bus_message_read(message, "v", "b", &closed) >= 0) {
        watch.lidReported(closed != 0);
    }
    return 0;
}

int HolderWatch::onDockedRead(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    int docked = 0;
    // Unknown counts as not docked: an unlocked session is the worse mistake.
    if (!sd_bus_message_is_method_error(message, nullptr)) {
        (void)sd_bus_message_read(message, "v", "b", &docked);
    }
    // locksOnClosing(false) is true, so both a machine that is not docked and an unread Docked
    // send LockSessions. No handler is given, so nothing here acts on its answer.
    if (LidLock::locksOnClosing(docked != 0)) {
        watch.callAsync(Login1::busName, Login1::objectPath, Login1::managerInterface,
                        "LockSessions", nullptr, "");
    }
    return 0;
}

int HolderWatch::onUPowerOwner(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    const std::optional<std::string> owner = newOwner(message);
    if (!owner) {
        return 0;
    }
    // Whatever the last UPower said no longer stands: a UPower that leaves stops the guard, one
    // that comes is read afresh.
    watch.battery_ = {};
    // An empty new owner means UPower left the bus: nothing is asked, and battery_ stays empty
    // until it returns.
    if (!owner->empty()) {
        watch.readBatteryAgain();
    }
    return 0;
}

int HolderWatch::onLogin1Owner(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    const std::optional<std::string> owner = newOwner(message);
    // Only a logind that has taken its name is asked. One that left cannot answer, and an
    // unreadable signal asks nothing.
    if (owner && !owner->empty()) {
        watch.callAsync(Login1::busName, Login1::objectPath, Login1::managerInterface,
                        "ListInhibitors", onLocksListed, "");
    }
    return 0;
}

int HolderWatch::onLocksListed(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    // A listing that cannot be had changes nothing here: -g and the next raise read logind
    // themselves.
    if (sd_bus_message_is_method_error(message, nullptr)) {
        return 0;
    }
    try {
        // The holder took the lock itself, so its own pid is the one logind must list, in either
        // shape.
        if (!listsLockOf(Login1::inhibitorRows(message), ::getpid())) {
            watch.release_ = "logind restarted and no longer lists the whole lock";
        }
    } catch (const std::exception&) {
        // Nothing may escape into sd-bus; an unreadable listing changes nothing either.
    }
    return 0;
}

int HolderWatch::onMatchInstalled(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& watch = *static_cast<HolderWatch*>(data);
    if (sd_bus_message_is_method_error(message, nullptr)) {
        // The bus's error text goes into release_, so a refusal of any one of the five matches
        // ends the lock.
        const sd_bus_error* error = sd_bus_message_get_error(message);
        watch.release_ = std::string("the bus refused to report changes of the battery and the "
                                     "lid: ") +
                         (error != nullptr && error->message != nullptr ? error->message : "");
    }
    return 0;
}

} // namespace zelvo::powertool

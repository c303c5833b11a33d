#include "UPowerBattery.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace zelvo {

namespace {

const std::string upowerName = "org.freedesktop.UPower";
const std::string upowerPath = "/org/freedesktop/UPower";
const std::string displayDevicePath = "/org/freedesktop/UPower/devices/DisplayDevice";
const std::string deviceInterface = "org.freedesktop.UPower.Device";
const std::string propertiesInterface = "org.freedesktop.DBus.Properties";

// UPower's State for a battery that is discharging.
constexpr std::uint32_t stateDischarging = 2;

using Properties = std::map<std::string, sdbus::Variant>;

// The property's value when it is there with the expected type; otherwise `fallback`.
template <typename T>
T field(const Properties& properties, const std::string& name, T fallback) {
    const auto found = properties.find(name);
    if (found == properties.end() || !found->second.containsValueOfType<T>()) {
        return fallback;
    }
    return found->second.get<T>();
}

// True for the errors that the bus or UPower sends as a reply when UPower, its object or its
// interface is absent: the connection that carried the reply is sound. Time-outs and local errors
// (a closed or reset connection) are not among them.
bool isAnsweredAbsence(const sdbus::Error& error) {
    static const std::string answered[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownProperty",
        "org.freedesktop.DBus.Error.InvalidArgs",    "org.freedesktop.DBus.Error.AccessDenied",
    };
    return std::find(std::begin(answered), std::end(answered), error.getName()) !=
           std::end(answered);
}

} // namespace

struct UPowerBattery::Impl {
    std::chrono::milliseconds timeout;
    std::unique_ptr<sdbus::IConnection> connection;

    // All properties of one interface of one object; empty when they cannot be read. A reply
    // that says UPower or its object is not there proves the bus works, so the connection is kept
    // (a machine without UPower would otherwise pay a new connection on every read); any other
    // failure drops it, so that the next read starts from a fresh one.
    Properties getAll(const std::string& path, const std::string& interface) noexcept {
        try {
            if (!connection) {
                connection = sdbus::createSystemBusConnection();
            }
            const auto proxy = sdbus::createProxy(*connection, upowerName, path);
            Properties properties;
            proxy->callMethod("GetAll")
                .onInterface(propertiesInterface)
                .withTimeout(timeout)
                .withArguments(interface)
                .storeResultsTo(properties);
            return properties;
        } catch (const sdbus::Error& error) {
            if (!isAnsweredAbsence(error)) {
                connection.reset();
            }
            return {};
        } catch (const std::exception&) {
            connection.reset();
            return {};
        }
    }
};

UPowerBattery::UPowerBattery(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    // A zero time-out would mean sd-bus's own default; the caller asked for a bound.
    impl_->timeout = std::max(timeout, std::chrono::milliseconds{1});
}

UPowerBattery::~UPowerBattery() = default;

PowerReading UPowerBattery::read() noexcept {
    PowerReading reading;
    const auto device = impl_->getAll(displayDevicePath, deviceInterface);
    reading.batteryPresent = field(device, "IsPresent", false);
    if (reading.batteryPresent) {
        reading.percentage = field(device, "Percentage", 0.0);
        reading.discharging = field(device, "State", std::uint32_t{0}) == stateDischarging;
        const auto warning = field(device, "WarningLevel", std::uint32_t{0});
        // A level this code does not know stays unknown rather than passing for another one.
        reading.warning = warning <= static_cast<std::uint32_t>(BatteryWarning::action)
                              ? static_cast<BatteryWarning>(warning)
                              : BatteryWarning::unknown;
    }
    reading.onBattery = field(impl_->getAll(upowerPath, upowerName), "OnBattery", false);
    return reading;
}

} // namespace zelvo

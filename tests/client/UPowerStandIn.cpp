#include "UPowerStandIn.h"

#include "Eventually.h"
#include "PrivateBus.h"

#include <stdexcept>

namespace zelvo::test {

namespace {

const std::string upowerName = "org.freedesktop.UPower";
const std::string upowerPath = "/org/freedesktop/UPower";
const std::string displayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";

} // namespace

std::string UPowerStandIn::busConfiguration() {
    return "  <policy context=\"mandatory\">\n    <allow own=\"" + upowerName +
           "\"/>\n  </policy>\n" + testbus::PrivateBus::allowEveryoneToCall(upowerName);
}

UPowerStandIn::UPowerStandIn(const std::filesystem::path& log)
    // The system's interpreter, where Debian installs python3-dbusmock.
    : process_({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "upower"}, log),
      connection_(sdbus::createSystemBusConnection()) {
    const bool serving = testbus::eventually([&] {
        try {
            (void)proxy(displayDevice)
                ->getProperty("IsPresent")
                .onInterface("org.freedesktop.UPower.Device");
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    });
    if (!serving) {
        throw std::runtime_error("the UPower stand-in did not come up; see " + log.string());
    }
}

void UPowerStandIn::set(std::uint32_t state, double percentage, bool present,
                        std::uint32_t warningLevel, bool onBattery) {
    constexpr std::uint32_t batteryType = 2;
    proxy(upowerPath)
        ->callMethod("SetupDisplayDevice")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(batteryType, state, percentage, 0.0, 0.0, 0.0, std::int64_t{0},
                       std::int64_t{0}, present, std::string(), warningLevel);
    proxy(upowerPath)->setProperty("OnBattery").onInterface(upowerName).toValue(onBattery);
}

std::unique_ptr<sdbus::IProxy> UPowerStandIn::proxy(const std::string& path) {
    return sdbus::createProxy(*connection_, upowerName, path);
}

} // namespace zelvo::test

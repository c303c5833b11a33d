/*
 * Starts the upower-standin program as a child process and drives it over the system bus through a
 * connection of its own. busConfiguration supplies the bus policy the program needs. The
 * constructor starts the process and retries reading the display device's IsPresent until it
 * answers. set() then pushes values through test-only methods on the device and on UPower's root
 * object.
 */
#include "UPowerStandIn.h"

#include "Eventually.h"
#include "PrivateBus.h"

#include <stdexcept>

namespace zelvo::test {

namespace {

const std::string upowerName = "org.freedesktop.UPower";
const std::string upowerPath = "/org/freedesktop/UPower";
const std::string displayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
const std::string testInterface = "com.zelvo.Test.UPower";

} // namespace

std::string UPowerStandIn::busConfiguration() {
    return "  <policy context=\"mandatory\">\n    <allow own=\"" + upowerName +
           "\"/>\n  </policy>\n" + testbus::PrivateBus::allowEveryoneToCall(upowerName);
}

UPowerStandIn::UPowerStandIn(const std::filesystem::path& log)
    : process_({ZELVO_UPOWER_STANDIN_PATH}, log), connection_(sdbus::createSystemBusConnection()) {
    // Any sdbus::Error, such as the name not being owned yet, counts as not ready and is retried.
    // The result is false if the device never answered.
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

// Battery values and presence are set on the display device, then OnBattery on UPower's root
// object.
void UPowerStandIn::set(std::uint32_t state, double percentage, bool present,
                        std::uint32_t warningLevel, bool onBattery) {
    const auto device = proxy(displayDevice);
    device->callMethod("SetBattery")
        .onInterface(testInterface)
        .withArguments(state, warningLevel, percentage);
    device->callMethod("SetIsPresent").onInterface(testInterface).withArguments(present);
    proxy(upowerPath)
        ->callMethod("SetOnBattery")
        .onInterface(testInterface)
        .withArguments(onBattery);
}

// Makes a new proxy on each call; all of them share the one connection opened in the constructor.
std::unique_ptr<sdbus::IProxy> UPowerStandIn::proxy(const std::string& path) {
    return sdbus::createProxy(*connection_, upowerName, path);
}

} // namespace zelvo::test

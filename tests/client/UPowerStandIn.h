#pragma once

#include "ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace zelvo::test {

// UPower from upower-standin (the logind world's, see testsupport/logind/UPowerStandIn.cpp), on the
// bus DBUS_SYSTEM_BUS_ADDRESS names (a private bus whose configuration includes
// busConfiguration()), set through its test-only calls. Stopped with its process on destruction.
class UPowerStandIn {
public:
    // Lets the stand-in own UPower's name and everyone call it.
    [[nodiscard]] static std::string busConfiguration();

    // Starts it, its output appended to log, and waits until it serves. Throws std::runtime_error
    // when it does not come up.
    explicit UPowerStandIn(const std::filesystem::path& log);

    // The display device's State, Percentage, IsPresent and WarningLevel, and OnBattery.
    void set(std::uint32_t state, double percentage, bool present, std::uint32_t warningLevel,
             bool onBattery);

    // Ends it now, so that UPower is gone from the bus.
    void stop() { process_.stop(); }

private:
    [[nodiscard]] std::unique_ptr<sdbus::IProxy> proxy(const std::string& path);

    testbus::ChildProcess process_;
    std::unique_ptr<sdbus::IConnection> connection_;
};

} // namespace zelvo::test

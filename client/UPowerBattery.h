#pragma once

#include "KeepAwakePolicy.h"

#include <chrono>
#include <memory>

namespace zelvo {

// Reads the battery and power source from UPower on the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured): the display device's IsPresent, Percentage, State and WarningLevel, and UPower's
// OnBattery. The desktop app and the command line read through this one unit, so both see the
// same battery.
//
// A machine without UPower is a machine without a battery: an absent bus or service, a call that
// fails or times out, or a property of an unexpected type never throws, it gives the default
// PowerReading for what could not be read. The bus connection is kept across reads while the bus
// answers, also when it answers that UPower is absent (UPower that appears later is still seen);
// it is made afresh after any other failure (a time-out, a broken connection). Each read blocks for
// at most twice the time-out (two calls). Not for concurrent use from several threads; one instance
// per thread that reads.
class UPowerBattery {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{2'000};

    explicit UPowerBattery(std::chrono::milliseconds timeout = defaultTimeout);
    ~UPowerBattery();

    UPowerBattery(const UPowerBattery&) = delete;
    UPowerBattery& operator=(const UPowerBattery&) = delete;

    [[nodiscard]] PowerReading read() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo

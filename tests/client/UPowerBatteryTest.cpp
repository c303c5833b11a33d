/*
 * Checks that UPowerBattery builds its reading from UPower's display device and OnBattery, using
 * UPowerStandIn on the fixture's private bus. Each test makes a reader, changes what UPower serves
 * through set(), and compares each read() with expectReading field by field. UPower is started
 * only when a test asks for it, so a test can read before it exists and again after stop(). The
 * last test points the system bus address at a socket where no bus was started.
 */
#include "UPowerBattery.h"

#include "PrivateBus.h"
#include "UPowerStandIn.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

class TheBatteryReading : public ::testing::Test {
protected:
    testbus::PrivateBus bus{
        {.shippedPolicy = false, .extraConfiguration = UPowerStandIn::busConfiguration()}};
    // Stays empty until startUPower, so a test can read while UPower is absent.
    std::optional<UPowerStandIn> upower;

    void startUPower() { upower.emplace(bus.directory() / "upower.log"); }
};

// Each field is checked on its own, so a failure names the field that differs.
void expectReading(const PowerReading& got, const PowerReading& expected) {
    EXPECT_EQ(got.batteryPresent, expected.batteryPresent);
    EXPECT_EQ(got.percentage, expected.percentage);
    EXPECT_EQ(got.discharging, expected.discharging);
    EXPECT_EQ(got.onBattery, expected.onBattery);
    EXPECT_EQ(got.warning, expected.warning);
}

TEST_F(TheBatteryReading, IsTheDisplayDeviceAndThePowerSource) {
    startUPower();
    // Each case gives the device's State, Percentage, IsPresent and WarningLevel, plus OnBattery,
    // and the reading expected. Warning level 9 is one the reader does not know, so it reads as
    // BatteryWarning::unknown. An absent battery reads as the default PowerReading.
    const struct {
        const char* name;
        std::uint32_t state;
        double percentage;
        bool present;
        std::uint32_t warning;
        bool onBattery;
        PowerReading expected;
    } cases[] = {
        {"discharging", 2, 42.5, true, 1, true, {true, 42.5, true, true, BatteryWarning::none}},
        {"charging", 1, 80, true, 1, false, {true, 80, false, false, BatteryWarning::none}},
        {"critical", 2, 3, true, 4, true, {true, 3, true, true, BatteryWarning::critical}},
        {"a level not known",
         2,
         50,
         true,
         9,
         true,
         {true, 50, true, true, BatteryWarning::unknown}},
        {"no battery", 0, 0, false, 1, false, {}},
    };
    // One reader serves every case, so each read must show the latest set().
    UPowerBattery battery;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upower->set(c.state, c.percentage, c.present, c.warning, c.onBattery);
        expectReading(battery.read(), c.expected);
    }
}

TEST_F(TheBatteryReading, IsNoBatteryWithoutUPowerAndRecoversWhenItComes) {
    UPowerBattery battery(std::chrono::milliseconds(500));
    expectReading(battery.read(), {});
    startUPower();
    upower->set(2, 30, true, 1, true);
    // The same reader picks up UPower once it appears, without being rebuilt.
    expectReading(battery.read(), {true, 30, true, true, BatteryWarning::none});
    // After stop UPower's name leaves the bus, and the reading falls back to no battery.
    upower->stop();
    expectReading(battery.read(), {});
}

// The bus numbers unique names in the order connections arrive (":1.N").
unsigned long connectionNumber(const sdbus::IConnection& connection) {
    const auto name = connection.getUniqueName();
    // Takes the digits after the first dot: ":1.7" gives 7.
    return std::stoul(name.substr(name.find('.') + 1));
}

// A machine without UPower is read for as long as the app is on: each read must not cost a new
// bus connection while the bus itself answers.
TEST_F(TheBatteryReading, KeepsItsConnectionWhileUPowerIsAbsent) {
    UPowerBattery battery(std::chrono::milliseconds(500));
    // The probe connection is a temporary, so it is closed as soon as its number has been taken.
    const auto before = connectionNumber(*sdbus::createSystemBusConnection());
    for (int read = 0; read < 5; ++read) {
        expectReading(battery.read(), {});
    }
    // If all five reads share one connection, it is the only one numbered between the probes:
    // before 7, reader 8, after 9.
    const auto after = connectionNumber(*sdbus::createSystemBusConnection());
    // The reader's one connection, then the second probe.
    EXPECT_EQ(after, before + 2);
}

TEST(ABatteryReadingWithoutABus, IsNoBattery) {
    // The system bus address is pointed at this path, where the test starts no bus.
    const fs::path nowhere = fs::temp_directory_path() / "zelvo-no-bus" / "socket";
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The old value is copied before setenv, because setenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
    UPowerBattery battery;
    const auto reading = battery.read();
    // The old address is put back, or unset if there was none, before the checks run, so later
    // tests in this process see the address they started with.
    if (saved) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_FALSE(reading.batteryPresent);
    EXPECT_FALSE(reading.onBattery);
}

} // namespace
} // namespace zelvo::test

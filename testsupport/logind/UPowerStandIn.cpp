// upower-standin: owns org.freedesktop.UPower on the system bus (DBUS_SYSTEM_BUS_ADDRESS: a logind
// world's or a test's private bus) and serves the display device
// /org/freedesktop/UPower/devices/DisplayDevice with the properties of
// org.freedesktop.UPower.Device that the battery readers read: State (u), WarningLevel (u),
// Percentage (d) and IsPresent (b), starting as a present battery discharging at 80 % with no
// warning (2, 1, 80, true), and the daemon object /org/freedesktop/UPower with LidIsClosed (b) and
// OnBattery (b) of org.freedesktop.UPower, starting false and true. The test-only methods of
// com.zelvo.Test.UPower, SetBattery(uud) and SetIsPresent(b) on the device, SetLidIsClosed(b) and
// SetOnBattery(b) on the daemon object, set them and, as UPower does, emit PropertiesChanged with
// the values of those that changed. `upower-standin STATE LEVEL PERCENTAGE` starts the display
// device with those values instead, as a UPower that starts (or restarts) on a battery that is
// already low. Ends on SIGTERM or when the bus goes away.
#include "StandInService.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <systemd/sd-bus.h>

namespace {

constexpr const char* devicePath = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* deviceInterface = "org.freedesktop.UPower.Device";

constexpr const char* daemonPath = "/org/freedesktop/UPower";
constexpr const char* daemonInterface = "org.freedesktop.UPower";

std::uint32_t state = 2;
std::uint32_t warningLevel = 1;
double percentage = 80;

int deviceProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                   void*, sd_bus_error*) {
    if (std::strcmp(property, "Percentage") == 0) {
        return sd_bus_message_append(reply, "d", percentage);
    }
    return sd_bus_message_append(reply, "u",
                                 std::strcmp(property, "State") == 0 ? state : warningLevel);
}

int setBattery(sd_bus_message* message, void*, sd_bus_error*) {
    std::uint32_t newState = 0;
    std::uint32_t newLevel = 0;
    double newPercentage = 0;
    int r = sd_bus_message_read(message, "uud", &newState, &newLevel, &newPercentage);
    if (r < 0) {
        return r;
    }
    const char* changed[4] = {};
    int count = 0;
    if (newState != state) {
        changed[count++] = "State";
    }
    if (newLevel != warningLevel) {
        changed[count++] = "WarningLevel";
    }
    if (newPercentage != percentage) {
        changed[count++] = "Percentage";
    }
    state = newState;
    warningLevel = newLevel;
    percentage = newPercentage;
    r = sd_bus_reply_method_return(message, nullptr);
    if (r >= 0 && count > 0) {
        r = sd_bus_emit_properties_changed_strv(sd_bus_message_get_bus(message), devicePath,
                                                deviceInterface, const_cast<char**>(changed));
    }
    return r < 0 ? r : 1;
}

// A boolean property with its setter Set<name>.
struct Flag {
    const char* path;
    const char* interface;
    const char* name;
    int value;
};

Flag flags[] = {
    {daemonPath, daemonInterface, "LidIsClosed", 0},
    {daemonPath, daemonInterface, "OnBattery", 1},
    {devicePath, deviceInterface, "IsPresent", 1},
};

Flag* flagNamed(const char* name) {
    for (auto& flag : flags) {
        if (std::strcmp(flag.name, name) == 0) {
            return &flag;
        }
    }
    return nullptr;
}

int flagProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", flagNamed(property)->value);
}

int setFlag(sd_bus_message* message, void*, sd_bus_error*) {
    // The method's name is "Set" followed by the property's.
    Flag& flag = *flagNamed(sd_bus_message_get_member(message) + 3);
    int value = 0;
    int r = sd_bus_message_read(message, "b", &value);
    if (r < 0) {
        return r;
    }
    const bool changed = (value != 0) != (flag.value != 0);
    flag.value = value;
    r = sd_bus_reply_method_return(message, nullptr);
    if (r >= 0 && changed) {
        r = sd_bus_emit_properties_changed(sd_bus_message_get_bus(message), flag.path,
                                           flag.interface, flag.name, nullptr);
    }
    return r < 0 ? r : 1;
}

const sd_bus_vtable daemonVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LidIsClosed", "b", flagProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("OnBattery", "b", flagProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable daemonTestVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLidIsClosed", "b", "", setFlag, 0),
    SD_BUS_METHOD("SetOnBattery", "b", "", setFlag, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable deviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("State", "u", deviceProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("WarningLevel", "u", deviceProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Percentage", "d", deviceProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IsPresent", "b", flagProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable testVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetBattery", "uud", "", setBattery, 0),
    SD_BUS_METHOD("SetIsPresent", "b", "", setFlag, 0),
    SD_BUS_VTABLE_END,
};

int addObjects(sd_bus* bus) {
    const struct {
        const char* path;
        const char* interface;
        const sd_bus_vtable* vtable;
    } objects[] = {
        {devicePath, deviceInterface, deviceVtable},
        {devicePath, "com.zelvo.Test.UPower", testVtable},
        {daemonPath, daemonInterface, daemonVtable},
        {daemonPath, "com.zelvo.Test.UPower", daemonTestVtable},
    };
    for (const auto& object : objects) {
        const int r = sd_bus_add_object_vtable(bus, nullptr, object.path, object.interface,
                                               object.vtable, nullptr);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

// All of `text` read as a number; false when it is not one.
bool parsed(const char* text, std::uint32_t& value) {
    char* end = nullptr;
    const unsigned long read = std::strtoul(text, &end, 10);
    value = static_cast<std::uint32_t>(read);
    return *text != '\0' && *end == '\0' && read <= UINT32_MAX;
}

bool parsed(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return *text != '\0' && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 1 && (argc != 4 || !parsed(argv[1], state) || !parsed(argv[2], warningLevel) ||
                      !parsed(argv[3], percentage))) {
        std::fprintf(stderr, "usage: upower-standin [STATE LEVEL PERCENTAGE]\n");
        return 2;
    }
    return zelvo::logindworld::serveOnSystemBus(argv[0], "org.freedesktop.UPower", addObjects);
}

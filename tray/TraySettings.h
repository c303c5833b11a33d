#pragma once

#include <QSettings>
#include <QString>
#include <chrono>
#include <optional>

namespace zelvo::tray {

// The person's choices, kept in the user's XDG configuration folder
// ($XDG_CONFIG_HOME/zelvo/zelvo-power-tray.conf), and the XDG autostart entry that "start at
// login" writes ($XDG_CONFIG_HOME/autostart/zelvo-power-tray.desktop). A value that is missing or
// out of range reads as its default. GUI thread only.
class TraySettings {
public:
    TraySettings();

    // 0 means no floor. Default 10.
    [[nodiscard]] int batteryFloorPercent() const;
    void setBatteryFloorPercent(int percent);

    [[nodiscard]] bool switchOffWhenUnplugged() const;
    void setSwitchOffWhenUnplugged(bool on);

    // Nothing: until turned off. Default one hour.
    [[nodiscard]] std::optional<std::chrono::minutes> defaultDuration() const;
    void setDefaultDuration(std::optional<std::chrono::minutes> duration);

    // Whether the autostart entry exists: the file, not a stored flag, is the truth, so that
    // removing it by hand is seen.
    [[nodiscard]] bool startAtLogin() const;
    // Writes or removes the autostart entry. Throws std::runtime_error when it cannot.
    void setStartAtLogin(bool on);

    [[nodiscard]] static QString autostartPath();

private:
    QSettings settings_;
};

// The durations the menu and the window offer, in their order.
struct DurationChoice {
    const char* label;
    std::optional<std::chrono::minutes> duration;
};
inline constexpr DurationChoice durationChoices[] = {
    {"30 minutes", std::chrono::minutes{30}}, {"1 hour", std::chrono::hours{1}},
    {"2 hours", std::chrono::hours{2}},       {"4 hours", std::chrono::hours{4}},
    {"Until turned off", std::nullopt},
};

} // namespace zelvo::tray

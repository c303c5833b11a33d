/*
 * Reads and writes three values through QSettings and manages "start at login" as the presence of
 * a desktop entry file. Reads check what they find and fall back to defaults; writes store the
 * given value as it is.
 */
#include "TraySettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>

namespace zelvo::tray {

namespace {

constexpr int defaultFloor = 10;
constexpr std::chrono::minutes defaultMinutes{60};

const QString floorKey = QStringLiteral("batteryFloorPercent");
const QString unpluggedKey = QStringLiteral("switchOffWhenUnplugged");
// Minutes; 0 for until turned off.
const QString durationKey = QStringLiteral("defaultDurationMinutes");

// What a login session starts: the app in the tray (or its window where there is no tray).
const char* const autostartEntry = R"([Desktop Entry]
Type=Application
Name=Zelvo Power
Comment=Keep the laptop awake with its lid closed
Exec=zelvo-power-tray
Icon=zelvo-power-tray
Terminal=false
X-GNOME-Autostart-enabled=true
)";

} // namespace

TraySettings::TraySettings()
    : settings_(QStringLiteral("zelvo"), QStringLiteral("zelvo-power-tray")) {}

int TraySettings::batteryFloorPercent() const {
    bool ok = false;
    const int value = settings_.value(floorKey, defaultFloor).toInt(&ok);
    // A stored value that is not a number or lies outside 0 to 100 reads as 10; for example, a
    // stored 150 reads as 10.
    return ok && value >= 0 && value <= 100 ? value : defaultFloor;
}

void TraySettings::setBatteryFloorPercent(int percent) {
    settings_.setValue(floorKey, percent);
}

bool TraySettings::switchOffWhenUnplugged() const {
    return settings_.value(unpluggedKey, false).toBool();
}

void TraySettings::setSwitchOffWhenUnplugged(bool on) {
    settings_.setValue(unpluggedKey, on);
}

std::optional<std::chrono::minutes> TraySettings::defaultDuration() const {
    bool ok = false;
    const int minutes =
        settings_.value(durationKey, static_cast<int>(defaultMinutes.count())).toInt(&ok);
    // Only 0 or a listed choice is accepted: a stored 45 reads as 60 minutes, and so does a value
    // that is not a number, because ok is false then.
    if (ok && minutes == 0) {
        return std::nullopt;
    }
    for (const auto& choice : durationChoices) {
        if (ok && choice.duration && choice.duration->count() == minutes) {
            return choice.duration;
        }
    }
    return defaultMinutes;
}

void TraySettings::setDefaultDuration(std::optional<std::chrono::minutes> duration) {
    settings_.setValue(durationKey, duration ? static_cast<int>(duration->count()) : 0);
}

QString TraySettings::autostartPath() {
    // On Linux, GenericConfigLocation is $XDG_CONFIG_HOME, which defaults to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/zelvo-power-tray.desktop");
}

bool TraySettings::startAtLogin() const {
    return QFileInfo::exists(autostartPath());
}

void TraySettings::setStartAtLogin(bool on) {
    const QString path = autostartPath();
    if (!on) {
        // Switching off when no entry exists does nothing; the call only throws when a file exists
        // and cannot be removed.
        if (QFile::exists(path) && !QFile::remove(path)) {
            throw std::runtime_error("cannot remove " + path.toStdString());
        }
        return;
    }
    // mkpath() also returns true when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw std::runtime_error("cannot make the folder of " + path.toStdString());
    }
    // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed
    // write leaves any earlier entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntry) < 0 || !file.commit()) {
        throw std::runtime_error("cannot write " + path.toStdString() + ": " +
                                 file.errorString().toStdString());
    }
}

} // namespace zelvo::tray

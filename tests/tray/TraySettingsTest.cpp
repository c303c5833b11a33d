// The app's stored choices and its autostart entry, in a configuration folder of the test's own.

#include "TraySettings.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace zelvo::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a new folder set as XDG_CONFIG_HOME, so the settings file and the autostart entry
// are written inside it and removed afterwards.
class TheTraySettings : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so name holds the created folder's path
        // afterwards; this needs the writable buffer from data().
        std::string name = (fs::temp_directory_path() / "zelvo-tray-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        config_ = name;
        ::setenv("XDG_CONFIG_HOME", name.c_str(), 1);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a failed cleanup cannot fail the test.
        std::error_code ignored;
        fs::remove_all(config_, ignored);
    }

    // Writes a raw value where the app keeps its settings.
    void store(const char* key, const QVariant& value) {
        // A temporary QSettings under the same organisation and application names; its destructor
        // writes the value out before TraySettings reads it.
        QSettings(QStringLiteral("zelvo"), QStringLiteral("zelvo-power-tray")).setValue(key, value);
    }

    fs::path config_;
};

// The inner scope destroys the first object before `again` reads the file. A floor of 0 and an
// empty duration must both survive, so neither may be mistaken for an unset value.
TEST_F(TheTraySettings, StartFromTheDefaultsAndKeepWhatIsChosen) {
    {
        TraySettings settings;
        EXPECT_EQ(settings.batteryFloorPercent(), 10);
        EXPECT_FALSE(settings.switchOffWhenUnplugged());
        EXPECT_EQ(settings.defaultDuration(), std::optional(std::chrono::minutes(60)));
        EXPECT_FALSE(settings.startAtLogin());
        settings.setBatteryFloorPercent(0);
        settings.setSwitchOffWhenUnplugged(true);
        settings.setDefaultDuration(std::nullopt);
    }
    TraySettings again;
    EXPECT_EQ(again.batteryFloorPercent(), 0);
    EXPECT_TRUE(again.switchOffWhenUnplugged());
    EXPECT_EQ(again.defaultDuration(), std::nullopt);
    EXPECT_TRUE(fs::exists(config_ / "zelvo" / "zelvo-power-tray.conf"));
}

// A file edited by hand, or written by another version, never yields a floor or duration the
// menu cannot show.
TEST_F(TheTraySettings, ReadValuesOutOfRangeAsTheirDefaults) {
    // Each key gets one value above its range, one below and one that is not a number. Both
    // getters are checked on every row, so a bad value in one key must leave the other at its
    // default too.
    const struct {
        const char* key;
        QVariant value;
    } cases[] = {
        {"batteryFloorPercent", 101},    {"batteryFloorPercent", -1},
        {"batteryFloorPercent", "ten"},  {"defaultDurationMinutes", 45},
        {"defaultDurationMinutes", -30}, {"defaultDurationMinutes", "2h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString().toStdString());
        store(c.key, c.value);
        TraySettings settings;
        EXPECT_EQ(settings.batteryFloorPercent(), 10);
        EXPECT_EQ(settings.defaultDuration(), std::optional(std::chrono::minutes(60)));
        // Replaces the row's value with an empty QVariant, so it cannot carry into the next row.
        store(c.key, QVariant());
    }
    // 4h converts to 240 minutes, a value that must be read back as it is.
    store("defaultDurationMinutes", 240);
    EXPECT_EQ(TraySettings().defaultDuration(), std::optional(std::chrono::minutes(4h)));
}

TEST_F(TheTraySettings, WriteAndRemoveAnAutostartEntryThatStartsTheApp) {
    TraySettings settings;
    settings.setStartAtLogin(true);
    const fs::path entry = config_ / "autostart" / "zelvo-power-tray.desktop";
    EXPECT_EQ(TraySettings::autostartPath().toStdString(), entry.string());
    ASSERT_TRUE(settings.startAtLogin());
    QFile file(TraySettings::autostartPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The line checks search with a leading newline so that each match is a whole line, not part
    // of a longer key.
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=zelvo-power-tray\n"));

    settings.setStartAtLogin(false);
    EXPECT_FALSE(settings.startAtLogin());
    EXPECT_FALSE(fs::exists(entry));
    // Turning it off when there is no entry must not throw.
    settings.setStartAtLogin(false); // already gone: nothing to do
}

TEST_F(TheTraySettings, SayWhenTheAutostartEntryCannotBeWritten) {
    // A file where the autostart folder belongs.
    QFile blocker(QString::fromStdString((config_ / "autostart").string()));
    // A regular file named autostart stops the autostart folder from being created there.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TraySettings settings;
    // The failure has to reach the caller as an exception, and the setting must still read as off.
    EXPECT_THROW(settings.setStartAtLogin(true), std::runtime_error);
    EXPECT_FALSE(settings.startAtLogin());
}

} // namespace
} // namespace zelvo::tray

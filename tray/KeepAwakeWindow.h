#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

namespace zelvo::tray {

class KeepAwakeController;
class TraySettings;

// The app's window: the same switch, durations and state line as the tray menu, for desktops
// without a tray, and the settings (battery floor, switching off when unplugged, starting at
// login, default duration), saved as they change. A view over the controller and the settings.
// GUI thread only.
class KeepAwakeWindow final : public QWidget {
    Q_OBJECT
public:
    KeepAwakeWindow(KeepAwakeController& controller, TraySettings& settings,
                    QWidget* parent = nullptr);

private:
    void refresh();

    KeepAwakeController& controller_;
    TraySettings& settings_;
    QLabel* stateIcon_;
    QLabel* state_;
    QCheckBox* toggle_;
    QComboBox* duration_;
    QPushButton* recheck_;
    QSpinBox* floor_;
    QCheckBox* unplugged_;
    QCheckBox* startAtLogin_;
    QComboBox* defaultDuration_;
};

} // namespace zelvo::tray

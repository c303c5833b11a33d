#pragma once

#include <QActionGroup>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

namespace zelvo::tray {

class KeepAwakeController;

// The icon that shows the switch's state: on, off, or unusable. Themed names first
// (zelvo-power-tray-on, -off, -unavailable), with the app's own pictures where the theme has none.
[[nodiscard]] QIcon stateIcon(const KeepAwakeController& controller);

// The tray item and its menu (a StatusNotifierItem with its menu over D-Bus where the desktop has
// a tray): the state line, the switch, the durations, the window, and quitting. Only a view over
// the controller: every click goes to it, and every change it announces is shown. GUI thread only.
class TrayMenu final : public QObject {
    Q_OBJECT
public:
    TrayMenu(KeepAwakeController& controller, std::function<void()> showWindow,
             QObject* parent = nullptr);

private:
    void refresh();

    KeepAwakeController& controller_;
    QMenu menu_;
    QActionGroup durations_;
    QSystemTrayIcon tray_; // after the menu it shows, so that it goes first
    QAction* state_;
    QAction* toggle_;
    QAction* recheck_;
};

} // namespace zelvo::tray

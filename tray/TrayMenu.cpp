/*
 * stateIcon() derives an icon from the controller's state. TrayMenu builds its menu once, sends
 * every action to the controller, and redraws everything in refresh() whenever the controller
 * announces a change.
 */
#include "TrayMenu.h"

#include "KeepAwakeController.h"
#include "TraySettings.h"

#include <QApplication>

namespace zelvo::tray {

QIcon stateIcon(const KeepAwakeController& controller) {
    QString name = QStringLiteral("zelvo-power-tray-off");
    // Being unusable outranks being on: while the state is checking or unreachable, the
    // unavailable icon shows even if isOn() is true.
    if (!controller.canSwitch()) {
        name = QStringLiteral("zelvo-power-tray-unavailable");
    } else if (controller.isOn()) {
        name = QStringLiteral("zelvo-power-tray-on");
    }
    // A theme that lacks the name falls back to the app's bundled SVG resource with the same name.
    return QIcon::fromTheme(name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)));
}

TrayMenu::TrayMenu(KeepAwakeController& controller, std::function<void()> showWindow,
                   QObject* parent)
    : QObject(parent), controller_(controller), durations_(&menu_) {
    state_ = menu_.addAction(QString());
    state_->setEnabled(false);
    toggle_ = menu_.addAction(tr("Keep awake with the lid closed"));
    toggle_->setCheckable(true);
    // triggered passes the action's checked state after the click has flipped it.
    connect(toggle_, &QAction::triggered, this, [this](bool on) { controller_.setOn(on); });
    recheck_ = menu_.addAction(tr("Check again"));
    connect(recheck_, &QAction::triggered, this, [this] { controller_.recheck(); });

    menu_.addSection(tr("Duration"));
    for (const auto& choice : durationChoices) {
        QAction* action = menu_.addAction(tr(choice.label));
        action->setCheckable(true);
        action->setActionGroup(&durations_);
        // Same minute encoding as the window's boxes (0 for until turned off); refresh() matches
        // the controller's duration against this data.
        action->setData(choice.duration ? static_cast<int>(choice.duration->count()) : 0);
        connect(action, &QAction::triggered, this,
                [this, duration = choice.duration] { controller_.setDuration(duration); });
    }
    menu_.addSeparator();
    connect(menu_.addAction(tr("Settings…")), &QAction::triggered, this, showWindow);
    // Quits through QApplication::quit(), the app's normal exit path, rather than ending the
    // process.
    connect(menu_.addAction(tr("Quit")), &QAction::triggered, qApp, &QApplication::quit);

    tray_.setContextMenu(&menu_);
    // A plain click on the item opens the window; the menu comes with the context click.
    connect(&tray_, &QSystemTrayIcon::activated, this,
            [showWindow](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    showWindow();
                }
            });
    connect(&controller_, &KeepAwakeController::changed, this, &TrayMenu::refresh);
    refresh();
    tray_.show();
}

void TrayMenu::refresh() {
    const QString line = controller_.statusLine();
    state_->setText(line);
    toggle_->setChecked(controller_.isOn());
    toggle_->setEnabled(controller_.canSwitch());
    recheck_->setVisible(controller_.canRecheck());
    const int minutes =
        controller_.duration() ? static_cast<int>(controller_.duration()->count()) : 0;
    // Checks the action whose minutes equal the controller's duration; for example, 0 selects
    // "Until turned off".
    for (QAction* action : durations_.actions()) {
        action->setChecked(action->data().toInt() == minutes);
    }
    tray_.setIcon(stateIcon(controller_));
    tray_.setToolTip(line);
}

} // namespace zelvo::tray

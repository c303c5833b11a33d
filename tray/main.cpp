// zelvo-power-tray: the desktop app. A tray switch (or, where the desktop has no tray, a small
// window) that keeps the laptop awake with its lid closed through the power helper, for a chosen
// time and never below a battery floor.

#include "DesktopNotifier.h"
#include "KeepAwakeController.h"
#include "KeepAwakeWindow.h"
#include "PowerHelperConstants.h"
#include "SignalWatcher.h"
#include "TrayMenu.h"
#include "TraySettings.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    using namespace zelvo::tray;
    try {
        // Before Qt starts its threads, so that they all leave these signals to the watcher.
        SignalWatcher::blockTerminationSignals();

        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zelvo-power-tray"));
        QApplication::setApplicationDisplayName(QStringLiteral("Zelvo Power"));
        QApplication::setApplicationVersion(
            QString::fromUtf8(zelvo::PowerHelperConstants::version.data(),
                              zelvo::PowerHelperConstants::version.size()));
        QApplication::setDesktopFileName(QStringLiteral("com.zelvo.Zelvo.PowerTray"));

        QCommandLineParser parser;
        parser.setApplicationDescription(
            QStringLiteral("Keeps the laptop awake with its lid closed, from the tray."));
        parser.addHelpOption();
        parser.addVersionOption();
        const QCommandLineOption windowOption(
            QStringLiteral("window"),
            QStringLiteral("Open the window, also where there is a tray."));
        parser.addOption(windowOption);
        parser.process(app);

        TraySettings settings;
        DesktopNotifier notifier;
        KeepAwakeController controller(settings, notifier);
        KeepAwakeWindow window(controller, settings);
        const auto showWindow = [&window] {
            window.show();
            window.raise();
            window.activateWindow();
        };

        // Turning off, quitting, the end of the login session and a termination signal all
        // release at once; a killed app leaves a lease that runs out within a minute.
        SignalWatcher watcher([] { QApplication::quit(); });
        QObject::connect(&app, &QApplication::aboutToQuit, &controller,
                         &KeepAwakeController::shutdown);
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &controller,
                         [&controller](QSessionManager&) { controller.releaseNow(); });

        std::unique_ptr<TrayMenu> tray;
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            // The window only hides when closed; the tray's Quit ends the app.
            QApplication::setQuitOnLastWindowClosed(false);
            tray = std::make_unique<TrayMenu>(controller, showWindow);
            if (parser.isSet(windowOption)) {
                showWindow();
            }
        } else {
            showWindow();
        }
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelvo-power-tray: %s\n", error.what());
        return 1;
    }
}

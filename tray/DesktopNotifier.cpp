/*
 * Writes the notice to standard error first, then hands one Notify call to the session bus with
 * send(), which queues it without waiting for a reply, so when no server answers, the line on
 * standard error is all that remains.
 */
#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace zelvo::tray {

void DesktopNotifier::notify(const QString& summary, const QString& body) {
    std::fprintf(stderr, "zelvo-power-tray: %s: %s\n", summary.toUtf8().constData(),
                 body.toUtf8().constData());
    // The specification uses the same name for the service and its interface.
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    auto message =
        QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                       service, QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    message << QStringLiteral("Zelvo Power") << 0U << QStringLiteral("zelvo-power-tray") << summary
            << body << QStringList() << QVariantMap() << -1;
    // No reply is read, so the notification's id is never known; replaces_id stays 0 and each
    // notice is a new one.
    QDBusConnection::sessionBus().send(message);
}

} // namespace zelvo::tray

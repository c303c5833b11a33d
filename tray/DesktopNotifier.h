#pragma once

#include <QString>

namespace zelvo::tray {

// Tells the person something through the desktop's notification server
// (org.freedesktop.Notifications on the session bus, started on demand where the desktop installs
// it so), and writes the same line to standard error, where the login session's journal keeps it.
// Never waits for the server. GUI thread only.
class DesktopNotifier {
public:
    void notify(const QString& summary, const QString& body);
};

} // namespace zelvo::tray

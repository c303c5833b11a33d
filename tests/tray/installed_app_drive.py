#!/usr/bin/python3
"""Drives the installed app (/usr/bin/zelvo-power-tray) as the user running this, on the
machine's own system bus: installed-app.sh runs it as a member of the group zelvo-power inside a
booted container, under xvfb-run. The app registers its tray item with a stand-in watcher; the
switch is clicked on through the menu, logind lists the installed helper's lock and keeps it
across renewals; clicked off, logind drops it; Quit ends the app cleanly."""

import os
import pwd
import tempfile
import time

from trayworld import TOGGLE, Desktop, Programs, eventually

RENEWAL_SECONDS = 2


def main():
    desktop = Desktop(tempfile.mkdtemp(prefix='zelvo-installed-app-'),
                      Programs('/usr/bin/zelvo-power-tray', None, None, None))
    try:
        desktop.start_app(user=pwd.getpwuid(os.getuid()).pw_name,
                          renewal_seconds=RENEWAL_SECONDS)
        eventually(lambda: desktop.toggle_state() == (True, False), 'the switch to be usable')
        desktop.click(TOGGLE)
        lock = eventually(desktop.world.our_lock, 'logind to list the lock')
        print(f'held: {tuple(str(field) for field in lock)}')
        time.sleep(3 * RENEWAL_SECONDS)  # a few renewals, which keep the one lock
        if desktop.world.our_lock() != lock:
            raise AssertionError(f'the lock changed across renewals: {desktop.world.our_lock()}')
        desktop.click(TOGGLE)
        eventually(lambda: desktop.world.our_lock() is None, 'logind to drop the lock')
        print('released')
        desktop.click('Quit')
        if desktop.app.wait(timeout=30) != 0:
            raise AssertionError(f'the app did not end cleanly: {desktop.app_output()}')
    finally:
        desktop.close()


if __name__ == '__main__':
    main()

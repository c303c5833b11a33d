#!/usr/bin/python3
"""Pictures of the desktop app for the README, taken on the current X display (scripts/screenshots
runs this under Xvfb): the window with the switch off and on, and the tray menu as Qt draws it in
an XEmbed tray (trayer). The switch is really on: the app holds through the helper in a logind
world, and the picture is taken once logind lists the lock.

  take_screenshots.py APP LOGIND_WORLD TESTBED PMSET OUT_DIR
"""

import os
import subprocess
import sys
import tempfile
import time

from trayworld import Desktop, Programs, ensure_member, eventually

programs = Programs(*sys.argv[1:5])
out = sys.argv[5]


def x(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def window_of(name):
    return eventually(lambda: subprocess.run(
        ['xdotool', 'search', '--onlyvisible', '--name', name],
        capture_output=True, text=True).stdout.split(), f'the window "{name}"')[0]


def settle():
    """Lets Qt paint what changed; the pictures are not a test, so a pause does."""
    time.sleep(1.5)


def main():
    desktop = Desktop(tempfile.mkdtemp(prefix='zelvo-tray-shots-'), programs, tray=False)
    tray = subprocess.Popen(['trayer', '--edge', 'top', '--align', 'right', '--widthtype',
                             'request', '--height', '28', '--SetDockType', 'false',
                             '--transparent', 'false', '--tint', '0xeeeeee'])
    try:
        ensure_member()
        desktop.start_app('--window', renewal_seconds=2)
        window = window_of('Zelvo Power')
        settle()
        x('import', '-window', window, os.path.join(out, 'tray-window-off.png'))

        x('xdotool', 'windowfocus', '--sync', window)
        x('xdotool', 'key', '--window', window, 'space')
        eventually(desktop.world.our_lock, 'logind to list the lock')
        time.sleep(2.5)  # a renewal, which brings the time left up to date
        x('import', '-window', window, os.path.join(out, 'tray-window-on.png'))

        # The menu, opened from the tray icon, with the window out of the way.
        x('xdotool', 'windowunmap', '--sync', window)
        bar = window_of('panel')
        geometry = dict(line.split('=') for line in x('xdotool', 'getwindowgeometry', '--shell',
                                                      bar).splitlines())
        x('xdotool', 'mousemove', str(int(geometry['X']) + int(geometry['WIDTH']) // 2),
          str(int(geometry['Y']) + int(geometry['HEIGHT']) // 2), 'click', '3')
        settle()
        shot = os.path.join(out, 'tray-menu.png')
        x('import', '-window', 'root', shot)
        # The bar and the menu below it, cut from the empty (black) screen around them.
        x('convert', shot, '-trim', '+repage', '-bordercolor', 'black', '-border', '8', shot)
        x('xdotool', 'key', 'Escape')
    finally:
        tray.terminate()
        tray.wait()
        desktop.close()


if __name__ == '__main__':
    main()

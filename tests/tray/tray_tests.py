#!/usr/bin/python3
"""The desktop app without a person.

Each test brings up a Desktop (see trayworld.py): a logind world whose bus starts the helper on
demand, a private session bus with stand-ins for the tray's org.kde.StatusNotifierWatcher and the
desktop's org.freedesktop.Notifications, and, where the battery matters, the logind world's UPower
stand-in on the world's bus. It runs the app as a member of the client group (or as
nobody), and drives it as a tray host would: it reads the item's properties and its menu
(com.canonical.dbusmenu), clicks entries through Event, and watches what logind lists. Where a
test asks, the desktop has an accessibility bus, and the test works the app's window through
AT-SPI as a screen reader's user would.

Run by CTest under xvfb-run as root:
  tray_tests.py APP LOGIND_WORLD TESTBED PMSET [unittest arguments]
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

from trayworld import BOUND, MEMBER, TOGGLE, Desktop, Programs, ensure_member, eventually

PROGRAMS = Programs(*sys.argv[1:5])
RELEASE = '-a disablesleep 0'  # the helper's power tool run that lets go of the lock
del sys.argv[1:5]


def window_shown():
    """The app's window is mapped on the display."""
    tree = subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout
    return '"Zelvo Power"' in tree


class AppTest(unittest.TestCase):
    """One Desktop per test; its parts are reached as the test's own."""

    helper = True    # the world's bus can start the helper
    stand_in = None  # a login1-standin scenario in place of the real logind
    user = MEMBER   # the user the app runs as
    tray = True     # a StatusNotifierWatcher with a host is on the session bus
    accessibility = False  # an accessibility bus with the AT-SPI registry

    def setUp(self):
        self.desktop = Desktop(tempfile.mkdtemp(prefix='zelvo-tray-test-'), PROGRAMS,
                               self.helper, self.tray, self.stand_in, record_pmset=True,
                               accessibility=self.accessibility)
        self.addCleanup(self.desktop.close)

    def __getattr__(self, name):
        desktop = self.__dict__.get('desktop')
        if desktop is None:
            raise AttributeError(name)
        return getattr(desktop, name)

    def start_app(self, *arguments):
        self.desktop.start_app(*arguments, user=self.user)


class AMemberWithATray(AppTest):

    def setUp(self):
        super().setUp()
        ensure_member()
        self.start_app()

    def switch_on(self):
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to be usable')
        self.click(TOGGLE)
        return eventually(self.world.our_lock, 'logind to list the lock')

    def test_registers_an_item_that_shows_the_state_and_offers_the_controls(self):
        self.assertEqual(str(self.item_property('Status')), 'Active')
        eventually(lambda: self.tooltip().startswith('Off'), 'the tooltip to say off')
        labels = list(self.entries())
        for label in (TOGGLE, '30 minutes', '1 hour', '2 hours', '4 hours', 'Until turned off',
                      'Quit'):
            self.assertIn(label, labels)
        _, one_hour = self.entry('1 hour')
        self.assertEqual(int(one_hour['toggle-state']), 1, 'the default duration is chosen')

    def test_switching_on_and_off_through_the_menu_holds_and_drops_the_lock(self):
        off_icon = self.item_property('IconName'), self.item_property('IconPixmap')
        lock = self.switch_on()
        self.assertEqual((str(lock[0]), str(lock[3]), int(lock[4])),
                         ('sleep:handle-lid-switch', 'block', 0))
        eventually(lambda: self.tooltip() == 'Awake with the lid closed: 1 h left',
                   'the tooltip to give the time left')
        self.assertTrue(self.toggle_state()[1])
        self.assertNotEqual((self.item_property('IconName'), self.item_property('IconPixmap')),
                            off_icon, 'the icon shows that it is on')

        # Renewals (every second here) keep the one lock.
        time.sleep(2.5)
        self.assertEqual(self.world.our_lock(), lock)

        self.click(TOGGLE)
        eventually(lambda: self.world.our_lock() is None, 'logind to drop the lock')
        eventually(lambda: self.tooltip().startswith('Off'), 'the tooltip to say off')
        self.assertEqual(self.notification_bodies(), [], 'switching off is not announced')

    def test_opens_the_window_on_a_plain_click_and_not_before(self):
        self.entry(TOGGLE)
        self.assertFalse(window_shown())
        self.activate()
        eventually(window_shown, 'the window')

    def test_changing_the_duration_while_on_keeps_the_one_lock_and_counts_anew(self):
        lock = self.switch_on()
        for label, line in (('30 minutes', 'Awake with the lid closed: 30 min left'),
                            ('Until turned off', 'Awake with the lid closed until turned off')):
            with self.subTest(label=label):
                self.click(label)
                # logind's listing, sampled all through the change: the lock its holder took at
                # switch-on, never gone and never taken again (a new hold has a new holder pid).
                seen = set()

                def changed():
                    seen.add(self.world.our_lock())
                    return self.tooltip() == line
                eventually(changed, f'the tooltip to say "{line}"')
                seen.add(self.world.our_lock())
                self.assertEqual(seen, {lock})
        self.assertNotIn(RELEASE, self.world.pmset_runs())

        self.click(TOGGLE)
        eventually(lambda: self.world.our_lock() is None, 'logind to drop the lock')
        self.assertEqual(self.world.pmset_runs().count(RELEASE), 1)

    def test_quitting_or_a_termination_signal_releases_at_once(self):
        for end in ('Quit', signal.SIGTERM):
            with self.subTest(end=end):
                if self.app.poll() is not None:
                    self.start_app()
                self.switch_on()
                if end == 'Quit':
                    self.click('Quit')
                else:
                    self.app.send_signal(end)
                self.assertEqual(self.app.wait(timeout=BOUND), 0, self.app_output())
                # Released before the app ended, not when a lease ran out.
                self.assertIsNone(self.world.our_lock())


class ABatteryFallingThroughTheFloor(AppTest):

    def test_switches_off_with_a_notification_that_says_why(self):
        ensure_member()
        upower = self.start_upower(percentage=50)
        self.start_app()
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to be usable')
        self.click(TOGGLE)
        eventually(self.world.our_lock, 'logind to list the lock')

        upower.SetBattery(dbus.UInt32(2), dbus.UInt32(1), 8.0)
        eventually(lambda: self.world.our_lock() is None, 'logind to drop the lock')
        bodies = eventually(self.notification_bodies, 'a notification')
        self.assertEqual(bodies, ['The battery fell to 8 %, below the floor of 10 %.'])
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to show off')


class AFloorRaisedInTheWindow(AppTest):
    accessibility = True

    def test_a_floor_above_the_battery_switches_a_running_keep_awake_off(self):
        ensure_member()
        self.start_upower(percentage=30)
        self.start_app()
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to be usable')
        self.click(TOGGLE)
        eventually(self.world.our_lock, 'logind to list the lock')

        self.activate()
        floor = self.accessible('spin button', 'Switch off when the battery falls to:')
        self.assertEqual(floor.get_current_value(), 10)
        self.assertTrue(floor.set_current_value(40))

        eventually(lambda: self.world.our_lock() is None, 'logind to drop the lock')
        bodies = eventually(self.notification_bodies, 'a notification')
        self.assertEqual(bodies, ['The battery fell to 30 %, below the floor of 40 %.'])
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to show off')
        eventually(lambda: 'batteryFloorPercent=40' in self.stored_settings(),
                   'the floor to be stored')

    def stored_settings(self):
        """The lines of the app's settings file, as the app last wrote it."""
        path = os.path.join(self.work, 'home', '.config', 'zelvo', 'zelvo-power-tray.conf')
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class AHelperThatRefuses(AppTest):
    stand_in = 'refuse'  # logind refuses the helper's Inhibit

    def test_switches_off_with_the_helpers_own_words(self):
        ensure_member()
        self.start_app()
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to be usable')
        self.click(TOGGLE)
        shown = eventually(self.notifications_shown, 'a notification')
        self.assertEqual(shown, [(
            'The power helper refused to keep awake',
            "pmset failed: exit 1: zelvo-pmset: cannot take logind's inhibitor lock: "
            'Permission denied')])
        eventually(lambda: self.toggle_state() == (True, False), 'the switch to show off')
        self.assertIsNone(self.world.our_lock())


class ANonMember(AppTest):
    user = 'nobody'

    def test_sees_the_switch_disabled_with_what_to_ask_an_administrator(self):
        self.start_app()
        expected = 'ask an administrator to run `adduser nobody zelvo-power`, then log in again'
        eventually(lambda: expected in self.tooltip(), 'the reason in the tooltip')
        self.assertEqual(self.toggle_state(), (False, False))
        self.assertIn('Check again', self.entries())


class AnAbsentHelper(AppTest):
    helper = False

    def test_sees_the_switch_disabled_with_the_reason(self):
        ensure_member()
        self.start_app()
        eventually(lambda: 'cannot be reached' in self.tooltip(), 'the reason in the tooltip')
        self.assertIn('not running and cannot be started', self.tooltip())
        self.assertEqual(self.toggle_state(), (False, False))


class ADesktopWithoutATray(AppTest):
    tray = False

    def test_shows_the_window_with_the_same_controls(self):
        ensure_member()
        self.start_app()
        eventually(window_shown, 'the window')


if __name__ == '__main__':
    unittest.main(verbosity=2)

"""A world for running the desktop app without a person, shared by its tests, its screenshots and
its benchmark: a logind world (the real systemd-logind on a private system bus that starts the
helper on demand with the built power tool), a private session bus any user may join, stand-ins
from python3-dbusmock, where asked an accessibility bus with the AT-SPI registry, and the app
run as a chosen user on the current X display."""

import collections
import contextlib
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import time

import dbus
import dbusmock

# The built programs the world runs.
Programs = collections.namedtuple('Programs', 'app logind_world testbed pmset')

MEMBER = 'zelvo-tray-member'
GROUP = 'zelvo-power'
OUR_LOCK = 'Zelvo power helper'
TOGGLE = 'Keep awake with the lid closed'
BOUND = 30.0  # seconds; every wait polls and ends as soon as its outcome shows
REGISTRYD = '/usr/libexec/at-spi2-registryd'


def eventually(probe, what, bound=BOUND):
    """Polls probe until it returns something true, and returns that; fails after bound."""
    deadline = time.monotonic() + bound
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


def ensure_member():
    """A system user in the client group (made once per machine)."""
    try:
        pwd.getpwnam(MEMBER)
    except KeyError:
        subprocess.run(['useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
                        MEMBER], check=False)
    subprocess.run(['usermod', '--append', '--groups', GROUP, MEMBER], check=True)
    return MEMBER


class World:
    """A logind world whose bus starts the helper on demand (when helper is true); its bus lets a
    stand-in own org.freedesktop.UPower, as UPower's own policy does. With record_pmset, the
    helper runs the power tool through a wrapper that notes each run's arguments (pmset_runs)."""

    def __init__(self, work, programs, helper=True, stand_in=None, record_pmset=False):
        self.work = work
        services = os.path.join(work, 'services')
        os.makedirs(services)
        self.pmset_log = os.path.join(work, 'pmset-runs.log')
        if helper:
            pmset = programs.pmset
            if record_pmset:
                pmset = os.path.join(work, 'zelvo-pmset')
                with open(pmset, 'w') as f:
                    f.write(f'#!/bin/sh\necho "$*" >> {shlex.quote(self.pmset_log)}\n'
                            f'exec {shlex.quote(programs.pmset)} "$@"\n')
                os.chmod(pmset, 0o755)
            state = os.path.join(work, 'state', 'power-helper-state.json')
            with open(os.path.join(services, 'com.zelvo.Zelvo.power.service'), 'w') as f:
                f.write('[D-BUS Service]\nName=com.zelvo.Zelvo.power\n'
                        f'Exec="{programs.testbed}" --pmset "{pmset}" --state "{state}"\n'
                        'User=root\n')
        address_file = os.path.join(work, 'system-bus-address')
        self.process = subprocess.Popen(
            [programs.logind_world, '--service-dir', services,
             *(['--stand-in', stand_in] if stand_in else []), '--',
             'sh', '-c', f'echo "$DBUS_SYSTEM_BUS_ADDRESS" > {address_file}.new && '
             f'mv {address_file}.new {address_file} && exec sleep infinity'],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, 'world.log'), 'w'))
        self.address = eventually(lambda: self._read(address_file), 'the logind world', 60)
        self.bus = dbus.bus.BusConnection(self.address)
        self.login1 = dbus.Interface(
            self.bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1'),
            'org.freedesktop.login1.Manager')

    def _read(self, path):
        if self.process.poll() is not None:
            with open(os.path.join(self.work, 'world.log')) as f:
                raise AssertionError(f'the logind world ended: {f.read()}')
        try:
            with open(path) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def pmset_runs(self):
        """The arguments of each power tool run so far (with record_pmset), in order."""
        try:
            with open(self.pmset_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def our_lock(self):
        """Our row of logind's ListInhibitors, or None."""
        for row in self.login1.ListInhibitors():
            if row[1] == OUR_LOCK:
                return row
        return None

    def close(self):
        self.bus.close()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


class SystemLogind:
    """The machine's own system bus and logind (in a booted container, say), seen as a World."""

    address = None  # the bus the environment names

    def __init__(self):
        self.bus = dbus.SystemBus()
        self.login1 = dbus.Interface(
            self.bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1'),
            'org.freedesktop.login1.Manager')

    our_lock = World.our_lock

    def close(self):
        pass


class SessionBus:
    """A private bus of kind (a session bus, or an accessibility bus) that every user may connect
    to (the app may run as another user)."""

    def __init__(self, work, kind='session'):
        config = os.path.join(work, f'{kind}.conf')
        with open(config, 'w') as f:
            f.write(f'''<busconfig><type>{kind}</type>
<listen>unix:path={work}/{kind}.socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>''')
        self.process = subprocess.Popen(
            ['dbus-daemon', '--nofork', '--print-address=1', f'--config-file={config}'],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        self.bus = dbus.bus.BusConnection(self.address)

    def close(self):
        self.bus.close()
        self.process.terminate()
        self.process.wait(timeout=30)


def atspi(address):
    """gi's Atspi on the accessibility bus at address. Atspi connects once in a process, so one
    process drives one accessibility bus."""
    if os.environ.setdefault('AT_SPI_BUS_ADDRESS', address) != address:
        raise RuntimeError('Atspi is already on another accessibility bus')
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi
    return Atspi


class Desktop:
    """A world, a session bus with a notification server (and, with tray, a tray watcher whose
    host is registered; with accessibility, an accessibility bus with the AT-SPI registry), and
    the app once started; close() ends them all and removes work."""

    def __init__(self, work, programs, helper=True, tray=True, stand_in=None,
                 record_pmset=False, accessibility=False):
        """Without programs.logind_world, the app runs against the machine's own system bus.
        With stand_in, the world runs login1-standin with that scenario in place of logind;
        record_pmset: see World."""
        self.work = work
        self.programs = programs
        os.chmod(self.work, 0o755)
        self.cleanups = contextlib.ExitStack()
        self.addCleanup = self.cleanups.callback
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        if programs.logind_world:
            self.world = World(os.path.join(self.work, 'world'), programs, helper, stand_in,
                               record_pmset)
        else:
            self.world = SystemLogind()
        self.addCleanup(self.world.close)
        self.session = SessionBus(self.work)
        self.addCleanup(self.session.close)
        if tray:
            self.watcher = self.mock_on_session('org.kde.StatusNotifierWatcher',
                                                '/StatusNotifierWatcher',
                                                'org.kde.StatusNotifierWatcher')
            self.watcher.AddProperties('org.kde.StatusNotifierWatcher', {
                'IsStatusNotifierHostRegistered': True,
                'ProtocolVersion': dbus.Int32(0),
                'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
            })
            self.watcher.AddMethods('org.kde.StatusNotifierWatcher', [
                ('RegisterStatusNotifierItem', 's', '', ''),
                ('RegisterStatusNotifierHost', 's', '', ''),
            ])
        else:
            self.watcher = None
        self.notifications = self.mock_on_session(None, None, None, template='notification_daemon')
        self.accessibility = self.start_accessibility() if accessibility else None
        self.app = None

    def close(self):
        self.cleanups.close()

    def mock_on_session(self, name, path, interface, template=None):
        command = [sys.executable, '-m', 'dbusmock', '--session']
        command += ['--template', template] if template else [name, path, interface]
        process = subprocess.Popen(command, env=dict(os.environ,
                                                     DBUS_SESSION_BUS_ADDRESS=self.session.address),
                                   stdout=subprocess.DEVNULL)
        self.addCleanup(self.stop, process)
        name = name or 'org.freedesktop.Notifications'
        path = path or '/org/freedesktop/Notifications'
        eventually(lambda: self.session.bus.name_has_owner(name), name)
        return dbus.Interface(self.session.bus.get_object(name, path), dbusmock.MOCK_IFACE)

    def start_accessibility(self):
        """An accessibility bus with the AT-SPI registry on it, published as desktops publish it:
        org.a11y.Bus on the session bus gives its address. (Qt 6.4's bridge, given the bus in
        AT_SPI_BUS_ADDRESS instead, connects but never registers the app with the registry.)"""
        bus = SessionBus(self.work, 'accessibility')
        self.addCleanup(bus.close)
        registry = subprocess.Popen(
            [REGISTRYD], env=dict(os.environ, AT_SPI_BUS_ADDRESS=bus.address,
                                  DBUS_SESSION_BUS_ADDRESS=self.session.address),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, 'registry.log'), 'w'))
        self.addCleanup(self.stop, registry)
        eventually(lambda: bus.bus.name_has_owner('org.a11y.atspi.Registry'), 'the AT-SPI registry')
        launcher = self.mock_on_session('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus')
        launcher.AddMethod('org.a11y.Bus', 'GetAddress', '', 's', f'ret = {bus.address!r}')
        launcher.AddProperties('org.a11y.Status',
                               {'IsEnabled': True, 'ScreenReaderEnabled': False})
        return bus

    def start_upower(self, percentage, discharging=True, on_battery=True):
        """UPower on the world's bus with a battery at percentage: the world's own upower-standin,
        built beside logind-world. Returns the display device's test interface, whose
        SetBattery(state, warning level, percentage) changes the battery."""
        standin = os.path.join(os.path.dirname(self.programs.logind_world), 'upower-standin')
        process = subprocess.Popen(
            [standin], env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.world.address),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, 'upower.log'), 'w'))
        self.addCleanup(self.stop, process)
        eventually(lambda: self.world.bus.name_has_owner('org.freedesktop.UPower'), 'UPower')

        def test_interface(path):
            return dbus.Interface(self.world.bus.get_object('org.freedesktop.UPower', path),
                                  'com.zelvo.Test.UPower')
        test_interface('/org/freedesktop/UPower').SetOnBattery(on_battery)
        device = test_interface('/org/freedesktop/UPower/devices/DisplayDevice')
        device.SetBattery(dbus.UInt32(2 if discharging else 1), dbus.UInt32(1), float(percentage))
        return device

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=30)

    def start_app(self, *arguments, user=MEMBER, renewal_seconds=1, **extra_environment):
        """Runs the app as user with a home of its own on this display and the world's buses."""
        home = os.path.join(self.work, 'home')
        runtime = os.path.join(self.work, 'runtime')
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        entry = pwd.getpwnam(user)
        command = [self.programs.app, *arguments]
        if entry.pw_uid != os.getuid():
            for folder in (home, runtime):
                os.chown(folder, entry.pw_uid, entry.pw_gid)
            # A copy every user can run, wherever the build tree lies.
            command[0] = os.path.join(self.work, 'zelvo-power-tray')
            shutil.copy(self.programs.app, command[0])
            os.chmod(command[0], 0o755)
            command = ['setpriv', f'--reuid={entry.pw_uid}', f'--regid={entry.pw_gid}',
                       '--init-groups', '--', *command]
        # LeakSanitizer reads its suppressions as the app's user: a copy every user can read,
        # wherever the checkout lies (an installed app, driven from a copy of this file alone,
        # has no sanitizer to read them).
        suppressions = os.path.join(self.work, 'lsan.supp')
        source = os.path.join(os.path.dirname(__file__), 'lsan.supp')
        if os.path.exists(source):
            shutil.copy(source, suppressions)
            os.chmod(suppressions, 0o644)
        environment = {k: v for k, v in os.environ.items()
                       if k not in ('XAUTHORITY', 'SESSION_MANAGER', 'XDG_CURRENT_DESKTOP',
                                    'AT_SPI_BUS_ADDRESS')}
        environment.update(
            HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_RUNTIME_DIR=runtime,
            DBUS_SESSION_BUS_ADDRESS=self.session.address, QT_QPA_PLATFORM='xcb',
            ZELVO_POWER_RENEWAL_SECONDS=str(renewal_seconds),
            LSAN_OPTIONS='suppressions=' + suppressions if os.path.exists(suppressions) else '')
        if self.world.address:
            environment['DBUS_SYSTEM_BUS_ADDRESS'] = self.world.address
        if self.accessibility:
            environment['QT_LINUX_ACCESSIBILITY_ALWAYS_ON'] = '1'
        environment.update(extra_environment)
        if self.watcher:
            self.watcher.ClearCalls()  # item() then finds this app's registration
        self.app_log = open(os.path.join(self.work, 'app.log'), 'w+')
        self.app = subprocess.Popen(command, env=environment, stdout=self.app_log,
                                    stderr=subprocess.STDOUT)
        self.addCleanup(self.end_app, self.app)

    def end_app(self, app):
        """Ends the app as a logout would (SIGTERM) unless it has ended; an app that crashes, or
        that a sanitizer stops, fails the test here."""
        if app.poll() is None:
            app.terminate()
        status = app.wait(timeout=BOUND)
        if status != 0:
            raise AssertionError(f'the app exited with {status}: {self.app_output()}')

    def app_output(self):
        self.app_log.seek(0)
        return self.app_log.read()

    # The tray item as a host sees it.

    def item(self):
        """(bus name, object path) of the item the app registered with the watcher."""
        def registered():
            for call in self.watcher.GetCalls():
                if call[1] == 'RegisterStatusNotifierItem':
                    return str(call[2][0])
            if self.app.poll() is not None:
                raise AssertionError(f'the app ended: {self.app_output()}')
            return None
        # Qt registers its connection's name; the item's object is at the standard path.
        return eventually(registered, 'the app to register its item'), '/StatusNotifierItem'

    def activate(self):
        """A plain click on the item, as a host sends it."""
        service, path = self.item()
        dbus.Interface(self.session.bus.get_object(service, path),
                       'org.kde.StatusNotifierItem').Activate(0, 0)

    def item_property(self, name):
        service, path = self.item()
        props = dbus.Interface(self.session.bus.get_object(service, path),
                               'org.freedesktop.DBus.Properties')
        return props.Get('org.kde.StatusNotifierItem', name)

    def tooltip(self):
        return str(self.item_property('ToolTip')[2])

    def menu(self):
        service, _ = self.item()
        return dbus.Interface(self.session.bus.get_object(service, self.item_property('Menu')),
                              'com.canonical.dbusmenu')

    def entries(self):
        """{label: (id, properties)} of the menu's top level, as GetLayout gives it."""
        _, layout = self.menu().GetLayout(0, -1, dbus.Array([], signature='s'))
        found = {}
        for child in layout[2]:
            ident, properties, _ = child
            label = str(properties.get('label', '')).replace('_', '')
            found[label] = (int(ident), {str(k): v for k, v in properties.items()})
        return found

    def entry(self, label):
        return eventually(lambda: self.entries().get(label), f'the menu entry "{label}"')

    def click(self, label):
        ident, _ = self.entry(label)
        self.menu().Event(ident, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def toggle_state(self):
        """(enabled, checked) of the switch in the menu."""
        _, properties = self.entry(TOGGLE)
        return bool(properties.get('enabled', True)), int(properties.get('toggle-state', 0)) == 1

    def notifications_shown(self):
        """(summary, body) of each notification the app sent, in order."""
        return [(str(call[2][3]), str(call[2][4])) for call in self.notifications.GetCalls()
                if call[1] == 'Notify']

    def notification_bodies(self):
        return [body for _, body in self.notifications_shown()]

    # The app's windows as an assistive technology sees them (with accessibility).

    def accessible(self, role, name):
        """The object of role (as Atspi names it: 'spin button') and name in the windows that the
        app shows, found over the accessibility bus."""
        Atspi = atspi(self.accessibility.address)
        from gi.repository import GLib

        def search(node):
            if node.get_role_name() == role and node.get_name() == name:
                return node
            for index in range(node.get_child_count()):
                found = search(node.get_child_at_index(index))
                if found:
                    return found
            return None

        def found():
            if self.app.poll() is not None:
                raise AssertionError(f'the app ended: {self.app_output()}')
            desktop = Atspi.get_desktop(0)
            desktop.clear_cache()  # the tree as the app has it now
            try:
                return search(desktop)
            except GLib.Error:  # a window coming or going while we walk
                return None
        return eventually(found, f'the {role} "{name}" over AT-SPI')

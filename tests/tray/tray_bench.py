#!/usr/bin/python3
"""The desktop app's cost, measured on the current X display (scripts/bench-tray runs this under
Xvfb) against the real helper in a logind world, with the standard 15-s renewal:

- start-up: from starting the app to the tray watcher having received RegisterStatusNotifierItem
  (asked every 2 ms), next to its floor, the same program run with --version, which starts Qt and
  connects to the display, then exits;
- resident memory of the idle app (VmRSS, RssAnon), and its threads;
- CPU time and wake-ups (context switches of all its threads) while idle with the switch off
  (the target: no timer at all, so no wake-up) and while on (only the renewals, each with a
  reading of UPower, here the logind world's stand-in on its bus: a laptop on mains power).

Prints a table and writes JSON. Reports; never fails on a figure.

  tray_bench.py APP LOGIND_WORLD TESTBED PMSET JSON [--seconds N] [--startups N]
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import tempfile
import time

from trayworld import TOGGLE, Desktop, Programs, ensure_member, eventually

parser = argparse.ArgumentParser()
parser.add_argument('programs', nargs=4)
parser.add_argument('json')
parser.add_argument('--seconds', type=float, default=120.0)
parser.add_argument('--startups', type=int, default=10)
options = parser.parse_args()
programs = Programs(*options.programs)
TICK = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    fields = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def switches(pid):
    total = 0
    for status in glob.glob(f'/proc/{pid}/task/*/status'):
        for line in open(status):
            if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                total += int(line.split()[1])
    return total


def memory(pid):
    fields = {}
    for line in open(f'/proc/{pid}/status'):
        key, _, value = line.partition(':')
        if key in ('VmRSS', 'RssAnon', 'Threads'):
            fields[key] = int(value.split()[0])
    return fields


def watch(pid, seconds):
    """CPU seconds and wake-ups of pid over the next `seconds`."""
    cpu, woken = cpu_seconds(pid), switches(pid)
    time.sleep(seconds)
    return {'seconds': seconds, 'cpu_seconds': cpu_seconds(pid) - cpu,
            'wakeups': switches(pid) - woken}


def startup(desktop):
    # The stand-in stamps calls in whole seconds, so the moment is found by asking it often.
    started = time.monotonic()
    desktop.start_app(renewal_seconds=15)
    while not any(c[1] == 'RegisterStatusNotifierItem' for c in desktop.watcher.GetCalls()):
        if time.monotonic() - started > 30:
            raise SystemExit('the app registered no item')
        time.sleep(0.002)
    return time.monotonic() - started


def floor_startup():
    started = time.monotonic()
    subprocess.run([programs.app, '--version'], check=True, capture_output=True,
                   env=dict(os.environ, QT_QPA_PLATFORM='xcb'))
    return time.monotonic() - started


def stop_app(desktop):
    desktop.click('Quit')
    desktop.app.wait(timeout=30)


def main():
    desktop = Desktop(tempfile.mkdtemp(prefix='zelvo-tray-bench-'), programs)
    try:
        ensure_member()
        # A laptop on mains power with its battery charging, as UPower reports it: each renewal
        # reads it over a connection that stays open.
        desktop.start_upower(percentage=80, discharging=False, on_battery=False)
        startups, floors = [], []
        for _ in range(options.startups):  # interleaved, so that drift hits both alike
            floors.append(floor_startup())
            startups.append(startup(desktop))
            stop_app(desktop)

        desktop.start_app(renewal_seconds=15)
        pid = desktop.app.pid
        eventually(lambda: desktop.toggle_state() == (True, False), 'the switch to be usable')
        time.sleep(2)
        resident = memory(pid)
        off = watch(pid, options.seconds)
        desktop.click(TOGGLE)
        eventually(desktop.world.our_lock, 'logind to list the lock')
        time.sleep(1)
        on = watch(pid, options.seconds)
        on['renewals'] = int(options.seconds // 15)
        if desktop.world.our_lock() is None:
            raise SystemExit('the lock was not held while on')
        stop_app(desktop)
    finally:
        desktop.close()

    results = {
        'startup_median_ms': statistics.median(startups) * 1000,
        'startup_floor_median_ms': statistics.median(floors) * 1000,
        'startup_ratio': statistics.median(startups) / statistics.median(floors),
        'memory_kib': resident, 'idle_off': off, 'on': on,
    }
    with open(options.json, 'w') as f:
        json.dump(results, f, indent=2)
    print(f"start-up to a registered item   {results['startup_median_ms']:8.1f} ms (median of "
          f"{options.startups})  floor --version {results['startup_floor_median_ms']:.1f} ms  "
          f"ratio {results['startup_ratio']:.2f}")
    print(f"resident memory, idle           {resident['VmRSS']} KiB (anonymous "
          f"{resident['RssAnon']} KiB), {resident['Threads']} threads")
    for name, phase in (('idle, off', off), ('on', on)):
        print(f"{name:32}{phase['cpu_seconds'] * 1000:8.0f} ms CPU, {phase['wakeups']} wake-ups "
              f"in {phase['seconds']:.0f} s ({phase['wakeups'] / phase['seconds']:.2f}/s)")
    print(f"renewals while on               {on['renewals']}")


if __name__ == '__main__':
    main()

#!/usr/bin/env bash
# The desktop app as a person gets it: both packages installed with apt in a booted container
# (systemd as PID 1, the real system bus starting the helper through its unit, the real logind),
# and the installed app driven there by installed_app_drive.py as a member of the group
# zelvo-power, under xvfb-run, with a stand-in tray watcher on a private session bus.
#
#   installed-app.sh SOURCE_DIR OUT_DIR
#
# Builds the packages into OUT_DIR with scripts/package, unless ZELVO_TEST_DEB_DIR names a folder
# that holds both. Exits 77 (skipped, with the reason) where no container can be booted.
set -euo pipefail
source_dir=$(realpath "$1")
out_dir=$(realpath -m "$2")

source "$source_dir/testsupport/container/container.sh"

debs=${ZELVO_TEST_DEB_DIR:-$out_dir}
if [ -z "${ZELVO_TEST_DEB_DIR:-}" ]; then
  mkdir -p "$out_dir"
  echo "== building the packages (log: $out_dir/package.log)"
  "$source_dir/scripts/package" "$out_dir" >"$out_dir/package.log" 2>&1 ||
    { tail -n 40 "$out_dir/package.log" >&2; exit 1; }
fi
helper_deb=$(ls "$debs"/zelvo-power_*.deb)
tray_deb=$(ls "$debs"/zelvo-power-tray_*.deb)

echo "== booting a container"
container_boot || exit
container_copy_in "$helper_deb" "$tray_deb" /root/debs
container_copy_in "$source_dir/tests/tray/trayworld.py" \
  "$source_dir/tests/tray/installed_app_drive.py" /opt/zelvo-tray-test
echo "== installing both packages"
container_run apt-get install -y -q --no-install-recommends \
  "/root/debs/$(basename "$helper_deb")" "/root/debs/$(basename "$tray_deb")"
container_run useradd --create-home --groups zelvo-power member

echo "== driving the installed app as a member"
container_run_as member xvfb-run -a -s "-ac" /usr/bin/python3 -B \
  /opt/zelvo-tray-test/installed_app_drive.py
if container_run systemd-inhibit --list --no-pager | grep -q "Zelvo power helper"; then
  echo "FAIL: logind still lists the helper's lock" >&2
  exit 1
fi
echo "PASS: the installed app held and released through the installed helper"

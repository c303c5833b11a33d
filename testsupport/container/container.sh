# shellcheck shell=bash
# A booted container for end-to-end tests of installed packages: this machine's own Debian, with
# systemd as PID 1, its own system bus and its own systemd-logind, on a throw-away overlay of `/`.
# Nothing it does reaches the host's /etc, /var or /run: every change lands in a tmpfs that is
# unmounted when the test ends, on exit or on SIGINT, SIGTERM or SIGHUP (only a SIGKILL of the test
# leaves the mounts behind, so give a test a time-out of its own that sends SIGTERM first).
#
# Usage, from a bash test run as root:
#
#   source testsupport/container/container.sh
#   container_boot || exit    # 77 (skip, reason on stderr) where no container can be booted
#   container_copy_in build/package/zelvo-power_1.1.0_amd64.deb /root/debs/
#   container_run apt-get install -y /root/debs/zelvo-power_1.1.0_amd64.deb
#   container_run useradd -m -G zelvo-power member
#   container_run_as member zelvo-power hold 5
#   eventually 10 container_run sh -c '! systemd-inhibit --list | grep -q Zelvo'
#   # container_teardown runs by itself on exit, on SIGINT, SIGTERM and SIGHUP.
#
# container_boot         boots the container and waits until its systemd reports the boot done;
#                        sets CONTAINER_ROOT (its root as the host sees it), CONTAINER_CHANGES
#                        (the overlay's upper layer: every file the container added or changed;
#                        a deleted one shows as a character device) and CONTAINER_PID1.
#                        Returns 77 with the reason on stderr where this machine cannot boot one
#                        (not root, no systemd-nspawn, no overlay file system, a boot that never
#                        comes up). Installs the traps that tear it down; a caller with its own
#                        EXIT trap calls container_teardown from it.
# container_run CMD...   runs CMD inside as root, in every namespace of the container, with a
#                        clean environment; returns CMD's status; standard streams are the caller's.
# container_run_as USER CMD...
#                        the same as USER (uid, gid and USER's supplementary groups as the
#                        container's group database lists them now), with USER's login environment.
# container_copy_in HOST_FILE... DIR
#                        copies files into DIR (an absolute path inside the container, made if
#                        missing).
# container_teardown     powers the container off (SIGTERM to systemd-nspawn, SIGKILL after 30 s),
#                        unmounts the overlay and the tmpfs and removes their folder. Idempotent.
# eventually SECONDS CMD...
#                        runs CMD every 0.1 s until it succeeds (returns 0) or SECONDS have passed
#                        (returns 1).
#
# The container's systemd-nspawn is a background job of the calling shell: wait for a job of your
# own by its pid, never with a bare `wait`, which would wait for the container to power off.
#
# The container has no network (--private-network): packages installed in it must find their
# dependencies already on the image. Its /usr/sbin/policy-rc.d, which this image has to keep
# maintainer scripts from starting services, is removed, as a real machine has none.

# Read by the tests that source this file.
# shellcheck disable=SC2034
CONTAINER_ROOT='' CONTAINER_CHANGES='' CONTAINER_PID1=''
_container_base=
_container_nspawn=

_container_skip() {
  echo "SKIP: no booted container here: $*" >&2
  container_teardown
  return 77
}

eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

container_boot() {
  [ "$(id -u)" -eq 0 ] || { _container_skip "needs root"; return; }
  command -v systemd-nspawn >/dev/null || { _container_skip "systemd-nspawn is not installed"; return; }

  trap container_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  # The tmpfs lies outside the overlay's lower layer (a mount of its own), so the overlay never
  # sees its own upper layer.
  local parent=/mnt
  [ -d "$parent" ] || parent=${TMPDIR:-/tmp}
  _container_base=$(mktemp -d "$parent/zelvo-container.XXXXXX")
  mount -t tmpfs -o mode=0755 zelvo-container "$_container_base" ||
    { _container_skip "cannot mount a tmpfs on $_container_base"; return; }
  mkdir "$_container_base/upper" "$_container_base/work" "$_container_base/root"
  CONTAINER_ROOT=$_container_base/root
  CONTAINER_CHANGES=$_container_base/upper
  mount -t overlay zelvo-container \
    -o "lowerdir=/,upperdir=$_container_base/upper,workdir=$_container_base/work" "$CONTAINER_ROOT" ||
    { _container_skip "cannot mount an overlay of / (overlayfs)"; return; }
  [ -x "$CONTAINER_ROOT/lib/systemd/systemd" ] ||
    { _container_skip "/ holds no systemd (is /usr a mount of its own?)"; return; }

  # A machine id of its own, so that its journal and logind never mistake it for the host.
  local id
  id=$(tr -d '-' </proc/sys/kernel/random/uuid)
  echo "$id" >"$CONTAINER_ROOT/etc/machine-id"
  rm -f "$CONTAINER_ROOT/usr/sbin/policy-rc.d"

  # No machined here to register with, and no unit of our own to move into. systemd-nspawn keeps
  # its locks and mount-propagation folders under /run/systemd: it gets a private, empty one in a
  # mount namespace of its own (exec keeps its pid, so it can be signalled), and the host's is
  # never touched.
  local private_run=/run/systemd
  [ -d "$private_run" ] || private_run=/run
  # shellcheck disable=SC2016
  unshare -m --propagation private -- sh -c 'mount -t tmpfs -o mode=0755 zelvo-container "$0" &&
    exec "$@"' "$private_run" \
    systemd-nspawn -q -D "$CONTAINER_ROOT" --register=no --keep-unit --private-network \
    --link-journal=no --console=passive -M "zelvo-${id:0:8}" --uuid="$id" -b \
    >"$_container_base/nspawn.log" 2>&1 &
  _container_nspawn=$!

  local deadline=$((SECONDS + 30))
  until _container_find_pid1; do
    if ! kill -0 "$_container_nspawn" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      _container_skip "systemd-nspawn did not start systemd: $(tail -n 5 "$_container_base/nspawn.log")"
      return
    fi
    sleep 0.1
  done
  # systemctl reaches systemd over a socket that PID 1 makes early in its start.
  eventually 30 container_run test -S /run/systemd/private ||
    { _container_skip "the container's systemd made no control socket"; return; }
  local state
  state=$(timeout 120 nsenter -t "$CONTAINER_PID1" -a -- systemctl is-system-running --wait 2>&1) || true
  case "$state" in
    running) ;;
    degraded)
      echo "container: booted degraded; failed units:" >&2
      container_run systemctl --failed --no-legend --no-pager >&2 || true
      ;;
    *) _container_skip "the container's systemd did not finish booting ($state)"; return ;;
  esac
}

_container_find_pid1() {
  local child
  for child in $(ps -o pid= --ppid "$_container_nspawn"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
      CONTAINER_PID1=$child
      return 0
    fi
  done
  return 1
}

container_run() {
  nsenter -t "$CONTAINER_PID1" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

container_run_as() {
  local user=$1
  shift
  nsenter -t "$CONTAINER_PID1" -a -- setpriv --reuid="$user" --regid="$user" --init-groups \
    --reset-env -- "$@"
}

container_copy_in() {
  local dir=${*: -1}
  mkdir -p "$CONTAINER_ROOT$dir"
  cp -- "${@:1:$#-1}" "$CONTAINER_ROOT$dir/"
}

container_teardown() {
  if [ -n "$_container_nspawn" ]; then
    if kill -TERM "$_container_nspawn" 2>/dev/null; then
      local deadline=$((SECONDS + 30))
      while kill -0 "$_container_nspawn" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
      done
      kill -KILL "$_container_nspawn" 2>/dev/null || true
    fi
    wait "$_container_nspawn" 2>/dev/null || true
    _container_nspawn=
  fi
  CONTAINER_PID1=
  if [ -n "$_container_base" ]; then
    if [ -n "$CONTAINER_ROOT" ] && mountpoint -q "$CONTAINER_ROOT"; then
      umount "$CONTAINER_ROOT" || umount -l "$CONTAINER_ROOT"
    fi
    if mountpoint -q "$_container_base"; then
      umount "$_container_base" || umount -l "$_container_base"
    fi
    rmdir "$_container_base" 2>/dev/null || true
    _container_base=
  fi
  CONTAINER_ROOT='' CONTAINER_CHANGES=''
}

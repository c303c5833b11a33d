#!/usr/bin/env bash
# The Debian package where it runs: installed with apt in a booted container (systemd as PID 1,
# the real system bus with systemd activation, the real systemd-logind), driven with the installed
# zelvo-power as a member of the group and as an outsider. What is held is read from logind's own
# listing of inhibitor locks, the helper's life from systemd's own unit properties, and the record
# from the state file; never from what our programs print.
#
#   booted-package.sh SOURCE_DIR OUT_DIR
#
# Builds the package once into OUT_DIR with scripts/package (or tests the one that ZELVO_TEST_DEB
# names, or the one in the folder ZELVO_TEST_DEB_DIR), and the previous release's package from its
# commit into OUT_DIR/previous-COMMIT (kept there for later runs; ZELVO_TEST_PREVIOUS_DEB names one
# instead) for the upgrade from it.
# Exits 77 (skipped, with the reason) where no container can be booted.
set -euo pipefail
source_dir=$(realpath "$1")
out_dir=$(realpath -m "$2")

source "$source_dir/testsupport/container/container.sh"

unit=zelvo-power-helper.service
record=/var/lib/zelvo-power/power-helper-state.json
debs=/root/debs
# The previous release: its power tool reaches its holder at an abstract socket name, where this
# one reaches it at a path, so an upgrade that leaves its helper running strands that holder.
previous_commit=4ef5cd4

step() { echo "== $* (at $SECONDS s)"; }

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$CONTAINER_PID1" ]; then
    echo "-- logind's inhibitor locks" >&2
    container_run systemd-inhibit --list --no-pager >&2 || true
    echo "-- $unit" >&2
    container_run systemctl show "$unit" -p LoadState -p ActiveState -p SubState -p Result \
      -p MainPID -p NRestarts >&2 || true
    echo "-- its journal" >&2
    container_run journalctl -b --no-pager -n 60 -u "$unit" >&2 || true
    echo "-- the record" >&2
    container_run cat "$record" >&2 || true
  fi
  exit 1
}

# ---- what logind, systemd and the state file say ----

# Every block lock logind lists, one "WHAT UID PID" line each (mode block or block-weak: a lock of
# either kind keeps the machine from sleeping on lid close).
block_locks() {
  container_run busctl call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager ListInhibitors |
    grep -oE '"([^"\\]|\\.)*" "([^"\\]|\\.)*" "([^"\\]|\\.)*" "block(-weak)?" [0-9]+ [0-9]+' |
    sed -E 's/^"([^"]*)" .* "block(-weak)?" ([0-9]+) ([0-9]+)$/\1 \3 \4/' || true
}

# Held: logind lists block locks that cover lid-switch handling and sleep, all of them taken by
# root from a process in the helper's unit.
held() {
  local locks what uid pid kinds=
  locks=$(block_locks)
  [ -n "$locks" ] || return 1
  while read -r what uid pid; do
    [ "$uid" = 0 ] || return 1
    container_run grep -q "/$unit\$" "/proc/$pid/cgroup" 2>/dev/null || return 1
    kinds+=":$what"
  done <<<"$locks"
  [[ "$kinds:" == *:handle-lid-switch:* && "$kinds:" == *:sleep:* ]]
}

not_held() { [ -z "$(block_locks)" ]; }

holder_pids() { block_locks | awk '{print $3}' | sort -u; }

property() { container_run systemctl show -p "$1" --value "$unit"; }

record_held() { container_run grep -qE '"heldByHelper" *: *true' "$record" 2>/dev/null; }

record_cleared() { ! record_held; }

# The lease end the record names, in seconds since the epoch; fails when it names none.
record_lease_end() {
  local until
  until=$(container_run sed -nE 's/.*"leaseUntil" *: *"([^"]+)".*/\1/p' "$record")
  [ -n "$until" ] && date -d "$until" +%s
}

# Runs CMD inside as root and shows its output only when it fails.
quietly() {
  local output
  output=$(container_run "$@" 2>&1) || { echo "$output" >&2; return 1; }
}

helper_processes() { container_run pgrep -f /usr/libexec/zelvo-power/ || true; }

member() { container_run_as member zelvo-power "$@"; }

expect_held() { eventually 5 held || fail "$1: logind does not list the helper's lock"; }

expect_released() {
  eventually 5 not_held || fail "$1: logind still lists a block lock"
  eventually 5 record_cleared || fail "$1: the record still says held"
}

# ---- build, boot, install ----

if [ -n "${ZELVO_TEST_DEB:-}" ]; then
  deb=$(realpath "$ZELVO_TEST_DEB")
elif [ -n "${ZELVO_TEST_DEB_DIR:-}" ]; then
  deb=$(ls "$ZELVO_TEST_DEB_DIR"/zelvo-power_*.deb)
  [ "$(wc -l <<<"$deb")" = 1 ] || fail "not one package in $ZELVO_TEST_DEB_DIR: $deb"
else
  step "building the package"
  mkdir -p "$out_dir"
  rm -f "$out_dir"/zelvo-power_*.deb
  "$source_dir/scripts/package" "$out_dir" >"$out_dir/package.log" 2>&1 ||
    { tail -n 40 "$out_dir/package.log" >&2; fail "scripts/package failed (log: $out_dir/package.log)"; }
  deb=$(ls "$out_dir"/zelvo-power_*.deb)
  [ "$(wc -l <<<"$deb")" = 1 ] || fail "more than one package in $out_dir: $deb"
fi

# Builds the previous release's package from its commit in a throw-away worktree, removed on every
# exit (the container's traps replace these once it boots, after the worktree is gone).
build_previous() {
  local dir=$out_dir/previous-$previous_commit
  if [ ! -e "$dir/built" ]; then
    step "building the previous package from $previous_commit"
    rm -rf "$dir"
    mkdir -p "$dir"
    previous_tree=$(mktemp -d)
    trap 'git -C "$source_dir" worktree remove --force "$previous_tree/src" 2>/dev/null; rm -rf "$previous_tree"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    git -C "$source_dir" worktree add -q --detach "$previous_tree/src" "$previous_commit" ||
      fail "cannot check out $previous_commit"
    "$previous_tree/src/scripts/package" "$dir" >"$dir/package.log" 2>&1 ||
      { tail -n 40 "$dir/package.log" >&2; fail "the previous package did not build (log: $dir/package.log)"; }
    git -C "$source_dir" worktree remove --force "$previous_tree/src"
    rm -rf "$previous_tree"
    trap - EXIT INT TERM HUP
    touch "$dir/built"
  fi
  previous_deb=$(ls "$dir"/zelvo-power_*.deb)
}
if [ -n "${ZELVO_TEST_PREVIOUS_DEB:-}" ]; then
  previous_deb=$(realpath "$ZELVO_TEST_PREVIOUS_DEB")
else
  build_previous
fi
version=$(dpkg-deb -f "$deb" Version)
dpkg --compare-versions "$version" gt "$(dpkg-deb -f "$previous_deb" Version)" ||
  fail "$(basename "$deb") is no upgrade of $(basename "$previous_deb"): give debian/changelog a new entry"

step "booting the container"
boot_start=$SECONDS
container_boot || exit
echo "booted in $((SECONDS - boot_start)) s"
not_held || fail "the container lists block locks before the package is there"

step "installing $(basename "$deb") with apt"
container_copy_in "$deb" "$previous_deb" "$debs"
# A host that has the package itself would hand it to the container: start from none.
if container_run dpkg -s zelvo-power >/dev/null 2>&1; then
  quietly apt-get purge -y -q zelvo-power || fail "cannot purge the host's own zelvo-power"
fi
quietly sh -c "cd $debs && apt install -y -q ./$(basename "$deb")" ||
  fail "apt install ./$(basename "$deb") failed"
container_run getent group zelvo-power >/dev/null || fail "the install made no group zelvo-power"
[ "$(property LoadState)" = loaded ] || fail "systemd does not load $unit"
[ "$(property ActiveState)" = inactive ] || fail "the helper runs before anyone asked for it"
container_run systemd-analyze security --threshold=10 --no-pager "$unit" >/dev/null ||
  fail "systemd rates the installed unit's exposure above 1.0"
container_run useradd -m -G zelvo-power member
container_run useradd -m outsider

step "an outsider is refused"
for command in "hold 30" status release; do
  # shellcheck disable=SC2086
  if container_run_as outsider zelvo-power $command >/dev/null 2>&1; then
    fail "an outsider's '$command' succeeded"
  fi
done
not_held || fail "an outsider's hold left a lock"
[ "$(property ActiveState)" = inactive ] || fail "an outsider's call started the helper"

step "hold, renewal, release"
member hold 3 || fail "a member's hold failed"
expect_held "after a hold"
record_held || fail "a hold left no record"
[ "$(container_run stat -c '%U %a' /var/lib/zelvo-power)" = "root 700" ] ||
  fail "the state folder is not root's alone"
first_end=$(record_lease_end) || fail "the record names no lease end"
member hold 30 || fail "a member's renewal failed"
second_end=$(record_lease_end) || fail "the renewed record names no lease end"
[ "$second_end" -gt "$first_end" ] || fail "a renewal did not move the lease end"
# Past the first lease's end, the renewed one still holds.
past_first_lease() { [ "$(date +%s)" -gt $((first_end + 1)) ]; }
eventually 10 past_first_lease || fail "the clock did not pass the first lease's end"
held || fail "the renewed hold ended with the first lease"
member release || fail "a member's release failed"
expect_released "after a release"

step "expiry"
member hold 2 || fail "a member's hold failed"
expect_held "after a hold"
eventually 20 not_held || fail "the lock outlived its lease"
eventually 5 record_cleared || fail "the record outlived its lease"

step "keep-awake while a command runs"
container_run rm -f /tmp/keep-awake-done
member keep-awake -- sh -c 'until [ -e /tmp/keep-awake-done ]; do sleep 0.1; done' &
keep_awake=$!
expect_held "while keep-awake runs its command"
container_run touch /tmp/keep-awake-done
wait "$keep_awake" || fail "keep-awake did not exit with its command's status 0"
expect_released "after keep-awake's command ended"

step "kill -9 of the lock's holder"
member hold 30 || fail "a member's hold failed"
expect_held "after a hold"
holder=$(holder_pids)
mapfile -t holders <<<"$holder"
container_run kill -KILL "${holders[@]}"
eventually 2 not_held || fail "the lock outlived its holder by 2 s"
member hold 30 || fail "a renewal after the holder's death failed"
expect_held "after a renewal that follows the holder's death"
[ "$(holder_pids)" != "$holder" ] || fail "the dead holder is listed again"
member release || fail "a member's release failed"
expect_released "after a release"

step "systemctl stop"
member hold 30 || fail "a member's hold failed"
expect_held "after a hold"
container_run systemctl stop "$unit"
eventually 2 not_held || fail "the lock outlived systemctl stop"
record_cleared || fail "the helper stopped without clearing its record"
[ "$(property ActiveState)" = inactive ] || fail "the helper is $(property ActiveState) after a stop"
[ "$(property Result)" = success ] || fail "the stop ended with result $(property Result)"
[ -z "$(helper_processes)" ] || fail "processes left after a stop: $(helper_processes)"

step "kill -9 of the helper, its restart, and its idle exit"
member hold 3 || fail "a member's hold failed"
expect_held "after a hold"
main=$(property MainPID)
restarts=$(property NRestarts)
killed_at=$(date +%s%N)
container_run kill -KILL "$main"
eventually 2 not_held || fail "the lock outlived the killed helper by 2 s"
echo "the lock was gone $((($(date +%s%N) - killed_at) / 1000000)) ms after kill -9 (bound 2000 ms)"
restarted() {
  [ "$(property NRestarts)" = $((restarts + 1)) ] && [ "$(property ActiveState)" = active ] &&
    [ "$(property MainPID)" != "$main" ]
}
eventually 15 restarted || fail "systemd did not start the killed helper again"
eventually 15 record_cleared || fail "the restarted helper did not clear the killed one's record"
not_held || fail "the restarted helper holds a lock"
idle_exit() { [ "$(property ActiveState)" = inactive ]; }
eventually 90 idle_exit || fail "the restarted helper did not exit when idle"
# An exit with status 0: systemd leaves it dead rather than scheduling a restart.
[ "$(property SubState)" = dead ] || fail "the helper is $(property SubState) after its idle exit"
[ "$(property Result)" = success ] || fail "the idle exit ended with result $(property Result)"
[ "$(property ExecMainStatus)" = 0 ] || fail "the helper exited with status $(property ExecMainStatus)"
[ -z "$(helper_processes)" ] || fail "processes left after the idle exit: $(helper_processes)"

step "reinstall while held"
member hold 30 || fail "a member's hold failed"
expect_held "after a hold"
main=$(property MainPID)
quietly sh -c "cd $debs && apt install -y -q --reinstall ./$(basename "$deb")" ||
  fail "apt install --reinstall failed"
# An upgrade restarts a running helper: it puts the setting back and its holder ends with it, so
# the caller's hold drops until its next request.
eventually 5 not_held || fail "the lock outlived the reinstall's restart of the helper"
eventually 5 record_cleared || fail "the record still says held after the reinstall"
[ "$(property MainPID)" != "$main" ] || fail "the reinstall left the running helper in place"
member hold 30 || fail "a hold after the reinstall failed"
expect_held "after a hold that follows the reinstall"
member release || fail "a release after the reinstall failed"
expect_released "after a release"

step "removal while held"
member hold 30 || fail "a member's hold failed"
expect_held "after a hold"
quietly apt-get remove -y -q zelvo-power || fail "apt-get remove failed"
eventually 2 not_held || fail "the lock outlived the package"
record_cleared || fail "the removal left the record saying held"
[ "$(property LoadState)" = not-found ] || fail "systemd still loads $unit after the removal"
[ -z "$(helper_processes)" ] || fail "processes left after the removal: $(helper_processes)"
if container_run busctl list --activatable --no-legend | grep -q com.zelvo.Zelvo.power; then
  fail "the bus still offers com.zelvo.Zelvo.power after the removal"
fi

step "purge"
quietly apt-get purge -y -q zelvo-power || fail "apt-get purge failed"
# Everything the container changed is in the overlay's upper layer: nothing of ours may be left
# there but the package file we brought in (whiteouts, character devices, are deletions). The
# group stays, as every system group does.
left=$(cd "$CONTAINER_CHANGES" && find . -iname '*zelvo*' ! -type c ! -path ".$debs*")
[ -z "$left" ] || fail "the purge left: $left"
# /run and /tmp are the container's own tmpfs, outside the overlay.
left=$(container_run find /run /tmp -iname '*zelvo*')
[ -z "$left" ] || fail "the purge left: $left"
not_held || fail "a lock is listed after the purge"

step "upgrade from the previous package while keep-awake holds"
quietly sh -c "cd $debs && apt install -y -q ./$(basename "$previous_deb")" ||
  fail "apt install ./$(basename "$previous_deb") failed"
container_run rm -f /tmp/keep-awake-done
member keep-awake -- sh -c 'until [ -e /tmp/keep-awake-done ]; do sleep 0.1; done' &
keep_awake=$!
expect_held "while keep-awake runs its command under the previous package"
main=$(property MainPID)
quietly sh -c "cd $debs && apt install -y -q ./$(basename "$deb")" ||
  fail "apt install ./$(basename "$deb") over the previous package failed"
upgraded=$SECONDS
[ "$(container_run dpkg-query -W -f "\${Version}" zelvo-power)" = "$version" ] ||
  fail "the upgrade did not install $version"
# keep-awake takes its hold again at its next renewal, from whichever helper answers.
eventually 20 held || fail "keep-awake holds nothing 20 s after the upgrade"
echo "held again $((SECONDS - upgraded)) s after the upgrade (bound 20 s)"
container_run touch /tmp/keep-awake-done
wait "$keep_awake" || fail "keep-awake across the upgrade did not exit with its command's status 0"
eventually 5 not_held ||
  fail "keep-awake released across the upgrade, and logind still lists: $(block_locks | tr '\n' ';')"
eventually 5 record_cleared || fail "the record still says held after keep-awake released"
[ "$(property MainPID)" != "$main" ] || fail "the upgrade left the previous helper running"
member hold 30 || fail "a hold after the upgrade failed"
expect_held "after a hold that follows the upgrade"
member release || fail "a release after the upgrade failed"
expect_released "after a release that follows the upgrade"
quietly apt-get purge -y -q zelvo-power || fail "apt-get purge after the upgrade failed"
not_held || fail "a lock is listed after the purge that follows the upgrade"
[ -z "$(helper_processes)" ] || fail "processes left after the purge: $(helper_processes)"

echo "the installed package passed every step"

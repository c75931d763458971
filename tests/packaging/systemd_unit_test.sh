#!/usr/bin/env bash
# The installed unit under a real systemd: a Debian root file system with
# systemd (mmdebstrap), the tree of `cmake --install --strip` in /usr/local
# and the unit enabled, booted by podman with systemd as its first process.
# systemd starts the server (Type=notify: active once the port is open,
# the status line, the watchdog), two players play through the published
# port, the world is saved while it runs and at `systemctl stop`, in the
# sandbox the unit sets; `systemd-analyze security` rates the loaded unit.
# Needs root, podman and mmdebstrap (`tools/install-deps --image`); exits 77
# (skipped) without them.
# Usage: systemd_unit_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "$(dirname "$0")/podman_preflight.sh" "systemd unit test" "$@"
name=tolmane-systemd-test-$$
tag=localhost/$name:latest
work=$(mktemp -d)
cleanup() {
  podman rm -f -t 0 "$name" > /dev/null 2>&1 || true
  podman rmi -f "$tag" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
inside() { podman exec "$name" "$@"; }
fail() {
  echo "systemd unit test: $*" >&2
  inside journalctl --no-pager -n 40 -u tolmane 2>&1 | sed 's/^/  journal: /' >&2 || true
  exit 1
}
play() {  # play USER COMMAND...
  local user=$1
  shift
  TOLMANE_PASSWORD=pw "$client" --host 127.0.0.1 --port "$game" --user "$user" --timeout 20 "$@"
}
# Waits (60 s at most) until the command succeeds.
wait_for() {
  for _ in $(seq 300); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

root=$work/root
runtime=$("$source/tools/runtime-packages" "$build/app/tolmane" "$build/client/tolmane-client" | paste -sd,)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mmdebstrap --quiet --variant=minbase --include="systemd,systemd-sysv,dbus,$runtime" "$suite" "$root" ||
  fail "mmdebstrap failed"
DESTDIR=$root cmake --install "$build" --prefix /usr/local --strip > /dev/null
unit=/usr/local/lib/systemd/system/tolmane.service
[[ -f $root$unit ]] || fail "the unit is not installed"
# Saves every second here, so that one is written while the game runs.
mkdir -p "$root/etc/systemd/system/tolmane.service.d" "$root/etc/systemd/system/multi-user.target.wants"
printf '[Service]\nEnvironment=TOLMANE_SAVE_SECONDS=1\n' > "$root/etc/systemd/system/tolmane.service.d/test.conf"
ln -s "$unit" "$root/etc/systemd/system/multi-user.target.wants/tolmane.service"
tar -C "$root" --numeric-owner -c . | podman import --change 'CMD ["/sbin/init"]' - "$tag" > /dev/null ||
  fail "podman import failed"

# --privileged: the unit's sandbox makes namespaces and mounts, which a
# container's systemd may do only with the capabilities to do them.
podman run --detach --name "$name" --systemd=always --privileged -p 127.0.0.1::5872 "$tag" \
  > /dev/null 2>&1 || fail "podman run failed"
game=$(podman port "$name" 5872/tcp | sed -n '1s/.*://p')
wait_for inside systemctl is-active --quiet tolmane ||
  fail "the unit is not active: $(inside systemctl status --no-pager tolmane 2>&1 || true)"
[[ $(inside systemctl show -P Type tolmane) == notify ]] || fail "not a notify service"
[[ $(inside systemctl show -P WatchdogUSec tolmane) == 30s ]] || fail "no watchdog"
[[ $(inside systemctl show -P StatusText tolmane) == "0 sessions, 0 WOPRs" ]] ||
  fail "status: $(inside systemctl show -P StatusText tolmane)"

play bob create 4.8357,45.764 > /dev/null 2>&1 || fail "bob could not create his WOPR"
play alice create 2.3522,48.8566 > /dev/null 2>&1 || fail "alice could not create her WOPR"
play alice arm 4.8357,45.764 60 > /dev/null 2>&1 || fail "alice could not arm"
play alice launch --json 2> /dev/null | grep -q '"woprs_destroyed":1' || fail "the launch did not destroy bob"
wait_for sh -c "podman exec $name systemctl show -P StatusText tolmane | grep -qx '0 sessions, 1 WOPRs'" ||
  fail "status: $(inside systemctl show -P StatusText tolmane)"
# The periodic save (silent), written in the sandbox: DynamicUser keeps the
# state directory under /var/lib/private.
wait_for inside test -s /var/lib/private/tolmane/world.bin || fail "no save while the server runs"

score=$(inside systemd-analyze security --no-pager tolmane 2>&1 |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
awk -v score="${score:-9}" 'BEGIN { exit !(score <= 2.0) }' || fail "exposure level ${score:-none}"

inside systemctl stop tolmane || fail "systemctl stop failed"
[[ $(inside systemctl show -P Result tolmane) == success ]] || fail "the stop was no success"
[[ $(inside systemctl show -P NRestarts tolmane) == 0 ]] || fail "the server was restarted"
grep -q ' level=info event=stopping signal=SIGTERM' <<< "$(inside journalctl -u tolmane)" || fail "no stopping event"
inside systemctl start tolmane || fail "systemctl start failed"
wait_for inside systemctl is-active --quiet tolmane || fail "the unit did not start again"
play alice status --json 2> /dev/null | grep -q '"woprs_destroyed":1' || fail "alice's WOPR was not restored"

echo "systemd unit test: systemd-analyze security: $score"
echo "systemd unit test: PASS"

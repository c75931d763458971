#!/usr/bin/env bash
# `cmake --install --strip` into a temporary prefix: the two programs
# stripped, the bundled cities, the docs with every link between them
# whole, and a systemd unit naming the installed paths. Then the unit's own
# commands, run by hand in a temporary state folder: the start-up copy fills
# the working directory, and the installed server starts there (on a free
# port), serves the installed client, and on SIGTERM saves its world and
# stops with status 0.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill -KILL "$server" 2> /dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" --strip > /dev/null
for program in tolmane tolmane-client; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is missing"
  readelf -S "$prefix/bin/$program" | grep -qF .symtab && fail "bin/$program is not stripped"
done
cmp -s "$source/data/worldcitiespop.txt" "$prefix/share/tolmane/data/worldcitiespop.txt" ||
  fail "share/tolmane/data/worldcitiespop.txt differs from the bundled file"
[[ -f $prefix/share/doc/tolmane/README.md ]] || fail "share/doc/tolmane/README.md is missing"
# Every relative link of every installed document reaches an installed file.
links=0
while IFS= read -r document; do
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z $target || $target =~ ^[a-z]+: ]] && continue
    links=$((links + 1))
    [[ -e $(dirname "$document")/$target ]] ||
      fail "${document#"$prefix"/} links to $target, which is not installed"
  done < <(grep -oE '\]\([^) ]+\)' "$document" | sed -E 's/^\]\((.*)\)$/\1/')
done < <(find "$prefix/share/doc/tolmane" -name '*.md')
((links > 0)) || fail "no relative link found in the installed documents"

unit=$prefix/lib/systemd/system/tolmane.service
[[ -f $unit ]] || fail "lib/systemd/system/tolmane.service is missing"
for line in "ExecStart=$prefix/bin/tolmane" DynamicUser=yes StateDirectory=tolmane \
  WorkingDirectory=%S/tolmane Restart=on-failure KillSignal=SIGTERM \
  Environment=TOLMANE_WORLD_FILE=%S/tolmane/world.bin Type=notify WatchdogSec=30 \
  StartLimitBurst=5 LimitNOFILE=4096; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done

if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify refuses the unit"
  # What the unit still allows, as systemd rates it: 2.0 at most.
  security=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
    fail "systemd-analyze security failed: $security"
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<< "$security")
  [[ -n $score ]] || fail "no exposure level in: $security"
  awk -v score="$score" 'BEGIN { exit !(score <= 2.0) }' ||
    fail "the unit's exposure level is $score, above 2.0: $(grep '✗' <<< "$security")"
  echo "install test: systemd-analyze security: $score"
fi

# %S is the state folder's parent, as systemd sets it.
state=$prefix/state
mkdir -p "$state/tolmane"
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
pre=${pre//%S/$state}
(cd "$state/tolmane" && eval "$pre") || fail "ExecStartPre failed: $pre"
cmp -s "$source/data/worldcitiespop.txt" "$state/tolmane/data/worldcitiespop.txt" ||
  fail "ExecStartPre did not copy the cities into the working directory"

cd "$state/tolmane"
TOLMANE_LISTEN=127.0.0.1:0 TOLMANE_WORLD_FILE=$state/tolmane/world.bin "$prefix/bin/tolmane" \
  > out.txt 2> err.txt &
server=$!
port=
for _ in $(seq 600); do
  port=$(sed -n 's/^Listening on 127\.0\.0\.1://p' err.txt)
  [[ -n $port ]] && break
  kill -0 "$server" 2> /dev/null || break
  sleep 0.05
done
[[ -n $port ]] || fail "the installed server did not start: $(cat err.txt)"
# A player creates a WOPR through the installed client: the world changes.
TOLMANE_PASSWORD=pw "$prefix/bin/tolmane-client" --port "$port" --user operator \
  create 2.35,48.85 > client.txt 2>&1 ||
  fail "the installed client could not create a WOPR: $(cat client.txt)"
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
[[ $status -eq 0 ]] || fail "the installed server ended with status $status: $(cat err.txt)"
grep -qx 'tolmane: stopping on SIGTERM' err.txt || fail "no stopping line: $(cat err.txt)"
[[ -s users.bin ]] || fail "users.bin was not written in the working directory"
grep -q "^World saved to $state/tolmane/world.bin: 1 WOPRs" err.txt || fail "no world saved: $(cat err.txt)"
echo "install test: PASS ($prefix)"

#!/usr/bin/env bash
# The container image, built by tools/build-image from this build and run by
# podman as a real operator would: a game of two players through the
# published port, a stop that saves the world into the volume, a second
# container on the same volume that finds the world, then the Kubernetes
# manifest played by `podman kube play`. Everything it creates carries this
# run's own name and is removed at the end; the ports are the ones podman
# picks. Prints the image's size and the time from `podman run` to a served
# login.
# Needs root, podman and mmdebstrap (`tools/install-deps --image`); exits 77
# (skipped) without them.
# Usage: image_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "$(dirname "$0")/podman_preflight.sh" "image test" "$@"
name=tolmane-image-test-$$
tag=localhost/$name:latest
volume=$name-state
work=$(mktemp -d)
cleanup() {
  podman kube down "$work/world.yaml" > /dev/null 2>&1 || true
  podman rm -f -t 0 "$name" "$name-again" > /dev/null 2>&1 || true
  podman volume rm -f "$volume" "$name-world" > /dev/null 2>&1 || true
  podman rmi -f "$tag" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "image test: $*" >&2
  for container in "$name" "$name-again"; do
    podman logs "$container" 2>&1 | tail -n 20 | sed "s/^/  $container: /" >&2 || true
  done
  exit 1
}
now() { date +%s.%N; }
play() {  # play PORT USER COMMAND...: one command of the installed client
  local port=$1 user=$2
  shift 2
  TOLMANE_PASSWORD=pw "$client" --host 127.0.0.1 --port "$port" --user "$user" --timeout 20 "$@"
}
# The host port podman published for the container's port.
published() { podman port "$1" "$2/tcp" | sed -n '1s/.*://p'; }

"$source/tools/build-image" --build "$build" --tag "$tag" ||
  fail "tools/build-image failed"
size=$(podman image inspect --format '{{.Size}}' "$tag")
[[ $(podman image inspect --format '{{.Config.User}}' "$tag") == 10001:10001 ]] ||
  fail "the image does not run as its own user"
podman image inspect --format '{{json .HealthCheck}}' "$tag" | grep -q '/healthz' ||
  fail "the image has no health check on /healthz"

podman volume create "$volume" > /dev/null
started=$(now)
podman run --detach --name "$name" --stop-timeout 60 -p 127.0.0.1::5872 -p 127.0.0.1::9464 \
  -v "$volume:/var/lib/tolmane" "$tag" > /dev/null 2>&1 || fail "podman run failed"
game=$(published "$name" 5872)
metrics=$(published "$name" 9464)
[[ -n $game && -n $metrics ]] || fail "no published ports"
# The first login served: the player's first command answered.
for _ in $(seq 600); do
  play "$game" bob create 4.8357,45.764 > "$work/first.txt" 2>&1 && break
  [[ $(podman inspect --format '{{.State.Running}}' "$name") == true ]] || fail "the server stopped"
  sleep 0.05
done
served=$(now)
grep -q '^WOPR created' "$work/first.txt" || fail "no WOPR created: $(cat "$work/first.txt")"

# One game: alice's missile destroys bob's WOPR; hers stays.
play "$game" alice create 2.3522,48.8566 > /dev/null 2>&1 || fail "alice could not create her WOPR"
play "$game" alice arm 4.8357,45.764 60 > /dev/null 2>&1 || fail "alice could not arm"
play "$game" alice launch --json > "$work/launch.json" 2> /dev/null || fail "alice could not launch"
grep -q '"woprs_destroyed":1' "$work/launch.json" || fail "the launch did not destroy bob: $(cat "$work/launch.json")"
status=0
play "$game" bob status > /dev/null 2>&1 || status=$?
[[ $status -eq 5 ]] || fail "bob still has a WOPR (status $status)"

# Health: the endpoint through its port, and the image's own check.
[[ $(curl -fsS "http://127.0.0.1:$metrics/healthz") == ok ]] || fail "/healthz does not answer ok"
podman healthcheck run "$name" > /dev/null 2>&1 || fail "podman healthcheck run: unhealthy"

# Stopped (SIGTERM), the server saves the world into the volume.
podman stop -t 60 "$name" > /dev/null
[[ $(podman inspect --format '{{.State.ExitCode}}' "$name") -eq 0 ]] || fail "the server did not end with status 0"
# (The whole log read first: grep -q ending early would fail the pipe.)
grep -q '^World saved to /var/lib/tolmane/world.bin: 1 WOPRs' <<< "$(podman logs "$name" 2>&1)" ||
  fail "no save of alice's WOPR at the stop"
state=$(podman volume inspect --format '{{.Mountpoint}}' "$volume")
for file in users.bin world.bin; do
  [[ -s $state/$file ]] || fail "$file is not in the volume"
  [[ $(stat -c %u "$state/$file") -eq 10001 ]] || fail "$file is not the server user's"
done
[[ $(stat -c %s "$state/users.bin") -eq 144 ]] || fail "users.bin does not hold the 2 accounts"

# A new container on the same volume finds the world.
podman run --detach --name "$name-again" -p 127.0.0.1::5872 -v "$volume:/var/lib/tolmane" "$tag" \
  > /dev/null 2>&1 || fail "podman run (again) failed"
game=$(published "$name-again" 5872)
for _ in $(seq 600); do
  play "$game" alice status --json > "$work/again.json" 2> /dev/null && break
  sleep 0.05
done
grep -q '"woprs_destroyed":1' "$work/again.json" || fail "alice's WOPR was not restored: $(cat "$work/again.json")"
grep -q '^World restored from /var/lib/tolmane/world.bin: 1 WOPRs' <<< "$(podman logs "$name-again" 2>&1)" ||
  fail "no restored world in the second container's lines"
podman rm -f -t 60 "$name-again" > /dev/null

# The manifest, with this run's image and names: its volume claim, its
# deployment and the pod's probes. The pod has its own address (and network
# namespace); the players reach it there.
sed -e "s|localhost/tolmane:latest|$tag|; s|tolmane-world-1|$name-world|g" \
  "$source/packaging/kubernetes/world.yaml" > "$work/world.yaml"
podman kube play "$work/world.yaml" > "$work/kube.txt" 2>&1 || fail "podman kube play: $(cat "$work/kube.txt")"
pod=$(podman pod ps --filter "name=$name-world" --format '{{.Name}}' | head -n 1)
[[ -n $pod ]] || fail "podman kube play made no pod: $(cat "$work/kube.txt")"
container=$(podman ps --filter "pod=$pod" --format '{{.Names}}' | grep -v infra | head -n 1)
address=$(podman inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$container")
[[ -n $address ]] || address=$(podman pod inspect --format '{{.InfraContainerID}}' "$pod" |
  xargs podman inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}')
for _ in $(seq 600); do
  TOLMANE_PASSWORD=pw "$client" --host "$address" --port 5872 --user carol --timeout 20 create 139.69,35.69 \
    > "$work/kube-play.txt" 2>&1 && break
  sleep 0.05
done
grep -q '^WOPR created' "$work/kube-play.txt" || fail "no game in the kube pod at $address: $(cat "$work/kube-play.txt")"
[[ $(podman inspect --format '{{.Config.User}}' "$container") == 10001* ]] || fail "the pod's server is not user 10001"
# The liveness probe became the container's health check (curl, in the
# image); the endpoint it names answers at the pod's address too.
healthcheck=$(podman inspect --format '{{json .Config.Healthcheck}}' "$container")
grep -q 'localhost:9464/healthz' <<< "$healthcheck" || fail "the liveness probe is not the pod's health check: $healthcheck"
podman healthcheck run "$container" > /dev/null 2>&1 || fail "the pod's liveness check fails: $healthcheck"
[[ $(curl -fsS "http://$address:9464/healthz") == ok ]] || fail "the pod's /healthz does not answer ok"
podman kube down "$work/world.yaml" > /dev/null 2>&1 || fail "podman kube down failed"

echo "image test: image size $size bytes ($((size / 1048576)) MiB)"
echo "image test: from podman run to a served login: $(awk -v a="$started" -v b="$served" 'BEGIN { printf "%.2f", b - a }') s"
echo "image test: PASS"

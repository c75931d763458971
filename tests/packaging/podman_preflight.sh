# Sourced by the container tests: reads BUILD_DIR and SOURCE_DIR from the
# arguments, skips (exit 77) without root, podman and mmdebstrap, and points
# podman at this machine's settings (runc, cgroupfs, no default limits), not
# whatever the host's files say. Usage: . podman_preflight.sh "TEST NAME" "$@"
build=$(realpath "$2")
source=$(realpath "$3")
client=$build/client/tolmane-client
if [[ $(id -u) -ne 0 ]] || ! command -v podman > /dev/null || ! command -v mmdebstrap > /dev/null; then
  echo "$1: SKIPPED (needs root, podman and mmdebstrap: tools/install-deps --image)"
  exit 77
fi
export CONTAINERS_CONF=$source/tests/packaging/containers.conf

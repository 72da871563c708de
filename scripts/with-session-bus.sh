#!/usr/bin/env bash
# Runs a command on a D-Bus session bus of its own, with HOME and the XDG folders in a fresh
# temporary folder, so that the tests which start a Secret Service daemon there never see the
# user's keyring and leave nothing behind: the bus ends with the command, and the folder is
# removed. The bus starts no service on demand; each test starts the daemons it wants.
# Where no bus can be made the command still runs, told why, and its tests skip saying so.
# Usage: scripts/with-session-bus.sh COMMAND [ARGS...]
set -euo pipefail

if ! command -v dbus-run-session >/dev/null 2>&1; then
  export SERVICE_TEST_NO_SESSION_BUS="dbus-run-session is not installed (Debian: dbus-bin, dbus-daemon)"
  exec "$@"
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/service-bus.XXXXXX")
trap 'rm -rf "$folder"' EXIT
mkdir -m 700 "$folder/home" "$folder/runtime"
cat >"$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$folder</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u SECRET_SERVICE_BUS_NAME \
  HOME="$folder/home" \
  XDG_DATA_HOME="$folder/home/.local/share" \
  XDG_CONFIG_HOME="$folder/home/.config" \
  XDG_CACHE_HOME="$folder/home/.cache" \
  XDG_RUNTIME_DIR="$folder/runtime" \
  SERVICE_TEST_SESSION_BUS=1 \
  dbus-run-session --config-file="$folder/bus.conf" -- "$@" || status=$?
exit "$status"

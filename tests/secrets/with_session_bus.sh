#!/usr/bin/env bash
# Runs a test command inside a D-Bus session bus of its own, with HOME and the XDG folders in a
# fresh temporary folder and no display (so nothing can open a prompt):
#   with_session_bus.sh keyring <command...>  a gnome-keyring daemon, started unlocked, owns the Secret Service
#   with_session_bus.sh none <command...>     a bus that can start no service at all
# The command sees VELMO_TEST_BUS set to the mode.
set -euo pipefail
source "$(dirname "$0")/../support/session_bus.sh"

if [ "${1:-}" = "--inside" ]; then
  shift
  echo -n pass | gnome-keyring-daemon --foreground --unlock --components=secrets >"$VELMO_TEST_WORK/keyring.log" 2>&1 &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
  run_once_named org.freedesktop.secrets gnome-keyring-daemon "$VELMO_TEST_WORK/keyring.log" "$@"
fi

mode=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMO_TEST_WORK=$work VELMO_TEST_BUS=$mode
use_fresh_home "$work"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

case $mode in
  keyring)
    dbus-run-session -- bash "$0" --inside "$@"
    ;;
  none)
    mkdir "$work/services"
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$work/bus.conf" -- "$@"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

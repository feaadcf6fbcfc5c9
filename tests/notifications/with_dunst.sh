#!/usr/bin/env bash
# Runs a test command inside a D-Bus session bus of its own on which dunst, started here under the
# display it is given (an Xvfb of its own when there is none), owns the notification service. HOME
# and the XDG folders point into a fresh temporary folder. The command may use dunstctl.
set -euo pipefail
source "$(dirname "$0")/../support/session_bus.sh"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

if [ "${1:-}" = "--inside" ]; then
  shift
  dunst -config "$VELMO_TEST_WORK/dunstrc" >"$VELMO_TEST_WORK/dunst.log" 2>&1 &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
  run_once_named org.freedesktop.Notifications dunst "$VELMO_TEST_WORK/dunst.log" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMO_TEST_WORK=$work
use_fresh_home "$work"
unset DBUS_SESSION_BUS_ADDRESS
# No time-out, so a notification waits for the test's click.
cat >"$work/dunstrc" <<CONF
[global]
    idle_threshold = 0
    show_age_threshold = -1
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
CONF
dbus-run-session -- bash "$0" --inside "$@"

# Shared by the scripts that run a test inside a D-Bus session bus of their own; sourced, not run.

# Points HOME, XDG_RUNTIME_DIR and the XDG folders into the folder $1, made fresh.
use_fresh_home() {
  export HOME=$1/home XDG_RUNTIME_DIR=$1/runtime
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# run_once_named NAME DAEMON LOG COMMAND...: runs COMMAND once the bus name NAME has an owner (the
# daemon, already started, whose output is in LOG) and exits with its status; after 10 s without an
# owner, shows the log and fails.
run_once_named() {
  local name=$1 daemon=$2 log=$3
  shift 3
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true'; then
      "$@"
      exit $?
    fi
    sleep 0.1
  done
  echo "$daemon did not take the bus name $name:" >&2
  cat "$log" >&2
  exit 1
}

#!/usr/bin/env bash
# velmo-invoke shows a notification on the session bus it is given (dunst's, see with_dunst.sh);
# dunst's click comes back as the event "notifications://open", and a click while the page is not
# listening waits in the queue for notify_take_clicks.
set -euo pipefail
invoke=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

coproc RUNNER { "$invoke" 2>"$VELMO_TEST_WORK/invoke.log"; }
send() { echo "$1" >&"${RUNNER[1]}"; }
expect_line() {  # the next line of output, which must hold $1
  local line
  IFS= read -r -t 10 line <&"${RUNNER[0]}" || fail "no answer, waiting for $1"
  [[ $line == *"$1"* ]] || fail "expected $1, got $line"
}
click_the_one_shown() {
  for _ in $(seq 100); do
    [ "$(dunstctl count displayed)" = 1 ] && break
    sleep 0.1
  done
  [ "$(dunstctl count displayed)" = 1 ] || fail "dunst shows nothing"
  sleep 0.2  # the notification's thread subscribes before the show; let it start waiting
  dunstctl action 0
}

# Listening: the click is an event.
send '{"cmd":"notify_take_clicks"}'
expect_line '{"ok":[]}'
send '{"cmd":"notify_show","args":{"notification":{"accountId":"acc-1","title":"Hi  there","body":"b","target":"/t"}}}'
expect_line '{"ok":null}'
click_the_one_shown
expect_line '{"event":"notifications://open","label":"main","payload":{"accountId":"acc-1","target":"/t"}}'
dunstctl close
sleep 0.2
dunstctl history | grep -q '"Hi there"' || fail "dunst did not show the cleaned title"

# Not listening (a new runner, as a page that has not asked yet): the click waits for the page.
exec {RUNNER[1]}>&-
wait "$RUNNER_PID" || true
dunstctl close-all

coproc SECOND { "$invoke" 2>>"$VELMO_TEST_WORK/invoke.log"; }
echo '{"cmd":"notify_show","args":{"notification":{"accountId":"acc-3","title":"Queued","body":""}}}' >&"${SECOND[1]}"
IFS= read -r -t 10 line <&"${SECOND[0]}" || fail "no answer from the second runner"
[ "$line" = '{"ok":null}' ] || fail "expected null, got $line"
click_the_one_shown
sleep 0.5
echo '{"cmd":"notify_take_clicks"}' >&"${SECOND[1]}"
IFS= read -r -t 10 line <&"${SECOND[0]}" || fail "no answer to notify_take_clicks"
[ "$line" = '{"ok":[{"accountId":"acc-3","target":null}]}' ] || fail "expected the queued click, got $line"
echo "1 passed, 0 failed"

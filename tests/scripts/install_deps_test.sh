#!/usr/bin/env bash
# The backports line the install script would add, read from copies of etc/apt in both formats.
set -euo pipefail
script="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree <file under etc/apt> <text>: a fresh etc/apt holding one file.
tree() {
  rm -rf "$work/root"
  mkdir -p "$work/root/etc/apt/sources.list.d"
  printf '%s\n' "$2" >"$work/root/etc/apt/$1"
}

# expect <name> <line expected, or "" for none, or "fail">
expect() {
  local name="$1" expected="$2" output status=0
  output=$(VELMO_APT_ROOT="$work/root" bash "$script" --backports-source 2>&1) || status=$?
  if [ "$expected" = fail ]; then
    if [ $status -eq 0 ]; then echo "FAIL $name: expected a failure, got: $output"; failures=$((failures + 1)); return; fi
  elif [ $status -ne 0 ] || [ "$output" != "$expected" ]; then
    echo "FAIL $name: expected \"$expected\", got (status $status): $output"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

tree sources.list '# deb http://old.invalid/debian bookworm main
deb http://apt.invalid/debian bookworm main contrib # the main line
deb http://apt.invalid/debian-security bookworm-security main'
expect "one-line: the mirror of bookworm main" "deb http://apt.invalid/debian bookworm-backports main"

tree sources.list.d/local.list 'deb [ arch=amd64 signed-by=/usr/share/keyrings/local.gpg ] http://apt.invalid/debian bookworm main'
expect "one-line options: its keyring is kept" \
  "deb [signed-by=/usr/share/keyrings/local.gpg] http://apt.invalid/debian bookworm-backports main"

tree sources.list.d/debian.sources 'Types: deb
# http://snapshot.invalid/archive/debian/20250520T000000Z
URIs: http://apt.invalid/debian-security
Suites: bookworm-security
Components: main

Types: deb-src
URIs: http://src.invalid/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://off.invalid/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://apt.invalid/debian
Suites: bookworm-updates bookworm
Components: contrib main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
expect "deb822: the enabled deb stanza that serves bookworm main" \
  "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://apt.invalid/debian bookworm-backports main"

tree sources.list.d/debian.sources 'Types: deb
URIs: http://apt.invalid/debian
Suites: bookworm bookworm-backports
Components: main'
expect "backports already served: nothing to add" ""

tree sources.list 'deb http://apt.invalid/debian bookworm main
# deb http://apt.invalid/debian bookworm-backports main'
printf 'deb http://apt.invalid/debian bookworm-backports main\n' >"$work/root/etc/apt/sources.list.d/backports.list.disabled"
expect "a commented or disabled backports line does not count" "deb http://apt.invalid/debian bookworm-backports main"

# Safe to run again: once the line is in place, a second run adds nothing.
tree sources.list 'deb http://apt.invalid/debian bookworm main'
VELMO_APT_ROOT="$work/root" bash "$script" --backports-source >"$work/root/etc/apt/sources.list.d/bookworm-backports.list"
expect "the added line satisfies the next run" ""

tree sources.list 'deb http://apt.invalid/debian bookworm contrib'
expect "no source of bookworm main: a failure" fail

[ $failures -eq 0 ]

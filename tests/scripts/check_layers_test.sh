#!/usr/bin/env bash
# The layer check on small trees of its own: a clean tree passes, each kind of fault fails with a
# line naming it.
set -euo pipefail
checker="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree that passes: base < url < (cache, outbox) with outbox -> cache allowed, link lists matching.
clean_tree() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/src"/{base,url,cache,outbox}
  cd "$work/repo/src"
  cat >layers.txt <<'RULES'
layer base: base
layer core: url
layer subsystems: cache outbox
allow outbox -> cache: the outbox lives in the cache
RULES
  echo '#pragma once' >base/result.hpp
  printf '#include "base/result.hpp"\n' >url/url.hpp
  printf '#include "url/url.hpp"\n' >url/url.cpp
  printf '#include "url/url.hpp"\n#include "cache/db.hpp"\n' >cache/db.cpp
  echo '#pragma once' >cache/db.hpp
  printf '#include "cache/db.hpp"\n' >outbox/intents.cpp
  printf '#include "outbox/intents.hpp"\n' >outbox/sends.cpp
  echo '#pragma once' >outbox/intents.hpp
  echo 'add_library(velmo_base STATIC result.cpp)' >base/CMakeLists.txt
  printf 'add_library(velmo_url STATIC url.cpp)\ntarget_link_libraries(velmo_url PUBLIC velmo_base)\n' >url/CMakeLists.txt
  printf 'add_library(velmo_cache STATIC db.cpp)\ntarget_link_libraries(velmo_cache PUBLIC velmo_url)\n' >cache/CMakeLists.txt
  printf 'add_library(velmo_outbox STATIC intents.cpp sends.cpp)\n# may use the cache\ntarget_link_libraries(velmo_outbox\n  PUBLIC velmo_cache)\n' >outbox/CMakeLists.txt
  cd - >/dev/null
}

# expect <name> <pass|fail> [text the output must hold]
expect() {
  local name="$1" outcome="$2" text="${3:-}" output status=0
  output=$(python3 "$checker" "$work/repo" 2>&1) || status=$?
  if [ "$outcome" = pass ] && [ $status -ne 0 ]; then
    echo "FAIL $name: expected to pass, got: $output"; failures=$((failures + 1)); return
  fi
  if [ "$outcome" = fail ] && [ $status -eq 0 ]; then
    echo "FAIL $name: expected a fault"; failures=$((failures + 1)); return
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: output lacks \"$text\": $output"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

clean_tree
expect "a clean tree passes" pass

clean_tree
printf '#pragma once\n#include "url/url.hpp"\n' >"$work/repo/src/base/result.hpp"
expect "an upward include fails" fail 'src/base/result.hpp:2: includes "url/url.hpp": url (core) is above base (base)'

clean_tree
printf '#include "outbox/intents.hpp"\n' >>"$work/repo/src/cache/db.cpp"
expect "a sideways include without allowance fails" fail 'src/cache/db.cpp:3: includes "outbox/intents.hpp": outbox (subsystems) is beside cache'

clean_tree
echo 'allow cache/db.cpp -> outbox/intents.hpp: one file only' >>"$work/repo/src/layers.txt"
printf '#include "outbox/intents.hpp"\n' >>"$work/repo/src/cache/db.cpp"
printf '#include "outbox/intents.hpp"\n' >"$work/repo/src/cache/other.hpp"
printf '#include "cache/other.hpp"\n' >>"$work/repo/src/cache/db.hpp"
printf 'target_link_libraries(velmo_cache PUBLIC velmo_outbox)\n' >>"$work/repo/src/cache/CMakeLists.txt"
expect "an allowance for one file covers only that file" fail 'src/cache/other.hpp:1: includes "outbox/intents.hpp"'

clean_tree
mkdir "$work/repo/src/net" && echo '#include "base/result.hpp"' >"$work/repo/src/net/engine.cpp"
expect "a folder in no layer fails" fail 'src/net/ is in no layer'

clean_tree
echo 'pending url -> cache: soon gone' >>"$work/repo/src/layers.txt"
expect "a pending line no include needs fails" fail 'no include needs the pending url -> cache any more'

clean_tree
echo 'allow outbox -> url' >>"$work/repo/src/layers.txt"
expect "an allowance without a reason fails" fail 'layers.txt:5: not a layer line'

clean_tree
printf 'add_library(velmo_cache STATIC db.cpp)\ntarget_link_libraries(velmo_cache PUBLIC velmo_base)\n' >"$work/repo/src/cache/CMakeLists.txt"
expect "an include without a link fails" fail 'velmo_cache includes "url/url.hpp" but links no library of src/url/'

clean_tree
printf 'add_library(velmo_outbox STATIC intents.cpp sends.cpp)\ntarget_link_libraries(velmo_outbox PUBLIC velmo_cache velmo_url)\n' >"$work/repo/src/outbox/CMakeLists.txt"
expect "a link without an include fails" fail 'velmo_outbox links velmo_url but includes none of its headers'

clean_tree
printf '#pragma once\n\n\n#include "url/url.hpp"\n' >"$work/repo/src/base/result.hpp"
expect "a fault after blank lines names its own line" fail 'src/base/result.hpp:4: includes "url/url.hpp"'

clean_tree
echo 'allow url -> cache: nothing includes this' >>"$work/repo/src/layers.txt"
expect "an allowance no include needs fails" fail 'layers.txt:5: no include needs the allowance url -> cache'

# A generator that includes a folder in no layer, or links a library it does not include.
tool_tree() {
  clean_tree
  mkdir -p "$work/repo/tools"
  printf '#include "url/url.hpp"\n\n#include "%s"\n' "$1" >"$work/repo/tools/gen.cpp"
  printf 'add_executable(velmo_gen gen.cpp)\ntarget_link_libraries(velmo_gen PRIVATE %s)\n' "$2" >"$work/repo/tools/CMakeLists.txt"
}

tool_tree cache/db.hpp "velmo_base velmo_url"
expect "a generator that links what it includes passes" pass

tool_tree net/engine.hpp "velmo_base velmo_url"
expect "a generator's include of a folder in no layer fails" fail 'tools/gen.cpp:3: includes "net/engine.hpp", from src/net/, which is in no layer'

tool_tree cache/db.hpp "velmo_base velmo_url velmo_outbox"
expect "a generator's link without an include fails" fail 'tools/CMakeLists.txt: velmo_gen links velmo_outbox but includes none of its headers'

[ $failures -eq 0 ]

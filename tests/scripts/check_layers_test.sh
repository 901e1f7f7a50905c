#!/usr/bin/env bash
# check_layers.py passes on the tree as it is and fails on each kind of fault, planted in a copy:
# an include up the order, one sideways within a layer, two folders of one part that include each
# other, an OS header outside the platform layer and the *_posix / *_win32 files, and a file that
# no layer claims.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp-layers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

"$here/check_layers.py" "$src" || { echo "FAIL: the tree itself breaks its layers"; failures=$((failures + 1)); }

expect_fault() { # NAME EXPECTED-TEXT FILE LINE [FILE LINE...]: appends each LINE to its FILE in a fresh copy
  local name=$1 expected=$2
  shift 2
  rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
  while (($#)); do
    mkdir -p "$(dirname "$scratch/src/$1")"
    printf '%s\n' "$2" >>"$scratch/src/$1"
    shift 2
  done
  local out
  if out=$("$here/check_layers.py" "$scratch/src"); then
    echo "FAIL: $name went unnoticed"; failures=$((failures + 1))
  elif ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: $name was not named: $out"; failures=$((failures + 1))
  fi
}

expect_fault "an include up the order" "platform includes diagnostics/log.hpp of diagnostics, which runs up" \
  platform/utf8.cpp '#include "diagnostics/log.hpp"'
expect_fault "an include sideways" "runs sideways" shell/settings.cpp '#include "crash/dsn.hpp"'
expect_fault "two folders of one part that include each other" "cycle: crash/ → crash/capture/" \
  crash/capture/extra.hpp '#include "crash/dsn.hpp"' crash/dsn.cpp '#include "crash/capture/extra.hpp"'
expect_fault "an OS header in portable code" "OS header <unistd.h>" crash/dsn.cpp '#include <unistd.h>'
expect_fault "a Windows header in portable code" "OS header <windows.h>" download/launch.cpp '#include <windows.h>'
expect_fault "a file no layer claims" "extra/extra.hpp: no layer claims" extra/extra.hpp '#pragma once'

# What is allowed stays allowed: OS headers in a *_posix file, includes downwards.
rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
printf '%s\n' '#include <unistd.h>' '#include "platform/platform.hpp"' >"$scratch/src/crash/extra_posix.cpp"
"$here/check_layers.py" "$scratch/src" >/dev/null || { echo "FAIL: an allowed include was refused"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "layer check: all cases hold"
exit $((failures > 0))

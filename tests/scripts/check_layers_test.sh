#!/usr/bin/env bash
# check_layers.py passes on the tree as it is and fails on each kind of fault, planted in a copy:
# an include up the order, one sideways within a layer, an OS header outside the platform layer
# and the *_posix / *_win32 files, and a file that no layer claims.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp-layers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

"$here/check_layers.py" "$src" || { echo "FAIL: the tree itself breaks its layers"; failures=$((failures + 1)); }

expect_fault() { # NAME FILE LINE EXPECTED-TEXT: appends LINE to FILE in a fresh copy
  rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
  printf '%s\n' "$3" >>"$scratch/src/$2"
  local out
  if out=$("$here/check_layers.py" "$scratch/src"); then
    echo "FAIL: $1 went unnoticed"; failures=$((failures + 1))
  elif ! grep -qF "$4" <<<"$out"; then
    echo "FAIL: $1 was not named: $out"; failures=$((failures + 1))
  fi
}

expect_fault "an include up the order" platform/utf8.cpp '#include "diagnostics/log.hpp"' \
  "platform includes diagnostics/log.hpp of diagnostics, which runs up"
expect_fault "an include sideways" shell/settings.cpp '#include "crash/dsn.hpp"' "runs sideways"
expect_fault "an OS header in portable code" crash/dsn.cpp '#include <unistd.h>' "OS header <unistd.h>"
expect_fault "a Windows header in portable code" download/launch.cpp '#include <windows.h>' "OS header <windows.h>"
expect_fault "a file no layer claims" extra.hpp '#pragma once' "extra.hpp: no layer claims"

# What is allowed stays allowed: OS headers in a *_posix file, includes downwards.
rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
printf '%s\n' '#include <unistd.h>' '#include "platform/platform.hpp"' >"$scratch/src/crash/extra_posix.cpp"
"$here/check_layers.py" "$scratch/src" >/dev/null || { echo "FAIL: an allowed include was refused"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "layer check: all cases hold"
exit $((failures > 0))

#!/usr/bin/env bash
# check_layers.py passes on the tree as it is and fails on each kind of fault, planted in a copy:
# an include up the order, one sideways within a layer, two folders of one part that include each
# other, an OS header outside the platform layer, the *_posix / *_win32 files and the shell's
# backends, a backend's header in the shell's core or the SVG reader, the shell's core including a
# backend and one backend the other, two files of one name, and a file that no layer claims.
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
expect_fault "a drawing header in the shell's core" "backend header <cairo.h>" shell/paint.cpp '#include <cairo.h>'
expect_fault "a window header in the shell's core" "backend header <SDL.h>" shell/layout.hpp '#include <SDL.h>'
expect_fault "a Windows header in a core file named for Windows" "OS header <windows.h>" \
  shell/input_win32.cpp '#include <windows.h>'
expect_fault "a drawing header in the SVG reader" "backend header <d2d1.h>" svg/svg_path.cpp '#include <d2d1.h>'
expect_fault "the shell's core including a backend" \
  "the shell's core includes shell/linux/canvas_cairo.hpp of the backend shell/linux/" \
  shell/layout.cpp '#include "shell/linux/canvas_cairo.hpp"'
expect_fault "one backend including the other" "the backend shell/linux/ includes shell/win32/taskbar_win32.hpp" \
  shell/linux/canvas_cairo.cpp '#include "shell/win32/taskbar_win32.hpp"'
expect_fault "the SVG reader including the shell" "svg includes shell/geometry.hpp of shell, which runs up" \
  svg/svg_path.cpp '#include "shell/geometry.hpp"'
expect_fault "two files of one name" "shares its name with" net/layout.cpp '// a second layout.cpp'

# What is allowed stays allowed: OS headers in a *_posix file, includes downwards.
rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
printf '%s\n' '#include <unistd.h>' '#include "platform/platform.hpp"' >"$scratch/src/crash/extra_posix.cpp"
# And in the shell's backends: their libraries and the system's headers, the core beneath them.
printf '%s\n' '#include <windows.h>' '#include <d2d1.h>' '#include "shell/layout.hpp"' >"$scratch/src/shell/win32/extra_window.cpp"
printf '%s\n' '#include <SDL.h>' '#include <cairo.h>' '#include "shell/paint.hpp"' >"$scratch/src/shell/linux/extra_canvas.cpp"
"$here/check_layers.py" "$scratch/src" >/dev/null || { echo "FAIL: an allowed include was refused"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "layer check: all cases hold"
exit $((failures > 0))

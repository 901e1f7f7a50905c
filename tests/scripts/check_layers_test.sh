#!/usr/bin/env bash
# check_layers.py passes on the tree as it is and fails on each kind of fault, planted in a copy:
# an include up the order, one sideways within a layer, an OS header outside the platform layer,
# the *_posix / *_win32 files and the shell's backends, a backend's header in the shell's core or
# the SVG reader, the shell's core including a backend and one backend the other, two files of
# one name, and a file that no layer claims.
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
expect_fault "a drawing header in the shell's core" shell/paint.cpp '#include <cairo.h>' "backend header <cairo.h>"
expect_fault "a window header in the shell's core" shell/layout.hpp '#include <SDL.h>' "backend header <SDL.h>"
expect_fault "a Windows header in a core file named for Windows" shell/input_win32.cpp '#include <windows.h>' \
  "OS header <windows.h>"
expect_fault "a drawing header in the SVG reader" svg/svg_path.cpp '#include <d2d1.h>' "backend header <d2d1.h>"
expect_fault "the shell's core including a backend" shell/layout.cpp '#include "shell/sdl/canvas_cairo.hpp"' \
  "the shell's core includes shell/sdl/canvas_cairo.hpp of the backend shell/sdl/"
expect_fault "one backend including the other" shell/sdl/canvas_cairo.cpp '#include "shell/win32/taskbar_win32.hpp"' \
  "the backend shell/sdl/ includes shell/win32/taskbar_win32.hpp"
expect_fault "the SVG reader including the shell" svg/svg_path.cpp '#include "shell/geometry.hpp"' \
  "svg includes shell/geometry.hpp of shell, which runs up"
expect_fault "two files of one name" net/layout.cpp '// a second layout.cpp' "shares its name with"

# What is allowed stays allowed: OS headers in a *_posix file, includes downwards.
rm -rf "$scratch/src" && cp -r "$src" "$scratch/src"
printf '%s\n' '#include <unistd.h>' '#include "platform/platform.hpp"' >"$scratch/src/crash/extra_posix.cpp"
# And in the shell's backends: their libraries and the system's headers, the core beneath them.
printf '%s\n' '#include <windows.h>' '#include <d2d1.h>' '#include "shell/layout.hpp"' >"$scratch/src/shell/win32/extra_window.cpp"
printf '%s\n' '#include <SDL.h>' '#include <cairo.h>' '#include "shell/paint.hpp"' >"$scratch/src/shell/sdl/extra_canvas.cpp"
"$here/check_layers.py" "$scratch/src" >/dev/null || { echo "FAIL: an allowed include was refused"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "layer check: all cases hold"
exit $((failures > 0))

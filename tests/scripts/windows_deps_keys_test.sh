#!/usr/bin/env bash
# scripts/windows-deps rebuilds exactly the libraries whose recipe changed and those built on them:
# each case changes one thing in a copy of the recipe and compares the keys and the plan (what
# --keys says is built or to build, against stamps made for the unchanged recipe).
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp-deps-keys.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fresh_copy() { # DIR: the recipe as it stands in the project
  rm -rf "$1" && mkdir -p "$1/scripts" "$1/cmake/toolchains"
  cp -r "$project/scripts/windows-deps" "$project/scripts/windows-deps.d" "$1/scripts/"
  cp "$project/cmake/toolchains/mingw-w64.cmake" "$1/cmake/toolchains/"
}

keys_of() { # DIR ROOT
  KESTRELPIX_WINDOWS_DEPS_ROOT=$2 "$1/scripts/windows-deps" --keys
}

base="$scratch/base" root="$scratch/root"
fresh_copy "$base"
baseline=$(keys_of "$base" "$root")
shared=$(awk '$1 == "shared" {print $2}' <<<"$baseline")

# With nothing built, everything is to build.
if grep -v '^shared' <<<"$baseline" | grep -qv ' to build$'; then
  echo "FAIL: an empty cache must build every library"; failures=$((failures + 1))
fi

# Stamps as a finished run leaves them: the key, then the seconds it took.
mkdir -p "$root/$shared/prefix" "$root/$shared/stamps"
while read -r lib key _; do
  [[ $lib == shared ]] || printf '%s\n1\n' "$key" >"$root/$shared/stamps/$lib"
done <<<"$baseline"
if grep -v '^shared' <<<"$(keys_of "$base" "$root")" | grep -qv ' built$'; then
  echo "FAIL: an unchanged recipe must rebuild nothing"; failures=$((failures + 1))
fi

d=scripts/windows-deps.d
# name | change (run in the copy) | libraries expected to rebuild ("all": the shared hash changes)
cases=(
  "pango's patch|echo >>$d/patches/pango-win32-font-without-name.patch|pango"
  "glib's options|sed -i 's/-Dman=false/-Dman=true/' scripts/windows-deps|glib harfbuzz pango"
  "libpng's options|sed -i 's/-DPNG_TESTS=OFF/-DPNG_TESTS=ON/' scripts/windows-deps|libpng freetype harfbuzz cairo pango freeimage"
  "a comment in build_fmt|sed -i 's/^build_fmt() {$/&\\n  # only a comment/' scripts/windows-deps|"
  "FreeImage's CMake file|echo '# changed' >>$d/freeimage/CMakeLists.txt|freeimage"
  "the intl stub|echo '/* changed */' >>$d/intl/intl.c|intl glib harfbuzz pango"
  "the meson cross file|echo '# changed' >>$d/cross.meson.in|all"
  "a build helper|sed -i 's/--buildtype release/--buildtype release --optimization 2/' scripts/windows-deps|all"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name change expected <<<"$entry"
  copy="$scratch/case"
  fresh_copy "$copy"
  (cd "$copy" && eval "$change")
  after=$(keys_of "$copy" "$root")
  if [[ $expected == all ]]; then
    if [[ $(awk '$1 == "shared" {print $2}' <<<"$after") == "$shared" ]]; then
      echo "FAIL: $name: the shared hash must change"; failures=$((failures + 1))
    else
      echo "ok: $name changes the shared hash (a new prefix)"
    fi
    continue
  fi
  rebuilt=$(awk '$1 != "shared" && $3 == "to" {print $1}' <<<"$after" | sort | xargs)
  changed=$(join <(grep -v '^shared' <<<"$baseline" | awk '{print $1, $2}' | sort) \
    <(grep -v '^shared' <<<"$after" | awk '{print $1, $2}' | sort) | awk '$2 != $3 {print $1}' | xargs)
  want=$(tr ' ' '\n' <<<"$expected" | sort | xargs)
  if [[ $rebuilt != "$want" || $changed != "$want" ]]; then
    echo "FAIL: $name: expected to rebuild [$want], keys changed [$changed], plan [$rebuilt]"
    failures=$((failures + 1))
  else
    echo "ok: $name rebuilds [${want}]"
  fi
done

# A recipe file that belongs to no library would change nothing: the script refuses to run.
copy="$scratch/case"
fresh_copy "$copy"
echo x >"$copy/$d/stray.txt"
if out=$(keys_of "$copy" "$root" 2>&1) || [[ $out != *"stray.txt belongs to no library"* ]]; then
  echo "FAIL: a stray recipe file must stop the script (got: $out)"; failures=$((failures + 1))
else
  echo "ok: a stray recipe file stops the script"
fi

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }

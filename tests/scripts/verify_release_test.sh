#!/usr/bin/env bash
# scripts/verify-release in a small fixture repository whose scripts/build-windows makes a tiny
# mingw program naming its commit in a version resource, as the real one does: a signed build of a
# commit verifies (with its map and debug files too), one built with other settings or a changed
# map is reported different, and an unsigned file, a "-modified", absent or unknown commit and
# bad arguments are refused without a verdict.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp-verify-release-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

repo="$scratch/repo"
mkdir -p "$repo/scripts"
cp "$project/scripts/verify-release" "$repo/scripts/"
# The settings (-DNAME=VALUE) are compiled in, so other settings give another program.
cat >"$repo/scripts/build-windows" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRELPIX_WINDOWS_BUILD_DIR:?}
mkdir -p "$build"
commit=$(git -C "$root" rev-parse HEAD)
[[ -z $(git -C "$root" status --porcelain --untracked-files=no) ]] || commit+=-modified
sed "s/@COMMIT@/${COMMIT_OVERRIDE-$commit}/" "$root/program.rc.in" >"$build/program.rc"
x86_64-w64-mingw32-windres "$build/program.rc" -o "$build/program.res.o"
x86_64-w64-mingw32-gcc -s -Wl,--no-insert-timestamp "$@" -o "$build/kestrelpix-installer.exe" \
  "$root/program.c" "$build/program.res.o"
echo "map of $commit $*" >"$build/kestrelpix-installer.map"
echo "symbols of $commit $*" >"$build/kestrelpix-installer.debug"
SCRIPT
chmod +x "$repo/scripts/build-windows"
printf 'int main(void) { return VARIANT; }\n' >"$repo/program.c"
cat >"$repo/program.rc.in" <<'RC'
1 VERSIONINFO
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "ProductName", "fixture"
      VALUE "SourceCommit", "@COMMIT@"
    END
  END
END
RC
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@localhost commit -qm fixture

cd "$scratch"
/usr/bin/python3 "$project/tests/harness/pki.py" publisher . signer other >/dev/null
printf 'a test password\n' >password
/usr/bin/python3 "$project/tests/harness/pki.py" pkcs12 . signer password >/dev/null

release() { # NAME SETTINGS... : a signed build of the fixture's working tree in NAME/
  KESTRELPIX_WINDOWS_BUILD_DIR="$scratch/$1" "$repo/scripts/build-windows" "${@:2}"
  osslsigncode sign -pkcs12 signer.p12 -readpass password -h sha256 -in "$1/kestrelpix-installer.exe" \
    -out "$1/signed.exe" >/dev/null
}
verify() { # EXPECTED-STATUS WHAT ARGS...
  local expected=$1 what=$2 status=0
  shift 2
  "$repo/scripts/verify-release" "$@" >"$scratch/out.log" 2>&1 || status=$?
  ((status == expected)) || { fail "$what: status $status, not $expected"; cat "$scratch/out.log" >&2; }
}
said() { grep -q -- "$1" "$scratch/out.log" || { fail "verify-release did not say '$1'"; cat "$scratch/out.log" >&2; }; }

release good -DVARIANT=1
verify 0 "a signed build of the commit" good/signed.exe -DVARIANT=1
said "is commit $(git -C "$repo" rev-parse HEAD), rebuilt"
verify 0 "with its map and symbols" --map good/kestrelpix-installer.map --debug good/kestrelpix-installer.debug \
  --keep "$scratch/kept" good/signed.exe -DVARIANT=1
cmp -s good/kestrelpix-installer.exe kept/kestrelpix-installer.exe || fail "--keep did not leave the rebuild"
verify 1 "other settings" good/signed.exe -DVARIANT=2
said "DIFFERENT program"
echo changed >>good/kestrelpix-installer.map
verify 1 "a changed map" --map good/kestrelpix-installer.map good/signed.exe -DVARIANT=1
said "DIFFERENT link map"

verify 2 "an unsigned program" good/kestrelpix-installer.exe -DVARIANT=1
said "carries no Authenticode signature"
COMMIT_OVERRIDE=0123456789abcdef0123456789abcdef01234567 release unknown -DVARIANT=1
verify 2 "a commit the repository lacks" unknown/signed.exe -DVARIANT=1
said "is not in"
COMMIT_OVERRIDE= release unnamed -DVARIANT=1
verify 2 "no commit" unnamed/signed.exe -DVARIANT=1
said "names no commit"
echo '/* changed */' >>"$repo/program.c"
release modified -DVARIANT=1
verify 2 "uncommitted changes" modified/signed.exe -DVARIANT=1
said "uncommitted changes"
verify 2 "a setting that is not -D" good/signed.exe --sign
verify 2 "settings before the file" -DVARIANT=1 good/signed.exe
verify 2 "no file" "$scratch/missing.exe"

((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "verify-release: all cases passed"

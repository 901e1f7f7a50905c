#!/usr/bin/env bash
# The Windows release is reproducible: built twice, in build folders at different paths, with
# different SOURCE_DATE_EPOCH and time zones in the environment and at different times, its .exe,
# .map and .debug are the same byte for byte. When no tracked file has uncommitted changes, the
# second build is the one a user runs: the first is signed with a self-made certificate and
# scripts/verify-release rebuilds its commit in a fresh clone (sources at another path too) and
# compares all three files. Otherwise the second build is of the same working tree.
#
# usage: reproducible_release_test.sh WORK-DIR   (emptied first; CMAKE_BUILD_PARALLEL_LEVEL: jobs)
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:?usage: reproducible_release_test.sh WORK-DIR}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Any pin will do: it is compiled in and compared like everything else.
settings=(-DKESTRELPIX_SIGNER_SHA256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef)
files=(kestrelpix-installer.exe kestrelpix-installer.map kestrelpix-installer.debug)

build() { # FOLDER LOG, with the environment given before the call
  KESTRELPIX_WINDOWS_BUILD_DIR="$1" "$project/scripts/build-windows" "${settings[@]}" >"$2" 2>&1 ||
    { tail -n 40 "$2" >&2; echo "FAIL: the release build in $1 failed" >&2; exit 1; }
}

first="$work/first"
SOURCE_DATE_EPOCH=1 TZ=UTC build "$first" "$work/first.log"
echo "reproducible: first build $(stat -c %s "$first/kestrelpix-installer.exe") bytes"

if [[ -z $(git -C "$project" status --porcelain --untracked-files=no) ]]; then
  (cd "$work" && /usr/bin/python3 "$project/tests/harness/pki.py" publisher . signer other >/dev/null &&
    printf 'a test password\n' >password && /usr/bin/python3 "$project/tests/harness/pki.py" pkcs12 . signer password >/dev/null)
  cp "$first/kestrelpix-installer.exe" "$work/signed.exe"
  "$project/scripts/sign-windows" --pkcs12 "$work/signer.p12" --password-file "$work/password" \
    --verify-ca "$work/signer.pem" "$work/signed.exe" >/dev/null 2>&1 || { echo "FAIL: signing failed" >&2; exit 1; }
  second="$work/second"
  mkdir -p "$work/verify/at/a/longer/path"
  status=0
  SOURCE_DATE_EPOCH=2000000000 TZ=Pacific/Chatham TMPDIR="$work/verify/at/a/longer/path" \
    "$project/scripts/verify-release" --keep "$second" --map "$first/kestrelpix-installer.map" \
    --debug "$first/kestrelpix-installer.debug" "$work/signed.exe" "${settings[@]}" || status=$?
  ((status == 0)) || { echo "FAIL: verify-release ended with $status on a signed release of this commit" >&2; exit 1; }
else
  echo "reproducible: tracked files have uncommitted changes, so the second build is of the working tree" \
    "and verify-release is not run"
  second="$work/second/at/another/depth"
  SOURCE_DATE_EPOCH=2000000000 TZ=Pacific/Chatham build "$second" "$work/second.log"
fi

failures=0
for file in "${files[@]}"; do
  if cmp "$first/$file" "$second/$file"; then
    echo "reproducible: same $file ($(stat -c %s "$first/$file") bytes)"
  else
    echo "FAIL: $file differs between $first and $second" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
rm -rf "$work"

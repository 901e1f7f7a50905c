#!/usr/bin/env bash
# scripts/sign-windows on a small mingw-built program with a self-made code-signing certificate in
# a password-protected PKCS#12 file: signed without and with a time stamp (from a time-stamp
# server on loopback), verified by osslsigncode; a signature that does not verify, or missing
# settings, leave the program untouched and fail.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
sign="$project/scripts/sign-windows"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kp-sign.XXXXXX")
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

printf 'int main(void) { return 3; }\n' >program.c
x86_64-w64-mingw32-gcc -O2 -o program.exe program.c

pki=(/usr/bin/python3 "$project/tests/harness/pki.py")
"${pki[@]}" publisher . signer other
"${pki[@]}" timestamping . tsa
printf 'a test password\n' >password
"${pki[@]}" pkcs12 . signer password

is_signed() { osslsigncode verify -CAfile signer.pem -in "$1" >/dev/null 2>&1; }

# Signed with the PKCS#12 file, verified against its certificate.
cp program.exe plain.exe
"$sign" --pkcs12 signer.p12 --password-file password --verify-ca signer.pem plain.exe >/dev/null 2>&1 ||
  fail "signing with a PKCS#12 file failed"
is_signed plain.exe || fail "the signed program does not verify"
cmp -s program.exe plain.exe && fail "the program was not changed"

# The same through the variables.
cp program.exe by-variables.exe
KESTRELPIX_SIGN_PKCS12=signer.p12 KESTRELPIX_SIGN_PASSWORD_FILE=password KESTRELPIX_SIGN_VERIFY_CA=signer.pem \
  "$sign" by-variables.exe >/dev/null 2>&1 || fail "signing with the settings in variables failed"
is_signed by-variables.exe || fail "the program signed by variables does not verify"

# Refusals: each leaves the program as it was and ends non-zero.
refused() { # WHAT ARGS...
  local what=$1
  shift
  cp program.exe refused.exe
  if "$sign" "$@" refused.exe >/dev/null 2>&1; then fail "$what: signing succeeded"; fi
  cmp -s program.exe refused.exe || fail "$what: the program was changed"
  ls -A | grep -q '^\.sign-windows' && fail "$what: a work folder was left behind"
  return 0
}
refused "no key" --verify-ca signer.pem
refused "wrong password" --pkcs12 signer.p12 --password-file program.c --verify-ca signer.pem
refused "roots it does not chain to" --pkcs12 signer.p12 --password-file password --verify-ca other.pem
refused "a token and a file" --pkcs12 signer.p12 --pkcs11-module /nonexistent.so --pkcs11-key pkcs11:x

# A time stamp from an RFC 3161 server on loopback (openssl ts answers each query).
cat >tsa.cnf <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $scratch/tsa.serial
signer_cert = $scratch/tsa.pem
signer_key = $scratch/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
echo 01 >tsa.serial
cat >tsa.py <<'PY'
import http.server, subprocess, sys
class Stamp(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "/dev/stdin",
                                "-out", "/dev/stdout"], input=query, capture_output=True).stdout
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Stamp)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
coproc TSA { exec python3 tsa.py; }
server=$TSA_PID
read -r port <&"${TSA[0]}"
cp program.exe stamped.exe
"$sign" --pkcs12 signer.p12 --password-file password --verify-ca signer.pem --verify-tsa-ca tsa.pem \
  --timestamp "http://127.0.0.1:$port/" stamped.exe >/dev/null 2>&1 || fail "signing with a time stamp failed"
osslsigncode verify -CAfile signer.pem -TSA-CAfile tsa.pem -in stamped.exe 2>/dev/null | grep -q "Timestamp Server Signature verification: ok" ||
  fail "the time stamp is missing or does not verify"
refused "a time-stamp server that does not answer" --pkcs12 signer.p12 --password-file password \
  --verify-ca signer.pem --timestamp "http://127.0.0.1:9/"

if ((failures)); then exit 1; fi
echo "sign-windows: all cases passed"

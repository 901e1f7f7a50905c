#!/usr/bin/python3
"""Test certificates, the one place that makes them (with the openssl command): CAs, code-signing
certificates issued by a CA or self-made (as a Windows publisher's usually is), and TLS server
certificates for 127.0.0.1. Each is NAME.pem and NAME.key in one folder; what is there is kept.

    pki.py signing-ca DIR          ca, and signer issued by it (the Linux trust anchors and signer)
    pki.py publisher DIR NAME...   self-made code-signing certificates NAME
    pki.py tls DIR NAME...         tls-NAME-ca, and tls-NAME-server issued by it for 127.0.0.1
    pki.py pin CERT                hex SHA-256 of the certificate's DER SubjectPublicKeyInfo
"""
import hashlib
import os
import subprocess
import sys
import tempfile

_EXTENSIONS = {
    "ca": ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"],
    "code-signing": ["keyUsage=critical,digitalSignature", "extendedKeyUsage=codeSigning"],
    "tls-server": ["keyUsage=critical,digitalSignature,keyEncipherment", "extendedKeyUsage=serverAuth",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost", "subjectKeyIdentifier=hash",
                   "authorityKeyIdentifier=keyid,issuer"],
}


def _openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def certificate(folder, name, subject, usage, issuer=None, days=3650):
    """Makes folder/NAME.pem and NAME.key for `usage` (a key of _EXTENSIONS): self-made, or issued
    by the CA `issuer` (the name of a certificate in the same folder). Returns the .pem's path."""
    os.makedirs(folder, exist_ok=True)
    cert, key = (os.path.join(folder, name + ext) for ext in (".pem", ".key"))
    if os.path.exists(cert) and os.path.exists(key):
        return cert
    extensions = _EXTENSIONS[usage]
    if issuer is None:
        added = [arg for extension in extensions for arg in ("-addext", extension)]
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", str(days), "-subj", "/CN=" + subject,
                 *added, "-keyout", key, "-out", cert)
        return cert
    if usage != "ca":
        extensions = ["basicConstraints=critical,CA:FALSE"] + extensions
    with tempfile.TemporaryDirectory() as scratch:
        request, extfile = os.path.join(scratch, "request.csr"), os.path.join(scratch, "extensions")
        with open(extfile, "w") as f:
            f.write("\n".join(extensions) + "\n")
        _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subject,
                 "-keyout", key, "-out", request)
        issuer_path = os.path.join(folder, issuer)
        _openssl("x509", "-req", "-days", str(days), "-in", request, "-CA", issuer_path + ".pem",
                 "-CAkey", issuer_path + ".key", "-CAcreateserial", "-out", cert, "-extfile", extfile)
    return cert


def signing_ca(folder):
    """The code-signing CA of a Linux test build (ca.pem, compiled in as its trust anchors) and
    the signer it issued (signer.pem)."""
    certificate(folder, "ca", "Kestrelpix Demo Root", "ca")
    return certificate(folder, "signer", "Kestrelpix Demo Publisher", "code-signing", issuer="ca")


def publisher(folder, name):
    """A self-made code-signing certificate, as an Authenticode publisher's."""
    return certificate(folder, name, "Kestrelpix Test Publisher (%s)" % name, "code-signing")


def tls(folder, name):
    """A TLS CA tls-NAME-ca and a server certificate tls-NAME-server for the loopback address."""
    certificate(folder, "tls-%s-ca" % name, "Kestrelpix Test TLS CA (%s)" % name, "ca")
    return certificate(folder, "tls-%s-server" % name, "127.0.0.1", "tls-server", issuer="tls-%s-ca" % name)


def pin(cert):
    """A publisher pin: hex SHA-256 of the certificate's DER SubjectPublicKeyInfo."""
    public = _openssl("x509", "-in", cert, "-noout", "-pubkey")
    return hashlib.sha256(_openssl("pkey", "-pubin", "-outform", "DER", stdin=public)).hexdigest()


def sha1_thumbprint(cert):
    """The certificate's SHA-1 thumbprint in upper-case hex, as Windows' certificate stores name it."""
    der = _openssl("x509", "-in", cert, "-outform", "DER")
    return hashlib.sha1(der).hexdigest().upper()


def main(argv):
    if len(argv) >= 3 and argv[1] == "signing-ca" and len(argv) == 3:
        signing_ca(argv[2])
    elif len(argv) >= 4 and argv[1] in ("publisher", "tls"):
        for name in argv[3:]:
            (publisher if argv[1] == "publisher" else tls)(argv[2], name)
    elif len(argv) == 3 and argv[1] == "pin":
        print(pin(argv[2]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Test certificates, the one place that makes them (with the openssl command): CAs, code-signing
certificates issued by a CA or self-made (as a Windows publisher's usually is), time-stamping
certificates, TLS server certificates for 127.0.0.1, CRLs and PKCS#12 files. Each certificate is
NAME.pem and NAME.key in one folder; what is there is kept.

    pki.py signing-ca DIR              ca, and signer issued by it (the Linux trust anchors and signer)
    pki.py publisher DIR NAME...       self-made code-signing certificates NAME
    pki.py timestamping DIR NAME...    self-made time-stamping certificates NAME
    pki.py tls DIR NAME...             tls-NAME-ca, and tls-NAME-server issued by it for 127.0.0.1
    pki.py ca DIR NAME                 a self-made CA NAME
    pki.py issued DIR CA CRL NAME...   code-signing certificates NAME issued by the CA CA, naming the
                                       address CRL as their CRL distribution point
    pki.py crl DIR CA [NAME...]        CA.crl (DER): the CA's CRL, listing its certificates NAME revoked
    pki.py pkcs12 DIR NAME PASSFILE    NAME.p12 of NAME.pem and NAME.key, under the password that is
                                       the first line of the file PASSFILE
    pki.py pin CERT                    hex SHA-256 of the certificate's DER SubjectPublicKeyInfo
"""
import hashlib
import os
import subprocess
import sys
import tempfile

_EXTENSIONS = {
    "ca": ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"],
    "code-signing": ["keyUsage=critical,digitalSignature", "extendedKeyUsage=codeSigning"],
    # RFC 3161 wants the time-stamping purpose alone, and critical.
    "time-stamping": ["keyUsage=critical,digitalSignature", "extendedKeyUsage=critical,timeStamping"],
    # The address also as a DNS name: Wine 8's crypt32 matches a host name against dNSName
    # entries only, never iPAddress ones, so WinHTTP under Wine refuses an IP-only certificate.
    "tls-server": ["keyUsage=critical,digitalSignature,keyEncipherment", "extendedKeyUsage=serverAuth",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1", "subjectKeyIdentifier=hash",
                   "authorityKeyIdentifier=keyid,issuer"],
}


def _openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def certificate(folder, name, subject, usage, issuer=None, days=3650, crl=None):
    """Makes folder/NAME.pem and NAME.key for `usage` (a key of _EXTENSIONS): self-made, or issued
    by the CA `issuer` (the name of a certificate in the same folder), naming the address `crl` as
    its CRL distribution point if given. Returns the .pem's path."""
    os.makedirs(folder, exist_ok=True)
    cert, key = (os.path.join(folder, name + ext) for ext in (".pem", ".key"))
    if os.path.exists(cert) and os.path.exists(key):
        return cert
    extensions = _EXTENSIONS[usage] + (["crlDistributionPoints=URI:" + crl] if crl else [])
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


def timestamping(folder, name):
    """A self-made time-stamping certificate, as a time-stamp server's."""
    return certificate(folder, name, "Kestrelpix Test Time Stamps (%s)" % name, "time-stamping")


def ca(folder, name):
    """A self-made CA."""
    return certificate(folder, name, "Kestrelpix Test CA (%s)" % name, "ca")


def issued(folder, issuer, crl, name):
    """A code-signing certificate issued by the CA `issuer`, naming `crl` as its CRL distribution point."""
    return certificate(folder, name, "Kestrelpix Test Publisher (%s)" % name, "code-signing", issuer=issuer, crl=crl)


def revocation_list(folder, issuer, revoked, days=2):
    """folder/ISSUER.crl, DER: the CA's CRL listing the certificates `revoked` (names in the same
    folder). openssl ca keeps its state in a database; a fresh one is made for each list, the
    revoked certificates being added to it as they are revoked."""
    issuer_path = os.path.join(folder, issuer)
    with tempfile.TemporaryDirectory() as scratch:
        database, number, config = (os.path.join(scratch, name) for name in ("index.txt", "crlnumber", "ca.cnf"))
        open(database, "w").close()
        with open(number, "w") as f:
            f.write("1000\n")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = test_ca\n[test_ca]\n"
                    "database = %s\ncrlnumber = %s\ncertificate = %s.pem\nprivate_key = %s.key\n"
                    "default_md = sha256\ndefault_crl_days = %d\n"
                    % (database, number, issuer_path, issuer_path, days))
        for name in revoked:
            _openssl("ca", "-config", config, "-revoke", os.path.join(folder, name + ".pem"))
        pem = _openssl("ca", "-config", config, "-gencrl")
    _openssl("crl", "-outform", "DER", "-out", issuer_path + ".crl", stdin=pem)
    return issuer_path + ".crl"


def pkcs12(folder, name, password_file):
    """folder/NAME.p12: NAME's certificate and key under the password in `password_file`."""
    path = os.path.join(folder, name)
    _openssl("pkcs12", "-export", "-inkey", path + ".key", "-in", path + ".pem", "-passout",
             "file:" + password_file, "-out", path + ".p12")
    return path + ".p12"


def tls(folder, name):
    """A TLS CA tls-NAME-ca and a server certificate tls-NAME-server for the loopback address."""
    certificate(folder, "tls-%s-ca" % name, "Kestrelpix Test TLS CA (%s)" % name, "ca")
    return certificate(folder, "tls-%s-server" % name, "127.0.0.1", "tls-server", issuer="tls-%s-ca" % name)


def tls_issued(folder, ca, crl, name):
    """A server certificate tls-NAME-server for the loopback address from the TLS CA `ca` (a name in
    the same folder), naming the address `crl` as its CRL distribution point."""
    return certificate(folder, "tls-%s-server" % name, "127.0.0.1", "tls-server", issuer=ca, crl=crl)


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
    elif len(argv) >= 4 and argv[1] in ("publisher", "timestamping", "tls"):
        make = {"publisher": publisher, "timestamping": timestamping, "tls": tls}[argv[1]]
        for name in argv[3:]:
            make(argv[2], name)
    elif len(argv) == 6 and argv[1] == "tls-issued":
        tls_issued(argv[2], argv[3], argv[4], argv[5])
    elif len(argv) == 4 and argv[1] == "ca":
        ca(argv[2], argv[3])
    elif len(argv) >= 6 and argv[1] == "issued":
        for name in argv[5:]:
            issued(argv[2], argv[3], argv[4], name)
    elif len(argv) >= 4 and argv[1] == "crl":
        revocation_list(argv[2], argv[3], argv[4:])
    elif len(argv) == 5 and argv[1] == "pkcs12":
        pkcs12(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "pin":
        print(pin(argv[2]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

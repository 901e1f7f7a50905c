#!/usr/bin/python3
"""Test certificates and signed files, the one place that makes them (with the openssl and
osslsigncode commands): CAs, code-signing certificates issued by a CA or self-made (as a Windows
publisher's usually is), time-stamping certificates, TLS server certificates for 127.0.0.1, CRLs
and PKCS#12 files; CMS signatures appended in the layout of signed kernel modules (Linux), and
Authenticode signatures with the altered copies that the Windows tests refuse. Each certificate is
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
    pki.py append-signature IN OUT CERT KEY [CHAIN]
                                       OUT: IN with a CMS signature by CERT appended (Linux)
"""
import hashlib
import os
import shutil
import struct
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


def append_signature(source, out, cert, key, chain=None):
    """`out`: `source` with a CMS signature by `cert` appended in the layout Linux uses for signed
    kernel modules: content, DER SignedData over the content, a 12-byte information block, the
    magic trailer. `chain`: a PEM file of further certificates to carry."""
    with tempfile.TemporaryDirectory() as scratch:
        signature = os.path.join(scratch, "signature")
        _openssl("cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in", source, "-out", signature,
                 "-signer", cert, "-inkey", key, *(["-certfile", chain] if chain else []))
        with open(signature, "rb") as f:
            der = f.read()
        # algorithm 0, hash 0, id type 2 (PKCS#7), signer length 0, key id length 0, 3 pad bytes, length
        info = struct.pack(">BBBBB3xI", 0, 0, 2, 0, 0, len(der))
        # Copied, not read whole: a benchmark's installer is hundreds of MiB, and a process this
        # one starts afterwards would begin with that much resident (its peak as wait4 tells it).
        with open(source, "rb") as content, open(out, "wb") as f:
            shutil.copyfileobj(content, f, 1 << 20)
            f.write(der + info + b"~Module signature appended~\n")
    return out


def authenticode(source, out, cert, key, *extra, description=None):
    """`out`: `source` signed with osslsigncode by `cert` (a PEM file, possibly a chain) over
    SHA-256; `extra`: further osslsigncode arguments."""
    if os.path.exists(out):
        os.remove(out)
    described = ["-n", description] if description else []
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", *described, *extra,
                    "-in", source, "-out", out], check=True, stdout=subprocess.DEVNULL)
    return out


def authenticode_verifies(path, ca_file):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file, "-in", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def change_code_byte(path):
    """Flips one byte in the middle of a PE file's .text section, in place: code that a
    signature's digest covers, so a signed file no longer verifies."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        entry = table + 40 * i
        if data[entry:entry + 8].rstrip(b"\0") == b".text":
            raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
            data[raw_offset + raw_size // 2] ^= 0xFF
            with open(path, "wb") as f:
                f.write(data)
            return
    raise ValueError("%s: no .text section" % path)


def _certificate_table(data):
    """Where a PE file's security directory entry is, and the certificate table's offset and size."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    security = optional + (112 if magic == 0x20B else 96) + 8 * 4
    offset, size = struct.unpack_from("<II", data, security)
    return security, offset, size


def add_after_signature(path, where):
    """Puts bytes that no signature covers into a signed PE file, in place. "after": appended after
    the certificate table, which then no longer ends the file. "inside": appended and counted into
    the table's size in the security directory, so they sit in the table beside the signature,
    where Authenticode's digest does not look."""
    payload = b"KESTRELPIX-UNSIGNED-PAYLOAD-000\n"  # 32 bytes: the table stays 8-aligned
    with open(path, "rb") as f:
        data = bytearray(f.read())
    security, offset, size = _certificate_table(data)
    if size == 0 or offset + size != len(data):
        raise ValueError("%s: not a signed file whose certificate table ends it" % path)
    data += payload
    if where == "inside":
        struct.pack_into("<I", data, security + 4, size + len(payload))
    elif where != "after":
        raise ValueError("where: after or inside")
    with open(path, "wb") as f:
        f.write(data)


def edit_signature_bytes(path, edit):
    """Changes the PKCS#7 signature in a signed PE file's certificate table in place, keeping its
    length, with `edit` (the signature's bytes in, the changed bytes out): envelope bytes that
    the signature does not cover, so WinVerifyTrust still takes the file."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    _, offset, size = _certificate_table(data)
    signature = bytes(data[offset + 8:offset + size])
    changed = edit(signature)
    if len(changed) != len(signature) or changed == signature:
        raise ValueError("%s: the edit must change the signature and keep its length" % path)
    data[offset + 8:offset + size] = changed
    with open(path, "wb") as f:
        f.write(data)


_SHA256_WITH_NULL = bytes.fromhex("300d0609608648016503040201") + b"\x05\x00"


def _digest_list_parameters(signature):
    """The first SHA-256 identifier (the digest-algorithm list's) with an empty OCTET STRING as
    its parameters instead of NULL."""
    at = signature.index(_SHA256_WITH_NULL) + len(_SHA256_WITH_NULL) - 2
    return signature[:at] + b"\x04" + signature[at + 1:]


def windows_test_programs(folder, program, crash_probe):
    """The fixture files of the Windows unit tests in `folder`, made from `program` (a tiny test
    program) and `crash_probe`; returns the publisher pin of their signer. A self-made signer's
    copy (signed.exe), one with a code byte changed afterwards (tampered.exe), the unsigned one;
    envelope bytes the signature does not cover (parameters of a listed digest: parameters.exe);
    bytes no signature covers (an unsigned attribute blob, a nested second signature, bytes after
    and inside the certificate table) and a time stamp, the one unsigned attribute allowed (by a
    self-made time-stamping key, no server); and signers of a test CA whose CRL (a file: Wine's
    cryptnet reads file addresses, Z: is the Linux root) revokes one, while another names a
    loopback address where nothing answers."""
    folder = os.path.abspath(folder)
    keys = os.path.join(folder, "keys")
    signer, signer_key = publisher(keys, "signing"), os.path.join(keys, "signing.key")
    shutil.copy(program, os.path.join(folder, "unsigned.exe"))
    shutil.copy(crash_probe, os.path.join(folder, "crash_probe.exe"))

    def signed(name, *extra, source="unsigned.exe"):
        return authenticode(os.path.join(folder, source), os.path.join(folder, name), signer, signer_key, *extra,
                            description=None if "-nest" in extra else "Kestrelpix test program")

    signed("signed.exe")
    for name, alter in (("tampered.exe", change_code_byte), ("appended.exe", lambda p: add_after_signature(p, "after")),
                        ("padded.exe", lambda p: add_after_signature(p, "inside"))):
        shutil.copy(os.path.join(folder, "signed.exe"), os.path.join(folder, name))
        alter(os.path.join(folder, name))
    shutil.copy(os.path.join(folder, "signed.exe"), os.path.join(folder, "parameters.exe"))
    edit_signature_bytes(os.path.join(folder, "parameters.exe"), _digest_list_parameters)
    if authenticode_verifies(os.path.join(folder, "tampered.exe"), signer):
        raise RuntimeError("the tampered fixture still verifies")
    tsa = timestamping(keys, "tsa")
    signed("stamped.exe", "-TSA-certs", tsa, "-TSA-key", os.path.join(keys, "tsa.key"))
    signed("blob.exe", "-addUnauthenticatedBlob")
    signed("nested.exe", "-nest", source="signed.exe")

    authority = os.path.join(folder, "ca")
    ca(authority, "ca")
    for name in ("not_revoked", "revoked"):
        issued(authority, "ca", "file:///Z:%s/ca.crl" % authority, name)
    issued(authority, "ca", "http://127.0.0.1:9/ca.crl", "unreachable")
    revocation_list(authority, "ca", ["revoked"])
    for name in ("not_revoked", "revoked", "unreachable"):  # the test program signed by each, with its chain
        chain = os.path.join(authority, name + ".chain")
        with open(chain, "wb") as out:
            for part in (name, "ca"):
                with open(os.path.join(authority, part + ".pem"), "rb") as f:
                    out.write(f.read())
        authenticode(os.path.join(folder, "unsigned.exe"), os.path.join(folder, name + ".exe"), chain,
                     os.path.join(authority, name + ".key"))
    return pin(signer)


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
    elif len(argv) in (6, 7) and argv[1] == "append-signature":
        append_signature(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Puts bytes that no signature covers into a signed PE file, in place. "after": appended after the
certificate table, which then no longer ends the file. "inside": appended and counted into the
table's size in the security directory, so they sit in the table beside the signature, where
Authenticode's digest does not look."""
import struct
import sys

path, mode = sys.argv[1], sys.argv[2]
payload = b"KESTRELPIX-UNSIGNED-PAYLOAD-000\n"  # 32 bytes: the table stays 8-aligned
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional = pe + 24
magic = struct.unpack_from("<H", data, optional)[0]
security = optional + (112 if magic == 0x20B else 96) + 8 * 4
offset, size = struct.unpack_from("<II", data, security)
if size == 0 or offset + size != len(data):
    sys.exit("%s: not a signed file whose certificate table ends it" % path)
data += payload
if mode == "inside":
    struct.pack_into("<I", data, security + 4, size + len(payload))
elif mode != "after":
    sys.exit("mode: after or inside")
open(path, "wb").write(data)

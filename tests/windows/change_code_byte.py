#!/usr/bin/python3
"""Flips one byte in the middle of a PE file's .text section, in place: code that a signature's
digest covers, so a signed file no longer verifies."""
import struct
import sys

path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections = struct.unpack_from("<H", data, pe + 6)[0]
optional_size = struct.unpack_from("<H", data, pe + 20)[0]
table = pe + 24 + optional_size
for i in range(sections):
    entry = table + 40 * i
    if data[entry:entry + 8].rstrip(b"\0") == b".text":
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        data[raw_offset + raw_size // 2] ^= 0xFF
        open(path, "wb").write(data)
        break
else:
    sys.exit("%s: no .text section" % path)

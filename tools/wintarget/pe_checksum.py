#!/usr/bin/env python3
"""Computes a PE image's checksum, as the loader checks it for drivers.

Usage: pe_checksum.py write IMAGE   computes the checksum and stores it
       pe_checksum.py check IMAGE   exits 1 unless the stored one is nonzero
                                    and right

The checksum (ImageHlp's CheckSumMappedFile) is the file summed as
little-endian 16-bit words, with the CheckSum field itself taken as zero and
every carry out of 16 bits folded back in, plus the file's length in bytes.
The field is the optional header's, 64 bytes into it; the optional header
follows the 4-byte "PE\\0\\0" signature and the 20-byte file header at
e_lfanew (offset 0x3C of the DOS header).
"""
import struct
import sys


def checksum_offset(image):
    if image[:2] != b"MZ":
        raise ValueError("no DOS header")
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    return pe + 4 + 20 + 64


def checksum(image, offset):
    data = bytearray(image)
    data[offset:offset + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, path = sys.argv[1:]
    with open(path, "rb") as f:
        image = f.read()
    offset = checksum_offset(image)
    want = checksum(image, offset)
    (stored,) = struct.unpack_from("<I", image, offset)
    if mode == "write":
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(struct.pack("<I", want))
        print(f"pe_checksum: {path}: CheckSum 0x{want:08X}")
        return 0
    if stored == 0 or stored != want:
        print(f"pe_checksum: {path}: CheckSum 0x{stored:08X}, "
              f"the image's is 0x{want:08X}", file=sys.stderr)
        return 1
    print(f"pe_checksum: {path}: CheckSum 0x{stored:08X} is the image's")
    return 0


if __name__ == "__main__":
    sys.exit(main())

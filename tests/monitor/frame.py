#!/usr/bin/env python3
"""Independent encoder of one monitor frame: the elapsed nanoseconds, then 33
signed 64-bit counters, all big-endian. Counter i (from 0) holds
(i + 1) * 0x0102030405, negated for odd i; the elapsed time is 1234567890123.
Writes the 272 bytes as hex, or with --check compares with a file."""
import struct
import sys

values = [1234567890123] + [(i + 1) * 0x0102030405 * (-1 if i % 2 else 1) for i in range(33)]
text = struct.pack(">34q", *values).hex() + "\n"
assert len(text) == 272 * 2 + 1
if len(sys.argv) == 3 and sys.argv[1] == "--check":
    with open(sys.argv[2]) as f:
        if f.read() != text:
            sys.exit("frame.txt differs from the encoder")
else:
    sys.stdout.write(text)

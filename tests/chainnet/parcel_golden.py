#!/usr/bin/env python3
"""Parcel statements and the parcel stream envelope, written from the byte tables.

Kept apart from the C++ code on purpose: every byte is laid out by hand here.
Ed25519 comes from the cryptography package. Prints "name value" lines; with
--check FILE compares them with FILE.
"""
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import golden_check

GENESIS = "ab" * 32
PARCEL = "0123456789abcdef" * 4


def statement(kind):
    return b"EKV/parcel/" + kind.encode() + b"/v1" + b"\x00" + GENESIS.encode() + b"\x00" + PARCEL.encode()


def lines():
    out = []
    key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    for kind in ("recall", "recall-ack", "delivered"):
        st = statement(kind)
        assert len(st) == 144 + len(kind)
        out.append(("statement_" + kind, st.hex()))
        out.append(("signature_" + kind, key.sign(st).hex()))
    out.append(("head_full", (PARCEL.encode() + struct.pack(">I", 70000)).hex()))
    out.append(("head_short_id", (b"abc" + b"\x00" * 61 + struct.pack(">I", 65536)).hex()))
    code = b"ekvcontact1:" + b"x" * 20
    out.append(("mailbox_prefix", (struct.pack(">H", len(code)) + code).hex()))
    return out


if __name__ == "__main__":
    sys.exit(golden_check.run(lines()))

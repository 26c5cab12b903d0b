#!/usr/bin/env python3
"""Mailbox custody records and the mailbox lease ID, written from the tables.

Kept apart from the C++ code on purpose. Prints "name value" lines; with
--check FILE compares them with FILE.
"""
import base64
import hashlib
import sys

import golden_check

PARCEL = "0123456789abcdef" * 4


def b64(raw):
    return None if not raw else base64.b64encode(raw).decode()


def text(v):
    # Only the characters these fixtures use; none needs escaping.
    assert all(c.isalnum() or c in "-_+/=" for c in v)
    return '"' + v + '"'


def value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return "[" + ",".join(value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(text(k) + ":" + value(x) for k, x in v.items()) + "}"
    raise TypeError(v)


def contact():
    return {
        "version": 1,
        "genesis": "ab" * 32,
        "peer_id": "12D3KooWexample",
        "public_key": b64(bytes(range(32))),
        "encryption_key": b64(bytes(range(32, 64))),
        "signature": b64(bytes(range(64, 128))),
    }


def record(chunks, ready, recall, receipt):
    return value({
        "Contact": contact(),
        "Chunks": chunks if chunks else None,
        "Ready": ready,
        "Recall": b64(recall),
        "Receipt": b64(receipt),
    })


def lines():
    out = []
    out.append(("lease_id", hashlib.sha256(("EKV/custody/v1/" + PARCEL).encode()).hexdigest()))
    piece = hashlib.sha256(b"piece").hexdigest()
    out.append(("record_storing", record([piece, piece[::-1]], False, b"", b"")))
    out.append(("record_finished", record([], True, b"", bytes([7]) * 64)))
    out.append(("record_recalled", record([], True, bytes([9]) * 64, b"")))
    return out


if __name__ == "__main__":
    sys.exit(golden_check.run(lines()))

#!/usr/bin/env python3
"""Ledger-protocol JSON and frames, written by hand from the field tables.

Kept apart from the C++ encoder on purpose: members are put in declared order
and left out when zero or empty by this script's own rules. Prints
"name value" lines; with --check FILE compares them with FILE.
"""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import golden_check

IDENTITY_TAG = b"WHR/t9/wvxg-ddrxqi-dsrscxv"


def text(s):
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e")):
        s = s.replace(ch, esc)
    return '"' + s + '"'


def b64(b):
    return '"' + base64.b64encode(b).decode() + '"' if b else "null"


def obj(pairs):
    return "{" + ",".join(text(k) + ":" + v for k, v in pairs) + "}"


def omit_empty(pairs):
    # Every member but "method" is left out when zero, empty or absent.
    return [(k, v) for k, v in pairs if k == "method" or v not in (None, '""', "0", "false", "null", "[]")]


def request(**f):
    order = ["capacity_slot", "organizer", "storage_offset", "method", "height", "parent_hash"]
    return obj(omit_empty([(k, f.get(k)) for k in order if k in f or k == "method"]))


def identity(peer, key, genesis, sig):
    # No member of an identity is left out.
    return obj([("peer_id", text(peer)), ("public_key", b64(key)), ("genesis", text(genesis)),
                ("signature", b64(sig))])


def frame(body):
    data = body.encode()
    return (len(data).to_bytes(4, "big") + data).hex()


def lines():
    out = []
    out.append(("response_empty", obj([])))
    out.append(("request_empty", obj([("method", '""')])))
    out.append(("response_escaped", obj([("error", text("a<b>&c"))])))
    out.append(("request_blocks", request(method=text("blocks"), height="5", parent_hash=text("a" * 64))))
    out.append(("request_organizer", request(
        capacity_slot="9",
        organizer=identity("12D3KooWGolden", bytes([7] * 32), "b" * 64, b""),
        storage_offset="-3",
        method=text("committee-member"))))
    fields = obj([("promised", "2048"), ("unattributed", "[" + text("x") + "]"),
                  ("recall_ack", b64(bytes([1, 2, 3, 4]))), ("free_slots", "3"), ("accepted", text("ok"))])
    out.append(("response_fields", fields))
    out.append(("frame_fields", frame(fields)))

    key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    unsigned = identity("12D3KooWGoldenPeer", pub, "ab" * 32, b"")
    signing = IDENTITY_TAG + b"\x00" + unsigned.encode()
    signed = identity("12D3KooWGoldenPeer", pub, "ab" * 32, key.sign(signing))
    out.append(("identity_signing", signing.hex()))
    out.append(("identity_json", signed))
    return out


if __name__ == "__main__":
    sys.exit(golden_check.run(lines()))

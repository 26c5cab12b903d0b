#!/usr/bin/env python3
"""Capacity reports and vault samples, written by hand from the field tables.

Kept apart from the C++ encoder: members in declared order, left out by this
script's own rules. Prints "name value" lines; with --check FILE compares
them with FILE.
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import golden_check

HOST_SEED = bytes([1] * 32)
SEAT_SEED = bytes([2] * 32)
GENESIS = "ab" * 32
PARENT = "cd" * 32
PEER = "12D3KooWGoldenPeer"
ADDR_A = "ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg"
ADDR_B = "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs"


def key(seed):
    return Ed25519PrivateKey.from_private_bytes(seed)


def pub(seed):
    return key(seed).public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)


def text(s):
    return '"' + s + '"'


def b64(b):
    return '"' + base64.b64encode(b).decode() + '"' if b else "null"


def obj(pairs):
    return "{" + ",".join(text(k) + ":" + v for k, v in pairs) + "}"


def report(r, signed):
    """The report's JSON; unsigned leaves out the set and both signatures."""
    p = []
    if signed and r.get("sample_set"):
        p.append(("sample_set", r["sample_set"]))
    if r.get("set_hash"):
        p.append(("set_hash", text(r["set_hash"])))
    if r.get("solo"):
        p.append(("solo", "true"))
    for k in ("anchor_height", "wallet_height", "other_height"):
        if r.get(k):
            p.append((k, str(r[k])))
    p += [("genesis", text(r["genesis"])), ("parent", text(r["parent"])), ("slot", str(r["slot"])),
          ("peer", text(r["peer"])), ("bytes", str(r["bytes"])), ("host", b64(r["host"])),
          ("seat", b64(r["seat"]))]
    if r.get("ready"):
        p.append(("ready", "[" + ",".join(text(x) for x in r["ready"]) + "]"))
    if r.get("external"):
        p.append(("external", "[" + ",".join(
            obj([("address", text(a)), ("bytes", str(n))]) for a, n in r["external"]) + "]"))
    if signed:
        for k in ("host_sig", "seat_sig"):
            if r.get(k):
                p.append((k, b64(r[k])))
    return obj(p)


def report_payload(r):
    tag = b"EKV/preview/solo-capacity/1" if r.get("solo") else b"EKV/preview/committee-capacity/1"
    return tag + b"\0" + report(r, False).encode()


def challenge(genesis, parent, peer, slot, coordinator, nonce):
    body = obj([("Genesis", text(genesis)), ("Parent", text(parent)), ("Peer", text(peer)),
                ("Slot", str(slot)), ("Coordinator", b64(coordinator)), ("Nonce", b64(nonce))])
    return hashlib.sha256(b"EKV/pair/v1/challenge\0" + body.encode()).digest()


def sample(s, signed):
    return obj([("peer", text(s["peer"])), ("host", b64(s["host"])), ("bytes", str(s["bytes"])),
                ("digest", b64(s["digest"])), ("signature", b64(s["signature"] if signed else b""))])


def sample_payload(s, ch):
    return b"EKV/pair/v1/host\0" + ch + sample(s, False).encode()


def sample_set(st):
    p = [("nonce", b64(st["nonce"])), ("coordinator", b64(st["coordinator"]))]
    if st["samples"]:
        p.append(("samples", "[" + ",".join(sample(s, True) for s in st["samples"]) + "]"))
    return obj(p)


def commitment(st):
    return hashlib.sha256(b"EKV/pair/v1/samples\0" + sample_set(st).encode()).hexdigest()


def lines():
    out = []
    host, seat = pub(HOST_SEED), pub(SEAT_SEED)
    nonce = bytes(range(32))
    out.append(("host_public", host.hex()))
    out.append(("seat_public", seat.hex()))

    ch = challenge(GENESIS, PARENT, PEER, 42, seat, nonce)
    out.append(("challenge", ch.hex()))
    s = {"peer": PEER, "host": host, "bytes": 10_000_000_000, "digest": bytes([9] * 32),
         "signature": b""}
    out.append(("sample_payload", sample_payload(s, ch).hex()))
    s["signature"] = key(HOST_SEED).sign(sample_payload(s, ch))
    out.append(("sample_json", sample(s, True)))

    empty_set = {"nonce": nonce, "coordinator": seat, "samples": []}
    out.append(("set_empty_json", sample_set(empty_set)))
    out.append(("set_empty_commitment", commitment(empty_set)))
    one_set = {"nonce": nonce, "coordinator": seat, "samples": [s]}
    out.append(("set_json", sample_set(one_set)))
    out.append(("set_commitment", commitment(one_set)))

    r = {"set_hash": commitment(one_set), "genesis": GENESIS, "parent": PARENT, "slot": 42,
         "peer": PEER, "bytes": 0, "host": host, "seat": seat, "ready": ["11" * 32, "22" * 32],
         "external": [(ADDR_A, 30_000_000_000), (ADDR_B, 5)]}
    out.append(("report_payload", report_payload(r).hex()))
    r["host_sig"] = key(HOST_SEED).sign(report_payload(r))
    r["seat_sig"] = key(SEAT_SEED).sign(report_payload(r))
    r["sample_set"] = sample_set(one_set)
    out.append(("report_json", report(r, True)))

    solo = {"solo": True, "anchor_height": 7, "wallet_height": 8, "other_height": 9,
            "genesis": GENESIS, "parent": PARENT, "slot": 3, "peer": PEER,
            "bytes": 5_000_000_000, "host": host, "seat": seat}
    out.append(("solo_payload", report_payload(solo).hex()))
    return out


if __name__ == "__main__":
    sys.exit(golden_check.run(lines()))

#!/usr/bin/env python3
"""Signed community manifests of two fixed operators and what they must verify
to: the Tor mesh profile text and the founder stage's genesis ID.

Written apart from the C++ code on purpose: hashlib, base64, json and the
Ed25519 of the `cryptography` package; genesis IDs come from the genesis
script. Each output line is one JSON object; with --check FILE compares the
lines with FILE.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "genesis"))
import genesis_golden as genesis  # noqa: E402

PAIR = genesis.PAIR
HOUR = 1699999200
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def key(label):
    return Ed25519PrivateKey.from_private_bytes(hashlib.sha256(label.encode()).digest())


def pub(k):
    return k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def b64(b):
    return base64.b64encode(b).decode()


def base58(b):
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + out


def peer_id(k):
    # Identity multihash of the libp2p protobuf PublicKey (type Ed25519).
    return base58(bytes([0x00, 36, 0x08, 0x01, 0x12, 32]) + pub(k))


def onion_host(k):
    p = pub(k)
    check = hashlib.sha3_256(b".onion checksum" + p + b"\x03").digest()[:2]
    return base64.b32encode(p + check + b"\x03").decode().lower() + ".onion"


def compact(v):
    return json.dumps(v, separators=(",", ":"))


def identity(k):
    p = pub(k)
    return {"validator_key": b64(p), "proof": b64(k.sign(b"EKV/community/v1/identity\x00" + p))}


def contact(k, gid, label):
    c = {"genesis_id": gid, "address": genesis.address(pub(k)),
         "seed": {"peer_id": peer_id(key(label + "/peer")), "hostname": onion_host(key(label + "/onion"))},
         "signature": None}
    c["signature"] = b64(k.sign(b"EKV/community/v1/contact\x00" + compact(c).encode()))
    return c


def ledger(chain, addrs):
    return {"economy_version": 3, "chain_id": chain, "genesis_time": HOUR,
            "committee_addresses": addrs}


def founder(k):
    p = pub(k)
    pre = b"EKV/community/pair/v1/founder\x00" + str(HOUR).encode() + b"\x00" + p.hex().encode()
    prov = hashlib.sha256(pre).digest()
    me = genesis.address(p)
    addrs = sorted([me, genesis.address(prov)])
    chain = PAIR + "f%d-%s" % (addrs.index(me), prov[:12].hex())
    gid = genesis.genesis_id({"chain": chain, "economy": 3, "time": HOUR, "addresses": addrs})
    return chain, addrs, gid


def seated(keys, launcher):
    ks = sorted(keys, key=lambda k: genesis.address(pub(k)))
    addrs = [genesis.address(pub(k)) for k in ks]
    op = genesis.address(pub(launcher))
    pre = b"EKV/community/pair/v1/roster\x00" + str(HOUR).encode() + b"\x00" + op.encode() + b"\x00"
    roster = hashlib.sha256(pre + b"".join(pub(k) for k in ks)).digest()
    chain = PAIR + "s%d-%s" % (addrs.index(op), roster[:12].hex())
    gid = genesis.genesis_id({"chain": chain, "economy": 3, "time": HOUR, "addresses": addrs})
    return ks, chain, addrs, gid


def profile(seeds, chain, addrs, gid):
    return json.dumps({
        "onion_seeds": seeds, "transport": "tor-mesh", "genesis_id": gid, "version": 6,
        "ledger": {"economy_version": 3, "chain_id": chain, "genesis_time": HOUR,
                   "committee_addresses": addrs, "validator_public_key": None},
        "authority_peer_id": "", "bootstrap": None}, indent=2) + "\n"


def cases():
    a, b = key("operator-a"), key("operator-b")
    labels = {id(a): "a", id(b): "b"}
    ks, chain, addrs, gid = seated([a, b], a)
    contacts = [contact(k, gid, labels[id(k)]) for k in ks]
    doc = {"genesis_id": gid, "ledger": ledger(chain, addrs),
           "operators": [identity(k) for k in ks], "contacts": contacts}
    yield {"name": "seated", "manifest": json.dumps(doc, indent=2),
           "profile": profile([c["seed"] for c in contacts], chain, addrs, gid),
           "founder_genesis": founder(a)[2]}

    chain, addrs, gid = founder(b)
    c = contact(b, gid, "b")
    doc = {"genesis_id": gid, "ledger": ledger(chain, addrs), "operators": [identity(b)],
           "contacts": [c]}
    yield {"name": "founder", "manifest": json.dumps(doc, indent="\t"),
           "profile": profile([c["seed"]], chain, addrs, gid), "founder_genesis": ""}


def main():
    lines = [compact(c) for c in cases()]
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            kept = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        if kept != lines:
            print("golden file differs from the script's output", file=sys.stderr)
            return 1
        return 0
    print("# Output of community_golden.py; the community tests read it.")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

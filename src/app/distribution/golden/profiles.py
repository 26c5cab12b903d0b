#!/usr/bin/env python3
"""Signed community profiles for the construction tests, made apart from the C++ code.

Only hashlib, base64, json and the Ed25519 of python3-cryptography. The plan,
the chain IDs, the contacts and their signatures follow the document's layout;
genesis IDs come from tests/genesis/genesis_golden.py, peer IDs and onion hosts
from src/app/config/golden/node_json.py. With --check DIR compares DIR/<name>
with what it writes; with --write DIR writes the files.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "genesis"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "config", "golden"))
import genesis_golden  # noqa: E402
import node_json  # noqa: E402

PAIR = genesis_golden.PAIR
HOUR = 1699999200
IDENTITY_TAG = b"EKV/community/v1/identity"
CONTACT_TAG = b"EKV/community/v1/contact"


def b64(b):
    return base64.b64encode(b).decode()


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


class Operator:
    def __init__(self, n):
        self.key = Ed25519PrivateKey.from_private_bytes(
            hashlib.sha256(b"profile-operator-%d" % n).digest())
        self.pub = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.address = genesis_golden.address(self.pub)
        # Mesh meeting points from fixed raw keys, as the node.json script makes them.
        self.seed = {"peer_id": node_json.peer(40 + n), "hostname": node_json.onion(40 + n)}

    def identity(self):
        proof = self.key.sign(IDENTITY_TAG + b"\x00" + self.pub)
        return {"validator_key": b64(self.pub), "proof": b64(proof)}

    def contact(self, genesis):
        c = {"genesis_id": genesis, "address": self.address, "seed": self.seed, "signature": None}
        c["signature"] = b64(self.key.sign(CONTACT_TAG + b"\x00" + compact(c).encode()))
        return c


def head(kind, hour):
    return b"EKV/community/pair/v1/" + kind + b"\x00" + str(hour).encode() + b"\x00"


def ledger(chain, hour, addresses):
    return {"economy_version": 3, "chain_id": chain, "genesis_time": hour,
            "committee_addresses": addresses}


def genesis(chain, hour, addresses):
    return genesis_golden.genesis_id({"chain": chain, "time": hour, "economy": 3,
                                      "addresses": addresses})


def seated(ops, launcher, hour):
    ops = sorted(ops, key=lambda o: o.address)
    addresses = [o.address for o in ops]
    roster = hashlib.sha256(head(b"roster", hour) + launcher.address.encode() + b"\x00" +
                            b"".join(o.pub for o in ops)).digest()
    seat = addresses.index(launcher.address)
    chain = "%ss%d-%s" % (PAIR, seat, roster[:12].hex())
    gid = genesis(chain, hour, addresses)
    return {"genesis_id": gid, "ledger": ledger(chain, hour, addresses),
            "operators": [o.identity() for o in ops],
            "contacts": [o.contact(gid) for o in ops]}


def founder_plan(op, hour):
    provisional = hashlib.sha256(head(b"founder", hour) + op.pub.hex().encode()).digest()
    addresses = sorted([op.address, genesis_golden.address(provisional)])
    chain = "%sf%d-%s" % (PAIR, addresses.index(op.address), provisional[:12].hex())
    return chain, addresses


def founder(op, hour):
    chain, addresses = founder_plan(op, hour)
    gid = genesis(chain, hour, addresses)
    return {"genesis_id": gid, "ledger": ledger(chain, hour, addresses),
            "operators": [op.identity()], "contacts": [op.contact(gid)]}


def founder_node(op, hour, allocation):
    """The founder stage's "node.json" that a launch operator's validator keeps."""
    chain, addresses = founder_plan(op, hour)
    net = node_json.network(node_json.ledger(chain, hour, economy=3, addresses=addresses),
                            genesis(chain, hour, addresses), transport="tor-mesh")
    net = {"onion_seeds": [op.seed], **net}
    return node_json.encode(node_json.node(net, allocation))


A, B, C = Operator(1), Operator(2), Operator(3)
PAIR_A = seated([A, B], A, HOUR)
PAIR_B = seated([A, B], A, HOUR + 3600)
FOUNDER_A = founder(A, HOUR)
# Three seats: the signed document is well formed, the plan is not a pair.
THREE = seated([A, B], A, HOUR)
THREE["operators"].append(C.identity())
THREE["ledger"]["committee_addresses"] = sorted([A.address, B.address, C.address])
THREE["contacts"].append(C.contact(THREE["genesis_id"]))

FILES = [
    ("pair-a.json", compact(PAIR_A)),
    # Indentation is free in the signed document.
    ("pair-b.json", json.dumps(PAIR_B, indent=2)),
    ("founder-a.json", compact(FOUNDER_A)),
    ("three-seat.json", compact(THREE)),
    ("founder-node.json", founder_node(A, HOUR, 10000000000)),
    ("genesis.txt", "".join("%s %s\n" % kv for kv in [
        ("pair-a", PAIR_A["genesis_id"]), ("pair-b", PAIR_B["genesis_id"]),
        ("founder-a", FOUNDER_A["genesis_id"]), ("launcher", A.address)])),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, text in FILES:
            path = os.path.join(sys.argv[2], name)
            if sys.argv[1] == "--write":
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(text)
                continue
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != text:
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, text in FILES:
        print("== %s\n%s" % (name, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())

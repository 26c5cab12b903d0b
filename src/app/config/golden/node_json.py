#!/usr/bin/env python3
"""The bytes of fixed "node.json" files, written from the file's layout alone.

Apart from the C++ code on purpose: json, base64 and hashlib only. Peer IDs,
onion hosts, addresses and genesis IDs are derived here from raw key bytes
(the genesis IDs through tests/genesis/genesis_golden.py). With --check DIR
compares each DIR/<name>.json with what it writes; with --write DIR writes
them.
"""
import base64
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests",
                                "genesis"))
import genesis_golden  # noqa: E402

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def key(n):
    return bytes([n]) * 32


def peer(n):
    # Identity multihash of the protobuf PublicKey {Type: Ed25519, Data: key}.
    return b58(bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + key(n))


def onion(n):
    pub = key(n)
    check = hashlib.sha3_256(b".onion checksum" + pub + b"\x03").digest()[:2]
    return base64.b32encode(pub + check + b"\x03").decode().lower() + ".onion"


def ledger(chain, time, economy=0, validator=b"", addresses=()):
    out = {}
    if economy:
        out["economy_version"] = economy
    out["chain_id"] = chain
    out["genesis_time"] = time
    if validator:
        out["validator_public_key"] = base64.b64encode(validator).decode()
    if addresses:
        out["committee_addresses"] = list(addresses)
    return out


def network(led, gid, seeds=(), transport="", authority="", bootstrap=None, relays=()):
    out = {}
    if seeds:
        out["onion_seeds"] = [{"peer_id": peer(s), "hostname": onion(s)} for s in seeds]
    if transport:
        out["transport"] = transport
    out["genesis_id"] = gid
    out["version"] = 6
    out["ledger"] = led
    out["authority_peer_id"] = authority
    out["bootstrap"] = bootstrap
    if relays:
        out["relays"] = list(relays)
    return out


def node(net, allocation, listen=None, allow_private=False, uploaders=None, seeded=False):
    out = {"version": 2, "network": net, "allocation": allocation, "listen": listen,
           "allow_private": allow_private, "uploaders": uploaders}
    if seeded:
        out["bootstrap_seeded"] = True
    return out


def encode(doc):
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    # HTML-safe: these three only ever occur inside strings.
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


DEV_VALIDATOR = bytes(range(1, 33))
DEV = {"chain": "ekv-dev-golden", "time": 1699999200, "validator": DEV_VALIDATOR}
PAIR_CHAIN = genesis_golden.PAIR + "s1-0123456789abcdef01234567"
PAIR_ADDRS = genesis_golden.PAIR_ADDRS
PAIR = {"chain": PAIR_CHAIN, "time": 1699999200, "economy": 3, "addresses": PAIR_ADDRS}


def dev_network():
    return network(ledger("ekv-dev-golden", 1699999200, validator=DEV_VALIDATOR),
                   genesis_golden.genesis_id(DEV), authority=peer(1))


FILES = [
    # A development network: every list absent, so written null.
    ("devnet", node(dev_network(), 5000000000)),
    # A seated pair network meeting over Tor: seeds, committee addresses, lists.
    ("mesh", node(network(ledger(PAIR_CHAIN, 1699999200, economy=3, addresses=PAIR_ADDRS),
                          genesis_golden.genesis_id(PAIR), seeds=(11, 12), transport="tor-mesh"),
                  10000000000, listen=["/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"],
                  uploaders=[peer(5), peer(6)])),
    # Texts with <&>, a present but empty list, and the seeded flag.
    ("escapes", node(dev_network(), 16000000000000, listen=["/dns4/a<&>b.example/tcp/1"],
                     allow_private=True, uploaders=[], seeded=True)),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, doc in FILES:
            path = os.path.join(sys.argv[2], name + ".json")
            if sys.argv[1] == "--write":
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(encode(doc))
                continue
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != encode(doc):
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, doc in FILES:
        print("== %s\n%s" % (name, encode(doc)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

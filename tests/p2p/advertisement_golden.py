#!/usr/bin/env python3
"""Signed peer advertisements, encoded apart from the node.

Usage: advertisement_golden.py                 print the cases
       advertisement_golden.py --check FILE    compare FILE with a fresh computation
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def peer_id(pub: bytes) -> str:
    proto = b"\x08\x01\x12\x20" + pub  # PublicKey{Type: Ed25519, Data: pub}
    return b58(b"\x00" + bytes([len(proto)]) + proto)  # identity multihash


def text(s: str) -> str:
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ch in "<>&" or ord(ch) < 0x20:
            out += "\\u%04x" % ord(ch)
        else:
            out += ch
    return out + '"'


def encode(ad: dict) -> str:
    parts = [
        '"version":%d' % ad["version"],
        '"network":' + text(ad["network"]),
        '"genesis_hash":' + text(ad["genesis_hash"]),
        '"peer_id":' + text(ad["peer_id"]),
        '"public_key":' + text(base64.b64encode(ad["public_key"]).decode()),
        '"sequence":%d' % ad["sequence"],
        '"issued_at":%d' % ad["issued_at"],
        '"expires_at":%d' % ad["expires_at"],
        '"storage":' + ("true" if ad["storage"] else "false"),
        '"addresses":'
        + ("null" if ad["addresses"] is None else "[" + ",".join(text(a) for a in ad["addresses"]) + "]"),
    ]
    if ad.get("signature"):
        parts.append('"signature":' + text(base64.b64encode(ad["signature"]).decode()))
    return "{" + ",".join(parts) + "}"


GENESIS = hashlib.sha256(b"EKV/isolated-test/v0.2/devnet-v2").hexdigest()
RELAY_SEED = bytes([0x52]) * 32


def key(seed: bytes):
    k = Ed25519PrivateKey.from_private_bytes(seed)
    pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return k, pub


CASES = [
    # name, seed byte, sequence (nanoseconds, beyond a double), storage, address templates
    ("one-direct", 0x01, 1766000000123456789, True, ["/ip4/127.0.0.1/tcp/4001"]),
    ("no-addresses", 0x02, 1766000001987654321, False, None),
    ("circuit-and-ip6", 0x03, 1766000002000000001, True,
     ["/ip6/2001:db8:7::1/tcp/4002", "/ip4/198.51.100.7/tcp/4003/p2p/{relay}/p2p-circuit"]),
]


def cases():
    relay = peer_id(key(RELAY_SEED)[1])
    out = []
    for name, seed_byte, seq, storage, templates in CASES:
        k, pub = key(bytes([seed_byte]) * 32)
        pid = peer_id(pub)
        addrs = None
        if templates is not None:
            addrs = sorted((t.format(relay=relay) + "/p2p/" + pid).encode() for t in templates)
            addrs = [a.decode() for a in addrs]
        ad = {
            "version": 2, "network": "devnet-v2", "genesis_hash": GENESIS, "peer_id": pid,
            "public_key": pub, "sequence": seq, "issued_at": seq // 10**9,
            "expires_at": seq // 10**9 + 600, "storage": storage, "addresses": addrs,
        }
        signing = b"EKV/peer-advertisement/v0.2\0" + encode(ad).encode()
        assert b'"signature"' not in signing
        ad["signature"] = k.sign(signing)
        lines = ["case " + name, "seed %02x" % seed_byte, "sequence %d" % seq]
        lines += ["address " + a for a in (addrs or [])]
        lines += ["signing " + signing.hex(), "json " + encode(ad)]
        out.append("\n".join(lines))
    return "\n\n".join(out) + "\n"


def main(argv):
    fresh = cases()
    if len(argv) == 2 and argv[0] == "--check":
        pinned = open(argv[1], encoding="utf-8").read()
        if pinned != fresh:
            print("pinned advertisements differ from a fresh computation")
            return 1
        return 0
    sys.stdout.write(fresh)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

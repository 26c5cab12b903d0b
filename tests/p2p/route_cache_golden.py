#!/usr/bin/env python3
"""A route cache file of signed circuit-only advertisements, encoded apart from the node.

Usage: route_cache_golden.py                 print the file
       route_cache_golden.py --check FILE    compare FILE with a fresh computation
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import advertisement_golden as ag  # noqa: E402

# seed byte, sequence; the file lists the newest first
RECORDS = [(0x11, 1766000100000000002), (0x12, 1766000050000000001)]
CIRCUIT = "/ip4/198.51.100.7/tcp/4003/p2p/{relay}/p2p-circuit"


def record(seed_byte, seq):
    relay = ag.peer_id(ag.key(ag.RELAY_SEED)[1])
    k, pub = ag.key(bytes([seed_byte]) * 32)
    pid = ag.peer_id(pub)
    ad = {
        "version": 2, "network": "devnet-v2", "genesis_hash": ag.GENESIS, "peer_id": pid,
        "public_key": pub, "sequence": seq, "issued_at": seq // 10**9,
        "expires_at": seq // 10**9 + 600, "storage": True,
        "addresses": [CIRCUIT.format(relay=relay) + "/p2p/" + pid],
    }
    ad["signature"] = k.sign(b"EKV/peer-advertisement/v0.2\0" + ag.encode(ad).encode())
    return ag.encode(ad)


def main(argv):
    fresh = "[" + ",".join(record(s, q) for s, q in RECORDS) + "]"
    if len(argv) == 2 and argv[0] == "--check":
        if open(argv[1], encoding="utf-8").read() != fresh:
            print("pinned route cache differs from a fresh computation")
            return 1
        return 0
    sys.stdout.write(fresh)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

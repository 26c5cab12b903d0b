#!/usr/bin/env python3
"""A network invitation as a private-test desktop saves it, written apart from the C++ code.

A hosted lab network over a Tor relay: the input given to a join ("join.json",
compact, keys in another order) and the "invitation.json" the join must save
("invitation.json": two-space indentation, keys in the profile's order).
Peer IDs, onion hosts and the genesis ID come from the node.json script and
tests/genesis. With --check DIR compares, with --write DIR writes.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "genesis"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "config", "golden"))
import genesis_golden  # noqa: E402
import node_json  # noqa: E402

CHAIN = "ekv-lab-" + "0123456789abcdef" * 2
TIME = 1700000000
VALIDATOR = node_json.key(7)
RELAY = "/ip4/127.0.0.1/tcp/31082/p2p/" + node_json.peer(21)


def invitation():
    led = node_json.ledger(CHAIN, TIME, validator=VALIDATOR)
    gid = genesis_golden.genesis_id({"chain": CHAIN, "time": TIME, "validator": VALIDATOR})
    net = node_json.network(led, gid, transport="tor-relay", authority=node_json.peer(7),
                            bootstrap=[RELAY], relays=[RELAY])
    # The onion host sits right after the transport.
    out = {}
    for k, v in net.items():
        out[k] = v
        if k == "transport":
            out["onion_host"] = node_json.onion(21)
    return out


def files():
    inv = invitation()
    shuffled = dict(reversed(list(inv.items())))
    return [("join.json", json.dumps(shuffled, separators=(",", ":"))),
            ("invitation.json", node_json.encode(inv))]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--write"):
        for name, text in files():
            print("== %s\n%s" % (name, text))
        return 0
    bad = []
    for name, text in files():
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


if __name__ == "__main__":
    sys.exit(main())

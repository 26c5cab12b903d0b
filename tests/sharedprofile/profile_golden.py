#!/usr/bin/env python3
"""Shared network profiles that the LAN and routed builders must write, from
fixed node configuration documents.

Written apart from the C++ code on purpose: json and base64 only. Each output
line is one JSON object with the builder's inputs and the exact profile text
("want"). With --check FILE compares the lines with FILE.
"""
import base64
import json
import sys

AUTHORITY = "12D3KooWAuthorityPeer1111111111111111111111111111"
RELAY_A = "12D3KooWRezayPeerA11111111111111111111111111111111"
RELAY_B = "12D3KooWRezayPeerB11111111111111111111111111111111"
ONION_A = "a" * 56 + ".onion"
ONION_B = "b" * 56 + ".onion"
KEY = bytes(range(32))


def header():
    # Keys in the order the profile is written; the node document may hold
    # them in any order and carries keys of its own beside "network".
    return {
        "genesis_id": "0123456789abcdef" * 4,
        "version": 6,
        "ledger": {
            "economy_version": 2,
            "chain_id": "ekv-lab-golden",
            "genesis_time": 1700000000,
            "validator_public_key": base64.b64encode(KEY).decode(),
        },
        "authority_peer_id": AUTHORITY,
    }


def document(network):
    # Reversed key order and a foreign top-level key: both must not matter.
    return json.dumps({"wallet": {"x": 1}, "network": dict(reversed(list(network.items())))},
                      separators=(",", ":"))


def profile(fields):
    """The profile in the builder's key order, indented by two spaces."""
    order = ["onion_seeds", "transport", "onion_host", "extra_onions", "genesis_id", "version",
             "ledger", "authority_peer_id", "bootstrap", "relays"]
    out = {k: fields[k] for k in order if k in fields}
    if "bootstrap" not in out:
        raise ValueError("bootstrap is always written")
    return json.dumps(out, indent=2, separators=(",", ": "))


def cases():
    h = header()
    lan_in = dict(h, transport="internet", onion_host=ONION_A,
                  bootstrap=["/ip4/8.8.8.8/tcp/4001/p2p/" + AUTHORITY])
    lan_ips = ["192.168.1.7", "10.0.0.2", "192.168.1.7"]
    boot = ["/ip4/10.0.0.2/tcp/47000/p2p/" + AUTHORITY,
            "/ip4/192.168.1.7/tcp/47000/p2p/" + AUTHORITY]
    yield {"name": "lan", "document": document(lan_in), "lan": lan_ips,
           "want": profile(dict(h, bootstrap=boot))}

    public = ["/ip4/8.8.4.4/tcp/4001/p2p/" + RELAY_A,
              "/ip6/2606:4700::1111/tcp/443/p2p/" + RELAY_B]
    relays = ["/ip4/8.8.4.4/tcp/4001/p2p/" + RELAY_A]
    yield {"name": "internet", "document": document(dict(h, bootstrap=None)),
           "bootstrap": public, "relays": relays,
           "want": profile(dict(h, transport="internet", bootstrap=public, relays=relays))}

    bridges = ["/ip4/127.0.0.1/tcp/31082/p2p/" + RELAY_A,
               "/ip4/127.0.0.1/tcp/31083/p2p/" + RELAY_B]
    yield {"name": "tor-relay", "document": document(dict(h, extra_onions=[ONION_B])),
           "bootstrap": bridges, "relays": bridges, "onion_host": ONION_A,
           "want": profile(dict(h, transport="tor-relay", onion_host=ONION_A,
                                extra_onions=[ONION_B], bootstrap=bridges, relays=bridges))}


def main():
    lines = []
    for c in cases():
        full = {"name": c["name"], "document": c["document"], "lan": c.get("lan", []),
                "bootstrap": c.get("bootstrap", []), "relays": c.get("relays", []),
                "onion_host": c.get("onion_host", ""), "want": c["want"]}
        lines.append(json.dumps(full, separators=(",", ":")))
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            kept = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        if kept != lines:
            print("golden file differs from the script's output", file=sys.stderr)
            return 1
        return 0
    print("# Output of profile_golden.py; the sharedprofile tests read it.")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

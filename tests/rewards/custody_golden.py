#!/usr/bin/env python3
"""Revocation messages and engine-state records that name who holds copies
(spread seats, committee revocations), from their byte layout alone.

Written apart from the C++ code on purpose; the lease JSON comes from
lease_golden.py beside it. Prints "revocation <name> <hex>" and
"state <name> <json>" lines; with --check FILE compares them with FILE.
"""
import base64
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lease_golden as lg  # noqa: E402

REVOKE_TAG = b"EKV/storage/revoke/v1"

REVOCATIONS = [
    ("plain", "0f" * 32, "ab" * 32),
    ("mixed", "0123456789abcdef" * 4, "fedcba9876543210" * 4),
]


def revocation_message(genesis_id, lease_id):
    return REVOKE_TAG + b"\x00" + genesis_id.encode() + b"\x00" + lease_id.encode()


def b64(b):
    return '"' + base64.b64encode(b).decode() + '"'


def bare(hash_, peer):
    return lg.assignment({"hash": hash_, "root": "", "size": 0, "peer_id": peer, "address": ""})


def retired(r):
    parts = []
    if r.get("spread"):
        parts.append('"spread":true')
    if r.get("standby"):
        parts.append('"standby":%s' % lg.text(r["standby"]))
    if r.get("revocation"):
        key, sig = r["revocation"]
        parts.append('"committee_revocation":{"key":%s,"signature":%s}' % (b64(key), b64(sig)))
    parts.append('"owner":%s' % lg.text(r["owner"]))
    if r.get("locations"):
        parts.append('"locations":[%s]' % ",".join(bare(h, p) for h, p in r["locations"]))
    if r.get("revoked"):
        parts.append('"revoked":true')
    return "{" + ",".join(parts) + "}"


def entry(e):
    parts = []
    if e.get("seats"):
        parts.append('"spread_seats":[%s]' % ",".join(
            '{"bucket":%d,"host":%s,"address":%s}' % (b, lg.text(h), lg.text(a))
            for b, h, a in e["seats"]))
    parts.append('"lease":%s' % lg.lease(e["lease"]))
    if e.get("history"):
        parts.append('"repair_history":[%s]' % ",".join(bare(h, p) for h, p in e["history"]))
    return "{" + ",".join(parts) + "}"


def state(s):
    parts = []
    if s.get("retired"):
        parts.append('"retired_storage":{%s}' % ",".join(
            "%s:%s" % (lg.text(k), retired(v)) for k, v in sorted(s["retired"].items())))
    parts.append('"version":6')
    leases = s.get("leases")
    parts.append('"leases":%s' % ("null" if not leases else
                                  "[" + ",".join(entry(e) for e in leases) + "]"))
    parts.append('"pending":null')
    return "{" + ",".join(parts) + "}"


OWNER = "ekv1" + "c" * 40
SEAT_WALLET = "ekv1" + "d" * 40

STATES = {
    "custody": {
        "retired": {
            "ab" * 32: {
                "spread": True, "standby": lg.PEER, "owner": OWNER, "revoked": True,
                "revocation": (bytes(range(32)), bytes(range(64))),
                "locations": [("11" * 32, lg.PEER), ("33" * 32, lg.ODD)],
            },
            "cd" * 32: {"owner": lg.ODD},
        },
        "leases": [{
            "seats": [(2, lg.PEER, SEAT_WALLET), (9, lg.ODD, lg.ODD)],
            "lease": lg.LEASES["full"],
            "history": [("11" * 32, lg.PEER)],
        }],
    },
    "empty": {},
}


def lines():
    out = []
    for name, genesis_id, lease_id in REVOCATIONS:
        out.append("revocation %s %s" % (name, revocation_message(genesis_id, lease_id).hex()))
    for name, s in STATES.items():
        out.append("state %s %s" % (name, state(s)))
    return out


def main():
    got = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="utf-8") as f:
            want = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        if got != want:
            print("golden file differs from the script", file=sys.stderr)
            return 1
        return 0
    sys.stdout.write("\n".join(got) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

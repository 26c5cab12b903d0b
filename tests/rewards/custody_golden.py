#!/usr/bin/env python3
"""Revocation messages and engine-state records that name who holds copies
(spread seats, committee revocations), from their byte layout alone.

Written apart from the C++ code on purpose; the lease JSON comes from
lease_golden.py beside it. Prints "revocation <name> <hex>" and
"state <name> <json>" lines; with --check FILE compares them with FILE.
"""
import base64
import hashlib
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


LEASE_TAG = b"EKV/custody/lease/v1"
HANDOFF_TAG = b"EKV/custody/handoff/v1"
GENESIS = "0f" * 32
LEASE_ID = "ab" * 32

INITIAL = {
    "revision": 0, "id": LEASE_ID, "chain_id": "ekv-lab-golden", "genesis_id": GENESIS,
    "owner": bytes(range(1, 33)), "logical_bytes": 84, "start_slot": 7, "end_slot": 727,
    "assignments": [{"hash": "11" * 32, "root": "22" * 32, "size": 100, "peer_id": lg.PEER,
                     "address": "ekv1" + "a" * 40}],
}
CURRENT = dict(INITIAL, revision=1, assignments=[
    {"hash": "11" * 32, "root": "22" * 32, "size": 100, "peer_id": lg.ODD,
     "address": "ekv1" + "b" * 40}])


def evidence(e):
    parts = []
    if e.get("seats"):
        parts.append('"spread_seats":[%s]' % ",".join(
            '{"bucket":%d,"host":%s,"address":%s}' % (b, lg.text(h), lg.text(a))
            for b, h, a in e["seats"]))
    if e.get("retired"):
        parts.append('"retired":%s' % retired(e["retired"]))
    for key in ("initial", "current"):
        if e.get(key):
            parts.append('"%s":%s' % (key, lg.lease(e[key], bytes(range(64)))))
    if e.get("history"):
        parts.append('"history":[%s]' % ",".join(bare(h, p) for h, p in e["history"]))
    return "{" + ",".join(parts) + "}"


def lease_input(lease_id, e):
    return LEASE_TAG + b"\x00" + lease_id.encode() + b"\x00" + evidence(e).encode() + b"\n"


def head(h):
    parts = []
    if h.get("digest"):
        parts.append('"digest":%s' % lg.text(h["digest"]))
    if h.get("retired"):
        parts.append('"retired":true')
    parts.append('"id":%s' % lg.text(h["id"]))
    if h.get("revision"):
        parts.append('"revision":%d' % h["revision"])
    if h.get("revoked"):
        parts.append('"revoked":true')
    return "{" + ",".join(parts) + "}"


def handoff(genesis_id, heads):
    listed = "null" if not heads else "[" + ",".join(head(h) for h in heads) + "]"
    data = HANDOFF_TAG + b"\x00" + genesis_id.encode() + b"\x00" + listed.encode() + b"\n"
    return hashlib.sha256(data).hexdigest()


EVIDENCES = {
    "initial": {"initial": INITIAL},
    "revised": {
        "seats": [(1, lg.PEER, SEAT_WALLET), (3, lg.ODD, OWNER)],
        "initial": INITIAL, "current": CURRENT,
        "history": [("11" * 32, lg.PEER), ("11" * 32, lg.ODD)],
    },
    "retired": {"retired": STATES["custody"]["retired"]["ab" * 32]},
}


def custody_lines():
    out = ["leaseinput initial %s" % lease_input(LEASE_ID, EVIDENCES["initial"]).hex()]
    digests = {}
    for name, e in EVIDENCES.items():
        digests[name] = hashlib.sha256(lease_input(LEASE_ID, e)).hexdigest()
        out.append("lease %s %s" % (name, digests[name]))
    out.append("handoff empty %s" % handoff(GENESIS, []))
    out.append("handoff two %s" % handoff(GENESIS, [
        {"digest": digests["revised"], "id": LEASE_ID, "revision": 1},
        {"digest": digests["retired"], "retired": True, "id": "cd" * 32, "revoked": True},
    ]))
    return out


def lines():
    out = []
    for name, genesis_id, lease_id in REVOCATIONS:
        out.append("revocation %s %s" % (name, revocation_message(genesis_id, lease_id).hex()))
    for name, s in STATES.items():
        out.append("state %s %s" % (name, state(s)))
    return out + custody_lines()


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

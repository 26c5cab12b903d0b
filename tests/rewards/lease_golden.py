#!/usr/bin/env python3
"""Signing bytes and initial commitments of fixed leases, and the signed bytes
of upload reservations, from the records' byte layout alone.

Written apart from the C++ code on purpose: hashlib and base64 only, and a JSON
writer of its own. Prints "signing <name> <hex>", "commitment <name> <hex>",
"json <name> <text>" and "reservation <name> <hex>" lines; with --check FILE
compares them with FILE.
"""
import base64
import hashlib
import sys

TAG = b"EKV/v5/lease"
ALL_ONES = 2**64 - 1


def text(s):
    out = '"'
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out += '\\"'
        elif ch == "\\":
            out += "\\\\"
        elif ch == "\n":
            out += "\\n"
        elif ch == "\r":
            out += "\\r"
        elif ch == "\t":
            out += "\\t"
        elif ch in "<>&" or o in (0x2028, 0x2029):
            out += "\\u%04x" % o
        elif o < 0x20:
            out += "\\u%04x" % o
        else:
            out += ch
    return out + '"'


def blob(b):
    return "null" if not b else '"' + base64.b64encode(b).decode() + '"'


def texts(xs):
    return "null" if xs is None else "[" + ",".join(text(x) for x in xs) + "]"


def assignment(a):
    return ('{"hash":%s,"root":%s,"size":%d,"peer_id":%s,"address":%s,"addresses":%s}'
            % (text(a["hash"]), text(a["root"]), a["size"], text(a["peer_id"]),
               text(a["address"]), texts(a.get("addresses"))))


def lease(l, signature=b""):
    parts = []
    if l.get("recovery_hosts"):
        parts.append('"recovery_hosts":%d' % l["recovery_hosts"])
    parts.append('"version":6')
    parts.append('"revision":%d' % l["revision"])
    parts.append('"id":%s' % text(l["id"]))
    parts.append('"chain_id":%s' % text(l["chain_id"]))
    parts.append('"genesis_id":%s' % text(l["genesis_id"]))
    parts.append('"owner_public_key":%s' % blob(l["owner"]))
    parts.append('"logical_bytes":%d' % l["logical_bytes"])
    parts.append('"start_slot":%d' % l["start_slot"])
    parts.append('"end_slot":%d' % l["end_slot"])
    if l.get("until_deleted"):
        parts.append('"until_deleted":true')
    if l.get("auto_repair"):
        parts.append('"auto_repair":true')
    if l.get("spread_route"):
        parts.append('"spread_route":%s' % text(l["spread_route"]))
    if l.get("standby_peers"):
        parts.append('"standby_peers":%s' % texts(l["standby_peers"]))
    asg = l["assignments"]
    parts.append('"assignments":%s' % ("null" if not asg else
                                       "[" + ",".join(assignment(a) for a in asg) + "]"))
    parts.append('"signature":%s' % blob(signature))
    return "{" + ",".join(parts) + "}"


PEER = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"
ODD = 'a<b>&c"d\\e\nf\u2028g\u2029h'

LEASES = {
    "full": {
        "recovery_hosts": 3, "revision": ALL_ONES, "id": "ab" * 32,
        "chain_id": "ekv-lab-golden", "genesis_id": "0f" * 32, "owner": bytes(range(1, 33)),
        "logical_bytes": 3_000_000_000, "start_slot": 0, "end_slot": ALL_ONES,
        "until_deleted": True, "auto_repair": True, "spread_route": "relay",
        "standby_peers": [PEER],
        "assignments": [
            {"hash": "11" * 32, "root": "22" * 32, "size": 4194304, "peer_id": PEER,
             "address": "ekv1" + "a" * 40, "addresses": []},
            {"hash": "33" * 32, "root": "44" * 32, "size": 1, "peer_id": PEER,
             "address": "ekv1" + "b" * 40},
            {"hash": "55" * 32, "root": "66" * 32, "size": 17, "peer_id": ODD,
             "address": ODD, "addresses": ["/ip4/127.0.0.1/tcp/4001", ODD, ""]},
        ],
    },
    "plain": {
        "revision": 0, "id": "", "chain_id": "ekv-dev-golden", "genesis_id": "",
        "owner": b"", "logical_bytes": 0, "start_slot": 7, "end_slot": 727,
        "assignments": [],
    },
}


RESERVATION_TAG = b"EKV/staging/1"

# (name, lease ID, amount, expires); the amount at the supply cap and a
# negative expiry keep the number writer honest at both ends.
RESERVATIONS = [
    ("small", "ab" * 32, 1180, 1700001830),
    ("edges", "0123456789abcdef" * 4, 7500000000000000, -1),
]


def reservation_payload(lease_id, amount, expires):
    record = '{"amount":%d,"expires":%d,"signature":null}' % (amount, expires)
    return RESERVATION_TAG + b"\x00" + lease_id.encode() + b"\x00" + record.encode()


def lines():
    out = []
    for name, lease_id, amount, expires in RESERVATIONS:
        out.append("reservation %s %s" % (name, reservation_payload(lease_id, amount, expires).hex()))
    for name, l in LEASES.items():
        signing = TAG + b"\x00" + lease(l).encode()
        out.append("signing %s %s" % (name, signing.hex()))
        without_id = dict(l, id="")
        commit = hashlib.sha256(TAG + b"\x00" + lease(without_id).encode()).hexdigest()
        out.append("commitment %s %s" % (name, commit))
        out.append("json %s %s" % (name, lease(l, bytes(range(64)))))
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

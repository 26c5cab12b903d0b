#!/usr/bin/env python3
"""The bytes of a fixed "uptime.json", from the tracker's rules alone.

Apart from the C++ code on purpose: standard library only. A fixed list of
probes is folded into observations by the tracker's rules (an offline run
survives failed probes at most 5 minutes apart, an online probe clears the
first failure), and the result is written as compact JSON: version 1, peers
in ascending order of their IDs, times as RFC 3339 in UTC with up to nine
fractional digits and trailing zeros dropped, the zero time as year 1.
Peer IDs are the base58 identity multihashes of Ed25519 keys of 32 equal
bytes. "empty.json" is a tracker that saw no probe. With --check DIR
compares each DIR/<name> with what it writes; with --write DIR writes them.
"""
import datetime
import json
import os
import sys

T = 1766000000 * 10**9  # nanoseconds since the Unix epoch
S = 10**9
MIN = 60 * S
MAX_GAP = 5 * MIN
DAY = 86400 * S

# (key byte of the peer, online, nanoseconds since the Unix epoch), in order
PROBES = [
    (1, True, T + S // 2),
    (2, False, T),
    (2, False, T + 4 * MIN),
    (2, False, T + 8 * MIN + 123456789),
    (3, False, T),
    (3, False, T + 6 * MIN),
    (4, False, T + S // 10),
    (4, True, T + S),
    (5, False, -S // 2),
    (6, False, T + 100),
    (7, False, T + 10),
    (7, False, T),
]

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def peer_id(seed):
    key = bytes([seed]) * 32
    return base58(bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + key)


def rfc3339(ns):
    if ns is None:
        return "0001-01-01T00:00:00Z"
    days, rem = divmod(ns, DAY)
    date = datetime.date(1970, 1, 1) + datetime.timedelta(days=days)
    secs, frac = divmod(rem, S)
    text = "%04d-%02d-%02dT%02d:%02d:%02d" % (date.year, date.month, date.day, secs // 3600,
                                              secs // 60 % 60, secs % 60)
    if frac:
        text += "." + ("%09d" % frac).rstrip("0")
    return text + "Z"


def observations(probes):
    peers = {}
    for seed, online, at in probes:
        prev = peers.get(peer_id(seed))
        first = None if online else at
        if (not online and prev and not prev["online"] and prev["first"] is not None
                and prev["last"] <= at <= prev["last"] + MAX_GAP):
            first = prev["first"]
        peers[peer_id(seed)] = {"first": first, "last": at, "online": online}
    return peers


def uptime_json(probes):
    observed = observations(probes)
    peers = {}
    for pid in sorted(observed):
        o = observed[pid]
        peers[pid] = {"first_failure": rfc3339(o["first"]),
                      "last_observation": rfc3339(o["last"]), "online": o["online"]}
    return json.dumps({"version": 1, "peers": peers}, separators=(",", ":")).encode()


FILES = {"uptime.json": PROBES, "empty.json": []}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--write"):
        sys.exit("usage: uptime_json.py --check|--write DIR")
    bad = 0
    for name, probes in FILES.items():
        path = os.path.join(sys.argv[2], name)
        data = uptime_json(probes)
        if sys.argv[1] == "--write":
            with open(path, "wb") as f:
                f.write(data)
            continue
        with open(path, "rb") as f:
            if f.read() != data:
                print("differs:", path)
                bad = 1
    sys.exit(bad)


if __name__ == "__main__":
    main()

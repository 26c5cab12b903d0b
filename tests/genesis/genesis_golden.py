#!/usr/bin/env python3
"""Genesis IDs of fixed profiles, computed from the byte layout alone.

Written apart from the C++ code on purpose: only hashlib and base64, no shared
tables. Prints "name id" lines; with --check FILE compares them with FILE.
"""
import base64
import hashlib
import sys

PAIR = "ekv-lab-public-v2-community-pair-v1-"
OPEN = "ekv-lab-public-v2-community-open-"
OPEN_S1 = "ekv-lab-public-v2-community-open-s1-"
ALL_ONES = 2**64 - 1


def address(pub):
    body = bytes([2]) + hashlib.sha256(b"EKV/v2/address\x00" + pub).digest()[:20]
    check = hashlib.sha256(b"EKV/v2/address-checksum\x00" + body).digest()[:4]
    return "ekv1" + base64.b32encode(body + check).decode().lower()


class W:
    def __init__(self):
        self.b = bytearray()

    def blob(self, x):
        if isinstance(x, str):
            x = x.encode()
        self.b += len(x).to_bytes(8, "big") + x

    def u64(self, *ns):
        for n in ns:
            self.b += (n % 2**64).to_bytes(8, "big")


def is_lab(c):
    return c.startswith("ekv-lab-")


def is_cycle(c):
    return c.startswith("ekv-lab-cycle-")


def bonus(c):
    return c.startswith("ekv-lab-public-v2-")


def public(c):
    return c.startswith("ekv-lab-public-v2-") or c.startswith("ekv-lab-public-v1-")


def launch_operator(p):
    c, e, a = p["chain"], p.get("economy", 0), p.get("addresses", [])
    if e != 3:
        return ""
    rest = c[len(PAIR):]
    if len(a) == 2 and c.startswith(PAIR) and len(rest) == 27 and rest[0] in "fs" \
            and rest[1] in "01" and rest[2] == "-" and all(ch in "0123456789abcdef" for ch in rest[3:]):
        return a[int(rest[1])]
    rest = c[len(OPEN_S1):]
    if len(a) == 3 and c.startswith(OPEN_S1) and len(rest) == 26 and rest[0] in "012" \
            and rest[1] == "-" and all(ch in "0123456789abcdefABCDEF" for ch in rest[2:]):
        return a[int(rest[0])]
    return ""


def genesis_id(p):
    c = p["chain"]
    e = p.get("economy", 0)
    t = p["time"]
    addrs = p.get("addresses", [])
    keys = p.get("keys", [])
    slot = 10 if e == 1 or is_lab(c) else 3600
    lease = 259200 if is_lab(c) and not is_cycle(c) else 720
    if e == 1 or public(c):
        terminal = 473040000
    elif is_cycle(c):
        terminal = 180
    else:
        terminal = 1314000
    grant = 1000000000 if is_lab(c) and e != 1 and not bonus(c) else 100000000

    w = W()
    w.blob("EKV/v6/genesis/devnet")
    w.blob(c)
    w.u64(t)
    w.blob(p.get("validator", b""))
    if p.get("starter"):
        w.blob("public-test/one-host-until-second-grant/v1")
        w.blob(p["starter"])
    if addrs:
        op = launch_operator(p)
        if c.startswith(PAIR):
            w.blob("EKV/community/pair/strict-majority/v1")
            w.u64(2, 1024, 60, 360, 60, 10000000000, 1000000000000, 30, 100, 86400)
            if op:
                w.blob("EKV/community-pair-v1/drand-disk-rfc3161/initial-and-quiet-hours/v1")
                w.blob(op)
        elif c.startswith(OPEN):
            w.blob("EKV/community-open/approval-quorum/rotation-and-penalty/v1")
            w.u64(1048576, 60, 360, 60, 4)
            if op:
                w.blob("EKV/community-open/s1/drand-disk-rfc3161/closed-hours/v1")
                w.blob(op)
        else:
            w.blob("crash-committee-address-ballots/v2")
        w.u64(len(addrs))
        for a in addrs:
            w.blob(a)
    if keys:
        w.blob("crash-committee-key-ballots/v2")
        w.u64(len(keys))
        for k in keys:
            w.blob(k)
    w.u64(7500000000000000, 0, 10000000000000, 100000000, 7490000000000000)
    w.blob("EKV")
    w.u64(6, 87600, 1314000, 3650, 10, 100000000)
    if e in (2, 3):
        w.blob("storage/30-days-or-until-deleted/v2")
        if e == 3:
            w.blob("rewards/confirmed-slot-shares/utc-hour-close/v1")
            w.u64(360)
        w.u64(50000000, 10)
    elif e == 1:
        w.blob("storage-until-deleted/hourly-proof-issuance/v1")
        w.u64(500000000, slot, 360)
    else:
        w.blob("storage-price/30-days;parcel-burn;host-weighted-governance/v1")
        w.u64(50000000)
    w.u64(1000000000000)
    if e != 1 and is_lab(c) and not public(c):
        w.u64(12, 6, 3, 4, 2, 5000, 2, 25)
    else:
        b = 3600 // slot
        w.u64(87600 * b, 43800 * b, 720 * b, 720 * b, 24, 5000, 100 if c.startswith(PAIR) else 2, 25)
    w.u64(2000, 10000, 100, 67000000, 3000000000, 10, 4, 50000000)
    w.blob("funded-lease-admission/v1")
    w.u64(ALL_ONES if e == 1 else lease)
    if is_lab(c):
        w.blob("public-test/wallet-activation/v1" if e == 1 or bonus(c) else "isolated-fast-lab/faucet/v2")
        w.u64(terminal, slot, grant, 10000000000000)
    return hashlib.sha256(bytes(w.b)).hexdigest()


def key(n):
    return bytes([n]) * 32


ADDRS = sorted(address(key(n)) for n in (1, 2, 3))
PAIR_ADDRS = sorted(address(key(n)) for n in (1, 2))

PROFILES = [
    ("devnet", {"chain": "ekv-dev-golden", "time": 1699999200,
                "validator": bytes(range(1, 33))}),
    ("lab-keys", {"chain": "ekv-lab-golden", "time": 1700000000, "economy": 2,
                  "keys": [key(1), key(2), key(3)]}),
    ("cycle-one-time", {"chain": "ekv-lab-cycle-golden", "time": 1700000010, "economy": 1,
                        "validator": key(9)}),
    ("public-v1", {"chain": "ekv-lab-public-v1-golden", "time": 1700000020,
                   "addresses": ADDRS}),
    ("public-v2-starter", {"chain": "ekv-lab-public-v2-golden", "time": 1700000030, "economy": 2,
                           "addresses": ADDRS, "starter": ADDRS[1]}),
    ("pair-launch", {"chain": PAIR + "s1-0123456789abcdef01234567", "time": 1699999200,
                     "economy": 3, "addresses": PAIR_ADDRS}),
    ("pair-plain", {"chain": PAIR + "golden", "time": 1699999200, "economy": 3,
                    "addresses": PAIR_ADDRS}),
    ("open-launch", {"chain": OPEN_S1 + "2-0123456789abcdef01234567", "time": 1699999200,
                     "economy": 3, "addresses": ADDRS}),
]


def main():
    lines = ["%s %s" % (name, genesis_id(p)) for name, p in PROFILES]
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        if want != lines:
            print("golden values differ:\n" + "\n".join(lines))
            return 1
        return 0
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Merkle roots and proof JSON of fixed shards, from the byte layout alone.

Written apart from the C++ code on purpose: hashlib and base64 only. Prints
"root <bytes> <hex>" and "proof <bytes> <index> <sha256 of the JSON>" lines
(and "json <bytes> <index> <JSON>" for short proofs); with --check FILE it
compares them with FILE.
"""
import base64
import hashlib
import sys

LEAF = 4096
SIZES = [1, 4096, 4097, 10000, 20481, 4 * 1024 * 1024]
PROOFS = [(1, 0), (4097, 0), (4097, 1), (10000, 2), (10000, 1), (20481, 5), (20481, 4),
          (4 * 1024 * 1024, 0), (4 * 1024 * 1024, 1023), (4 * 1024 * 1024, 517)]
SHORT = [(1, 0), (4097, 1)]


def shard(n):
    return bytes((i * 31 + (i >> 12) + 17) % 251 for i in range(n))


def u32(v):
    return v.to_bytes(4, "big")


def tree(data):
    n = len(data)
    count = (n + LEAF - 1) // LEAF
    level = []
    for i in range(count):
        leaf = data[i * LEAF:(i + 1) * LEAF]
        level.append(hashlib.sha256(b"\x00" + u32(i) + u32(n) + u32(len(leaf)) + leaf).digest())
    levels = [level]
    while len(level) > 1:
        if len(level) % 2:
            level = level + [level[-1]]
        level = [hashlib.sha256(b"\x01" + level[j] + level[j + 1]).digest()
                 for j in range(0, len(level), 2)]
        levels.append(level)
    root = hashlib.sha256(b"\x02" + u32(n) + u32(count) + level[0]).digest()
    return levels, root.hex()


def proof_json(data, levels, index):
    n = len(data)
    count = len(levels[0])
    sibs = []
    pos = index
    for level in levels[:-1]:
        partner = pos ^ 1
        sibs.append(level[partner if partner < len(level) else pos].hex())
        pos >>= 1
    leaf = base64.b64encode(data[index * LEAF:(index + 1) * LEAF]).decode()
    return ('{"index":%d,"leaf":"%s","siblings":[%s],"totalLeaves":%d,"totalBytes":%d}'
            % (index, leaf, ",".join('"%s"' % s for s in sibs), count, n))


def lines():
    out = []
    trees = {n: tree(shard(n)) for n in SIZES}
    for n in SIZES:
        out.append("root %d %s" % (n, trees[n][1]))
    for n, i in PROOFS:
        text = proof_json(shard(n), trees[n][0], i)
        out.append("proof %d %d %s" % (n, i, hashlib.sha256(text.encode()).hexdigest()))
        if (n, i) in SHORT:
            out.append("json %d %d %s" % (n, i, text))
    return out


def main():
    got = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        if got != want:
            for a, b in zip(got, want):
                if a != b:
                    print("script: " + a + "\npinned: " + b)
            print("golden file differs from the script", file=sys.stderr)
            return 1
        return 0
    print("\n".join(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())

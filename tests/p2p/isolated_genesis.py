#!/usr/bin/env python3
"""Genesis hash of an isolated test network, computed apart from the node.

Usage: isolated_genesis.py NAME...         print "NAME HASH" lines
       isolated_genesis.py --check FILE    compare FILE with a fresh computation
"""
import hashlib
import sys


def genesis(name: str) -> str:
    return hashlib.sha256(b"EKV/isolated-test/v0.2/" + name.encode()).hexdigest()


def main(argv):
    if len(argv) == 2 and argv[0] == "--check":
        ok = True
        for line in open(argv[1], encoding="utf-8"):
            if not line.strip() or line.startswith("#"):
                continue
            name, want = line.split()
            if genesis(name) != want:
                print(f"{name}: pinned {want}, computed {genesis(name)}")
                ok = False
        return 0 if ok else 1
    for name in argv:
        print(name, genesis(name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

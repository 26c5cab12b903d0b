#!/usr/bin/env python3
"""The saved file route "file-transport-v1", from its format alone.

Apart from the C++ code on purpose. With --check DIR compares each DIR/<name>
with what it writes; with --write DIR writes them.
"""
import os
import sys

GENESIS = "0123456789abcdef" * 4


def content(route, genesis=GENESIS):
    # One line, no line break; Tor carries no genesis.
    if route == "tor":
        return b"tor"
    return b"v2:" + route.encode("ascii") + b":" + genesis.encode("ascii")


# Today's routes, then the older markers a file may still hold.
FILES = [(route, content(route)) for route in ("tor", "auto", "relay", "auto-direct", "direct")]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, data in FILES:
            path = os.path.join(sys.argv[2], name)
            if sys.argv[1] == "--write":
                with open(path, "wb") as f:
                    f.write(data)
                continue
            with open(path, "rb") as f:
                if f.read() != data:
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, data in FILES:
        print("== %s\n%s" % (name, data.decode("ascii")))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The quote record the window receives, from its key table alone.

Apart from the C++ code on purpose: json only. With --check DIR compares each
DIR/<name>.json with what it writes; with --write DIR writes them.
"""
import json
import os
import sys

# In the record's order; nothing is left out when empty.
KEYS = ["untilDeleted", "token", "name", "size", "price", "balance"]


def quote(**values):
    assert set(values) == set(KEYS)
    return {key: values[key] for key in KEYS}


def amount(units):
    return "%d.%08d" % divmod(units, 100000000)


def encode(doc):
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


RECORDS = [
    ("quote", quote(untilDeleted=True, token="0123456789abcdef" * 2,
                    name='a "b" <c> & é.txt', size=3000000000, price=amount(123456789),
                    balance=amount(5 * 100000000))),
    ("empty", quote(untilDeleted=False, token="f" * 32, name="empty", size=0,
                    price=amount(1), balance=amount(0))),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, doc in RECORDS:
            path = os.path.join(sys.argv[2], name + ".json")
            if sys.argv[1] == "--write":
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(encode(doc))
                continue
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != encode(doc):
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, doc in RECORDS:
        print("== %s\n%s" % (name, encode(doc)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Sample-file values of fixed identities, keys and challenges, from the layout alone.

Written apart from the C++ code on purpose: only hashlib. Prints "case field value"
lines; with --check FILE compares them with FILE.
"""
import hashlib
import sys

PAGE, PAGES = 4096, 512


def seed(identity, key):
    return hashlib.sha256(b"EKV/launch-disk/v1/seed\x00" + identity + key).digest()


def page(s, i):
    return hashlib.shake_256(s + i.to_bytes(4, "big")).digest(PAGE)


def select(s, challenge):
    h = hashlib.sha256(b"EKV/launch-disk/v1/select\x00" + s + challenge).digest()
    return [k * 128 + (h[k] & 127) for k in range(4)]


def digest(s, challenge):
    h = hashlib.sha256(b"EKV/launch-disk/v1/response\x00" + s + challenge)
    for i in select(s, challenge):
        h.update(page(s, i))
    return h.hexdigest()


CASES = [
    ("journal", hashlib.sha256(b"journal").hexdigest().encode(), bytes(range(32)), bytes(range(48))),
    ("short", b"x", b"\xff" * 32, b"\x11" * 32),
    ("long", "\u00e9".encode() * 128, hashlib.sha256(b"k").digest(),
     bytes(i * 3 % 256 for i in range(128))),
]


def lines():
    out = []
    for name, identity, key, challenge in CASES:
        s = seed(identity, key)
        whole = b"".join(page(s, i) for i in range(PAGES))
        out.append(f"{name} file {hashlib.sha256(whole).hexdigest()}")
        out.append(f"{name} page0 {page(s, 0)[:16].hex()}")
        out.append(f"{name} page511 {page(s, 511)[-16:].hex()}")
        out.append(f"{name} select {' '.join(str(i) for i in select(s, challenge))}")
        out.append(f"{name} digest {digest(s, challenge)}")
    return out


def main():
    got = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        if got != want:
            sys.exit("golden values differ:\n" + "\n".join(got))
        return
    print("# Output of sample_golden.py; the launchdisk tests pin the same values.")
    print("\n".join(got))


if __name__ == "__main__":
    main()

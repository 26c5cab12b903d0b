#!/usr/bin/env python3
"""Batch admission receipts, written by hand from the record's field order.

Kept apart from the C++ encoder on purpose: the batch JSON is put together
here key by key. Prints "name value" lines; with --check FILE compares them
with FILE.
"""
import hashlib
import sys

TAG = b"EKV/preview/admission-batch/1"
OWNER = "ekv1" + "a" * 40
LEASE = "7" * 64
HOST = "12D3KooWGoldenHostAskingForAdmission"
OTHER_HOST = "12D3KooWAnotherHost"


def batch(owner, lease, items):
    parts = ['{"hash":"%s","size":%d}' % (h, n) for h, n in items]
    return '{"owner":"%s","lease":"%s","items":[%s]}' % (owner, lease, ",".join(parts))


def receipt(host, body):
    return hashlib.sha256(TAG + b"\0" + host.encode() + b"\0" + body.encode()).hexdigest()


def lines():
    two = batch(OWNER, LEASE, [("1" * 64, 1), ("2" * 64, 4194304)])
    four = batch(OWNER, LEASE, [("%x" % i * 64, 1000 + i) for i in (10, 11, 12, 13)])
    return [
        ("batch2_json", two),
        ("batch2_receipt", receipt(HOST, two)),
        ("batch2_other_host", receipt(OTHER_HOST, two)),
        ("batch4_receipt", receipt(HOST, four)),
    ]


def main():
    out = "".join("%s %s\n" % kv for kv in lines())
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            pinned = "".join(l for l in f if not l.startswith("#"))
        if pinned != out:
            sys.stderr.write("admission golden values changed\n")
            return 1
        return 0
    sys.stdout.write("# Written by admission_golden.py; re-checked by ctest.\n" + out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

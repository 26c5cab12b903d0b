#!/usr/bin/env python3
"""Plaintexts of the parcel outbox's files, from their field tables alone.

Apart from the C++ code on purpose: json and base64 only. "escrowed" and
"recall" are records of "<ID>.enc" and "<ID>.recall" (flags left out when
false, lists left out when empty, "delivered" always written, an absent byte
string null); "queue" is "<commitment>.queue", keyed by the field names.
With --check DIR compares each DIR/<name>.json with what it writes; with
--write DIR writes them.
"""
import base64
import json
import os
import sys

GENESIS = "0f" * 32
RECIPIENT = "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs"
HOST_A = "12D3KooWHostA"
HOST_B = "12D3KooWHostB"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def contact():
    # Contact fields in their order; no routes, so "addresses" is left out.
    return {
        "version": 1,
        "genesis": GENESIS,
        "peer_id": "12D3KooWRecipient",
        "public_key": b64(bytes(range(32))),
        "encryption_key": b64(bytes(range(32, 64))),
        "signature": b64(bytes(range(64, 128))),
    }


def payment():
    return {
        "version": 1,
        "chain_id": "ekv-dev-golden",
        "genesis_id": GENESIS,
        "kind": "private_delivery",
        "public_key": b64(bytes(range(128, 160))),
        "to": RECIPIENT,
        "amount": 10523,
        "nonce": 7,
        "contract_id": "33" * 32,
        "delivery_bytes": 52300,
        "signature": b64(bytes(range(160, 224))),
    }


RAW = b'{"header":{}}<&>'


def escrowed():
    return {"custodians": [HOST_A, HOST_B], "escrowed": True, "contact": contact(),
            "raw": None, "tx": payment(), "delivered": False}


def unsent():
    return {"contact": contact(), "raw": b64(RAW), "tx": payment(), "delivered": False,
            "unsent": True}


def recall():
    return {"custodians": [HOST_A, HOST_B], "contact": contact(), "raw": None, "tx": payment(),
            "delivered": True, "recall_pending": True, "recall_cleared": [HOST_B],
            "recall_acknowledged": True}


def queue():
    return {"Contact": contact(), "Raw": b64(RAW), "Gift": 7500000000000000}


def encode(doc):
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


RECORDS = [
    ("escrowed", encode(escrowed())),
    ("unsent", encode(unsent())),
    ("recall", encode(recall())),
    ("queue", encode(queue())),
]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--write"):
        print("usage: outbox.py --check|--write DIR", file=sys.stderr)
        return 2
    bad = []
    for name, text in RECORDS:
        path = os.path.join(sys.argv[2], name + ".json")
        if sys.argv[1] == "--write":
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            continue
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() != text:
                    bad.append(name)
        except OSError:
            bad.append(name)
    if bad:
        print("golden files differ: " + ", ".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

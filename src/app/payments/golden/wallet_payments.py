#!/usr/bin/env python3
"""The plaintext of "wallet-payments.enc", from its field table alone.

Apart from the C++ code on purpose: json and base64 only. With --check DIR
compares each DIR/<name>.json with what it writes; with --write DIR writes
them. "loose" is what an older or hand-edited file may hold: keys in another
case and keys the queue does not know, which the reader must take.
"""
import base64
import json
import os
import sys

GENESIS = "0f" * 32
# Valid addresses, taken as they are (the reader checks them).
OWNER = "ekv1aiasy4pgswagn62an33ko77jjj7tkozddulciqzg"
RECIPIENT = "ekv1ajlgbh6xskbkuysruk2kp5tl3uptvy3iqct3iwxs"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def transaction(kind, nonce, amount, to="", contract_id="", delivery_bytes=0):
    """A transaction in its own JSON form: empty optional fields left out."""
    doc = {
        "version": 1,
        "chain_id": "ekv-dev-golden",
        "genesis_id": GENESIS,
        "kind": kind,
        "public_key": b64(bytes(range(32))),
    }
    if to:
        doc["to"] = to
    doc["amount"] = amount
    doc["nonce"] = nonce
    if contract_id:
        doc["contract_id"] = contract_id
    if delivery_bytes:
        doc["delivery_bytes"] = delivery_bytes
    doc["signature"] = b64(bytes(range(64, 128)))
    return doc


def intent(ident, to, amount, signed=None):
    # Field names are the keys, in declared order; an unsigned intent says null.
    return {"ID": ident, "To": to, "Amount": amount, "Signed": signed}


def queue(transfers, prior=None, vote_end=0):
    return {"Genesis": GENESIS, "Owner": OWNER, "Transfers": transfers or None,
            "Prior": prior, "VoteEnd": vote_end}


def encode(doc):
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


FULL = queue(
    [intent("11" * 32, RECIPIENT, 400000000,
            transaction("transfer", 8, 400000000, to=RECIPIENT)),
     intent("22" * 32, RECIPIENT, 7500000000000000)],
    prior=transaction("private_delivery", 7, 10523, to=RECIPIENT, contract_id="33" * 32,
                      delivery_bytes=52300))

LOOSE = ('{"genesis":"%s","OWNER":"%s","extra":{"kept":false},'
         '"transfers":[{"id":"%s","to":"%s","amount":5,"note":"x"}],"voteend":0}'
         % (GENESIS, OWNER, "44" * 32, RECIPIENT))

RECORDS = [
    ("queue", encode(FULL)),
    ("empty", encode(queue([]))),
    ("loose", LOOSE),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, text in RECORDS:
            path = os.path.join(sys.argv[2], name + ".json")
            if sys.argv[1] == "--write":
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(text)
                continue
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != text:
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, text in RECORDS:
        print("== %s\n%s" % (name, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())

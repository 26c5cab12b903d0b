#!/usr/bin/env python3
"""Signing bytes, transaction IDs, block hashes and committee messages of
fixed transactions and blocks, computed from the byte layout alone.

Written apart from the C++ code on purpose: hashlib, hmac, base64, json and the
Ed25519 of the `cryptography` package; genesis IDs come from the genesis
script beside it. Prints "name value" lines; with --check FILE compares them
with FILE.
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "genesis"))
import genesis_golden as genesis  # noqa: E402

PAIR = "ekv-lab-public-v2-community-pair-v1-"
address = genesis.address

PHRASES = {
    "a": "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon about",
    "b": "legal winner thank year wave sausage worth useful legal winner thank yellow",
    "c": "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
    "d": "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
}


def hkdf32(ikm, info):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


class Wallet:
    def __init__(self, phrase):
        seed = hashlib.pbkdf2_hmac("sha512", phrase.encode(), b"mnemonic", 2048, 64)
        self.key = Ed25519PrivateKey.from_private_bytes(
            hkdf32(seed, b"EKV/v2/HKDF/wallet-signing/v2"))
        self.pub = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.addr = address(self.pub)

    def sign(self, msg):
        return self.key.sign(msg)


W = {k: Wallet(v) for k, v in PHRASES.items()}


class Enc:
    def __init__(self):
        self.b = bytearray()

    def blob(self, x):
        if isinstance(x, str):
            x = x.encode()
        self.b += len(x).to_bytes(8, "big") + x
        return self

    def u64(self, n):
        self.b += (n % 2**64).to_bytes(8, "big")
        return self

    def u8(self, n):
        self.b.append(n)
        return self

    def hosts(self, hs):
        self.u64(len(hs))
        for a, n in hs:
            self.blob(a).u64(n)
        return self


def tx_bytes(t):
    e = Enc().blob("EKV/v6/transaction").u8(6).blob(t["chain"]).blob(t["genesis"])
    e.blob(t["kind"]).blob(t["pub"]).blob(t.get("to", "")).u64(t.get("amount", 0))
    e.u64(t["nonce"]).blob(t.get("contract", "")).u64(t.get("delivery", 0))
    e.hosts(t.get("hosts", [])).u64(t.get("vote_price", 0)).u64(t.get("vote_window", 0))
    if t.get("term", 0):
        e.blob("storage-terms/v2").u8(t["term"]).u64(t.get("storage", 0))
    return bytes(e.b)


def signed(t, signer):
    t = dict(t, pub=signer.pub)
    t["sig"] = signer.sign(tx_bytes(t))
    return t


def tx_id(t):
    return hashlib.sha256(tx_bytes(t) + t["sig"]).hexdigest()


def b64(x):
    return base64.b64encode(x).decode()


def page_json(p):
    # Compact, keys in declared order, empty members left out.
    out = {}
    if p.get("operator"):
        out["operator"] = b64(p["operator"])
    if p.get("recipient"):
        out["recipient"] = p["recipient"]
    if p.get("bundles"):
        out["certificates"] = [[b64(c) for c in bundle] for bundle in p["bundles"]]
    if p.get("start"):
        out["start"] = b64(p["start"])
    if p.get("records"):
        out["hours"] = [{"hour": h, "end": b64(e)} for h, e in p["records"]]
    return json.dumps(out, separators=(",", ":"))


def hosts_json(hs):
    return [{"address": a, "bytes": n} for a, n in hs]


def tx_json(t):
    # Declared order; empty optional members left out; byte strings Base64.
    out = {"version": 6, "chain_id": t["chain"], "genesis_id": t["genesis"], "kind": t["kind"],
           "public_key": b64(t["pub"])}
    if t.get("to"):
        out["to"] = t["to"]
    out["amount"] = t.get("amount", 0)
    out["nonce"] = t["nonce"]
    for key, name in (("contract", "contract_id"), ("term", "storage_term"),
                      ("storage", "storage_bytes"), ("delivery", "delivery_bytes")):
        if t.get(key):
            out[name] = t[key]
    if t.get("hosts"):
        out["hosts"] = hosts_json(t["hosts"])
    for key, name in (("vote_price", "vote_price"), ("vote_window", "vote_window")):
        if t.get(key):
            out[name] = t[key]
    out["signature"] = b64(t["sig"])
    return out


def block_json(b):
    # An empty list that is not left out travels as null, as does an empty
    # signature.
    out = {"version": 6, "chain_id": b["chain"], "height": b["height"], "previous_hash": b["prev"],
           "slot": b["slot"], "reward_index": b.get("reward", 0),
           "transactions": [tx_json(t) for t in b.get("txs", [])] or None,
           "verified_hosts": hosts_json(b.get("verified", [])) or None}
    if b.get("occupied"):
        out["occupied_hosts"] = hosts_json(b["occupied"])
    if b.get("welcome"):
        out["welcome_address"] = b["welcome"]
    out["signature"] = b64(b["sig"]) if b.get("sig") else None
    return json.dumps(out, separators=(",", ":"))


def block_bytes(b):
    e = Enc().blob("EKV/v6/block/devnet").u8(6).blob(b["chain"]).u64(b["height"])
    e.blob(b["prev"]).u64(b["slot"]).u64(b.get("reward", 0))
    txs = b.get("txs", [])
    e.u64(len(txs))
    for t in txs:
        e.blob(tx_bytes(t)).blob(t["sig"])
    e.hosts(b.get("verified", []))
    if b["chain"].startswith(PAIR):
        e.blob("EKV/pair/v1/verified-occupancy").hosts(b.get("occupied", []))
    e.blob(b.get("welcome", ""))
    if "launch" in b:
        e.blob("launch/v1").blob(hashlib.sha256(page_json(b["launch"]).encode()).digest())
    if "recovery" in b:
        r = b["recovery"]
        d = Enc().blob("EKV/recovery/decision/v1").blob(r["custody"]).u64(len(r["members"]))
        for m in r["members"]:
            d.blob(m)
        e.blob("EKV/recovery/evidence/v1").blob(bytes(d.b)).u64(len(r["proofs"]))
        for pk, since, start, until, end in r["proofs"]:
            e.blob(pk).u64(since).blob(start).u64(until).blob(end)
    if "rotation" in b:
        r = b["rotation"]
        e.blob("rotation/v1").blob(r.get("remove", "")).u64(len(r["candidates"]))
        for pk, peer, custody, sig in r["candidates"]:
            e.blob(pk).blob(peer).blob(custody).blob(sig)
    if "penalty" in b:
        p = b["penalty"]
        d = Enc().blob("EKV/penalty/equivocation/v1").u64(p["height"])
        if p["member"] < 255:
            d.u8(p["member"])
        else:
            d.u8(255).u64(p["member"])
        d.blob(p["key"]).u64(p["ballot"]).blob(p["original"]).blob(p["hash"]).blob(p["other"])
        e.blob("penalty/v1").blob(hashlib.sha256(bytes(d.b)).hexdigest())
    return bytes(e.b)


def block_hash(b):
    return hashlib.sha256(block_bytes(b) + b.get("sig", b"")).hexdigest()


def commit_message(genesis_id, ballot, b):
    rotating = b["chain"].startswith(PAIR) or \
        b["chain"].startswith("ekv-lab-public-v2-community-open-")
    if rotating:
        e = Enc().blob("EKV/committee/open/commit/v1").blob(genesis_id).u64(b["height"])
        e.blob(b["prev"])
    else:
        e = Enc().blob("EKV/committee/v1/commit").blob(genesis_id)
    return bytes(e.blob(block_hash(b)).u64(ballot).b)


def base58(x):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(x, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = alphabet[r] + s
    return "1" * (len(x) - len(x.lstrip(b"\x00"))) + s


def sorted_hosts(*pairs):
    return sorted(pairs)


def main():
    a, b, c, d = W["a"], W["b"], W["c"], W["d"]
    devnet = {"chain": "ekv-dev-ledger", "time": 1699999200, "validator": a.pub}
    keys = {"chain": "ekv-lab-keys", "time": 1700000000, "economy": 2,
            "keys": sorted([a.pub, b.pub, c.pub])}
    pair = {"chain": PAIR + "ledger", "time": 1699999200, "economy": 3,
            "addresses": sorted([a.addr, b.addr])}
    gid = {n: genesis.genesis_id(p) for n, p in
           (("devnet", devnet), ("keys", keys), ("pair", pair))}
    out = [("genesis-devnet", gid["devnet"]), ("genesis-keys", gid["keys"]),
           ("genesis-pair", gid["pair"])]

    dev = {"chain": devnet["chain"], "genesis": gid["devnet"]}
    contract = "ab" * 32
    transfer = signed(dict(dev, kind="transfer", to=b.addr, amount=250_000_000, nonce=1), a)
    payment = signed(dict(dev, kind="storage_payment", amount=1_000_003, nonce=2,
                          contract=contract,
                          hosts=sorted_hosts((c.addr, 4_000_000_000), (d.addr, 1_000_000_000))),
                     a)
    delivery = signed(dict(dev, kind="private_delivery", to=c.addr, amount=5_000 + 10_002,
                           nonce=1, contract="cd" * 32, delivery=101), b)
    vote = signed(dict(dev, kind="storage_price_vote", nonce=3, vote_price=60_000_000,
                       vote_window=720), a)
    term = signed({"chain": keys["chain"], "genesis": gid["keys"], "kind": "storage_payment",
                   "amount": 77_777, "nonce": 1, "contract": contract,
                   "hosts": [(d.addr, 3)], "term": 1, "storage": 123_456}, c)
    for name, t in (("transfer", transfer), ("payment", payment), ("delivery", delivery),
                    ("vote", vote), ("term", term)):
        out += [(name + "-bytes", tx_bytes(t).hex()), (name + "-sig", t["sig"].hex()),
                (name + "-id", tx_id(t))]

    block = {"chain": devnet["chain"], "height": 1, "prev": gid["devnet"], "slot": 5,
             "reward": 0, "txs": [transfer, payment],
             "verified": sorted_hosts((b.addr, 7), (c.addr, 9))}
    block["sig"] = a.sign(block_bytes(block))
    out += [("devnet-block-sig", block["sig"].hex()), ("devnet-block-hash", block_hash(block))]

    gb = 1_000_000_000
    pblock = {"chain": pair["chain"], "height": 4, "prev": "12" * 32, "slot": 40, "reward": 3,
              "verified": sorted_hosts((a.addr, 10 * gb), (c.addr, 16_000 * gb)),
              "occupied": [(c.addr, 20 * gb)]}
    out += [("pair-block-hash", block_hash(pblock))]
    dev_json = block_json(block)
    out += [("devnet-block-json-sha256", hashlib.sha256(dev_json.encode()).hexdigest()),
            ("devnet-block-json-bytes", str(len(dev_json))), ("pair-block-json", block_json(pblock))]
    kblock = {"chain": keys["chain"], "height": 2, "prev": "34" * 32, "slot": 6, "reward": 1,
              "txs": [term]}
    out += [("keys-block-hash", block_hash(kblock)),
            ("commit-keys", commit_message(gid["keys"], 33, kblock).hex()),
            ("commit-pair", commit_message(gid["pair"], 1025, pblock).hex()),
            ("approval-pair", bytes(Enc().blob("EKV/committee/open/v1/evidence")
                                    .blob(gid["pair"]).blob(block_hash(pblock)).b).hex())]

    base = {"chain": PAIR + "s1-0123456789abcdef01234567", "height": 1, "prev": "56" * 32,
            "slot": 0}
    point = bytes(range(256)) * 2 + bytes(197)
    page = {"operator": a.pub, "recipient": b.addr,
            "bundles": [[bytes([7]) * 3000, bytes([8]) * 10]], "start": point,
            "records": [(3, point[::-1])]}
    peer = base58(bytes([0, 36, 8, 1, 18, 32]) + c.pub)
    specials = {
        "launch": dict(base, launch=page),
        "rotation": dict(base, rotation={"candidates": [(c.pub, peer, "0" * 64, bytes(64))]}),
        "rotation-remove": dict(base, rotation={"remove": d.addr,
                                                "candidates": [(c.pub, peer, "ef" * 32,
                                                                bytes([1]) * 64)]}),
        "penalty": dict(base, penalty={"height": 2, "member": 1, "key": b.pub.hex(),
                                       "ballot": 1025, "original": "aa" * 64,
                                       "hash": "bb" * 32, "other": "cc" * 64}),
        "penalty-wide": dict(base, penalty={"height": 2, "member": 300, "key": b.pub.hex(),
                                            "ballot": 1025, "original": "aa" * 64,
                                            "hash": "bb" * 32, "other": "cc" * 64}),
        "recovery": dict(base, recovery={"custody": "9f" * 32,
                                         "members": sorted([a.addr, b.addr]),
                                         "proofs": [(a.pub, 1700000000, bytes([2]) * 64,
                                                     1700090000, bytes([3]) * 64),
                                                    (b.pub, -5, bytes([4]) * 64, 0, b"")]}),
    }
    # Promise messages: without and with an accepted hash.
    def promise(member, height, parent, ballot, acc_ballot, acc_hash):
        e = Enc().blob("EKV/committee/v2/promise").blob(gid["pair"]).u64(member)
        e.u64(height).blob(parent).u64(ballot).u64(acc_ballot).blob(acc_hash)
        return bytes(e.b)
    plain = promise(1, 1, gid["pair"], 1025, 0, "")
    held = promise(1, 2, "ab" * 32, 2049, 1025, "cd" * 32)
    assert len(plain) == 216 and len(held) == 280
    out += [("promise-plain", plain.hex()), ("promise-held", held.hex())]
    # Equivocation evidence digests: one-byte and nine-byte member forms.
    def penalty_input(member):
        e = Enc().blob("EKV/penalty/equivocation/v1").u64(2)
        if member < 255:
            e.u8(member)
        else:
            e.u8(255).u64(member)
        e.blob(b.pub.hex()).u64(1025).blob("aa" * 64).blob("bb" * 32).blob("cc" * 64)
        return bytes(e.b)
    narrow, wide = penalty_input(254), penalty_input(255)
    assert len(narrow) == 468 and len(wide) == 476
    out += [("penalty-digest-254", hashlib.sha256(narrow).hexdigest()),
            ("penalty-digest-255", hashlib.sha256(wide).hexdigest())]
    out += [("page-json-sha256", hashlib.sha256(page_json(page).encode()).hexdigest())]
    out += [("block-" + n, block_hash(blk)) for n, blk in specials.items()]
    out += [("peer-id", peer)]

    # A pair launch chain's journal depends only on its genesis time and operator.
    launch_chain = PAIR + "s1-0123456789abcdef01234567"
    operator = sorted([a.addr, b.addr])[1]
    text = "EKV/initial-pair-operator/v1\0%d\0%s" % (pair["time"], operator)
    out += [("launch-journal-chain", launch_chain), ("launch-journal-operator", operator),
            ("launch-journal", hashlib.sha256(text.encode()).hexdigest())]

    # Ledger files: keys in declared order, the archive header left out when
    # absent, an empty block list written null.
    def compact(v):
        return json.dumps(v, separators=(",", ":"))

    dev_cfg = {"chain_id": devnet["chain"], "genesis_time": devnet["time"],
               "validator_public_key": b64(devnet["validator"])}
    pair_cfg = {"economy_version": 3, "chain_id": pair["chain"], "genesis_time": pair["time"],
                "committee_addresses": pair["addresses"]}
    out += [("ledger-file-devnet-empty", compact({"version": 6, "config": dev_cfg,
                                                  "blocks": None}))]
    empty_archive = {"prefix": {"height": 0, "sha256": ""}, "height": 0, "tip": gid["pair"]}
    out += [("ledger-file-pair-empty", compact({"archive": empty_archive, "version": 6,
                                                "config": pair_cfg, "blocks": None}))]
    segment = ('{"previous":{"height":0,"sha256":""},"blocks":[' + block_json(pblock) + "]}")
    seg_digest = hashlib.sha256(segment.encode()).hexdigest()
    archived = ('{"archive":' + compact({"prefix": {"height": 128, "sha256": seg_digest},
                                        "height": 129, "tip": block_hash(pblock)}) +
                ',"version":6,"config":' + compact(pair_cfg) + ',"blocks":[' +
                block_json(pblock) + "]}")
    out += [("ledger-segment-pair-sha256", seg_digest),
            ("ledger-file-pair-archived-sha256", hashlib.sha256(archived.encode()).hexdigest())]

    lines = ["%s %s" % kv for kv in out]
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

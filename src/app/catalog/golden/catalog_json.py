#!/usr/bin/env python3
"""The plaintext of a fixed "catalog.enc", written from the file's layout alone.

Apart from the C++ code on purpose: json and base64 only. Keys of a record
follow their declared order, keys of the "files" map ascend, byte strings are
padded standard Base64, an empty list, map or byte string is null, and texts
are escaped HTML-safe. With --check DIR compares DIR/catalog.json with what it
writes; with --write DIR writes it.
"""
import base64
import json
import os
import sys


def b64(data):
    return base64.b64encode(data).decode() if data else None


def text(value):
    out = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def obj(members):
    """An object of (key, value, omit_empty) in order."""
    out = {}
    for key, value, omit in members:
        if omit and value in (None, False, 0, "", [], {}):
            continue
        out[key] = value
    return out


def hex64(n):
    digits = "0123456789abcdef"
    return digits[(n // 16) % 16] + digits[n % 16] * 63


def assignment(piece, host, addresses):
    return obj([
        ("hash", hex64(piece), False),
        ("root", hex64(piece + 100), False),
        ("size", 116, False),
        ("peer_id", "peer-%d" % host, False),
        ("address", "ekv1host%d" % host, False),
        ("addresses", addresses, False),
    ])


def lease(full):
    return obj([
        ("recovery_hosts", 3 if full else 0, True),
        ("version", 6, False),
        ("revision", 18446744073709551615 if full else 0, False),
        ("id", hex64(7), False),
        ("chain_id", "ekv-dev-golden", False),
        ("genesis_id", hex64(8), False),
        ("owner_public_key", b64(bytes(range(1, 33))), False),
        ("logical_bytes", 100, False),
        ("start_slot", 1, False),
        ("end_slot", 721, False),
        ("until_deleted", full, True),
        ("auto_repair", full, True),
        ("spread_route", "relay" if full else "", True),
        ("standby_peers", ["peer-9"] if full else None, True),
        ("assignments", [assignment(1, 1, [] if full else None)], False),
        ("signature", b64(bytes([0xab]) * 64), False),
    ])


def transaction(nonce):
    return obj([
        ("version", 1, False),
        ("chain_id", "ekv-dev-golden", False),
        ("genesis_id", hex64(8), False),
        ("kind", "storage", False),
        ("public_key", b64(bytes([2]) * 32), False),
        ("to", "", True),
        ("amount", 125000000, False),
        ("nonce", nonce, False),
        ("contract_id", hex64(7), True),
        ("storage_term", 1, True),
        ("storage_bytes", 100, True),
        ("delivery_bytes", 0, True),
        ("hosts", None, True),
        ("vote_price", 0, True),
        ("vote_window", 0, True),
        ("signature", b64(bytes([3]) * 64), False),
    ])


def record(file_id, name, full):
    deletion = obj([
        ("revoked", False, False),
        ("unavailable", True, True),
        ("unattributed", 67108864, True),
        ("remaining", [obj([("peer", "peer-2", False), ("hash", hex64(2), False)])], True),
    ]) if full else None
    replicas = [obj([("peer_id", "peer-1", False),
                     ("addresses", ["/ip4/127.0.0.1/tcp/4001/p2p/peer-1"] if full else None,
                      False)])]
    return obj([
        ("upload_grant_at", -1700000000123 if full else 0, True),
        ("file_mode", "auto-direct" if full else "", True),
        ("reserved_upload", full, True),
        ("keep_encrypted", full, True),
        ("saved_nanos", 9223372036854775807 if full else 0, True),
        ("direct_files", full, True),
        ("puzzle", full, True),
        ("receipt_masks", b64(bytes([1, 0, 255])) if full else None, True),
        ("repair_target", assignment(3, 4, None) if full else None, True),
        ("deletion", deletion, True),
        ("id", file_id, False),
        ("name", name, False),
        ("size", 100 if full else 0, False),
        ("price", "1.25000000" if full else "", False),
        ("created", "2026-12-19T14:00:00.123Z" if full else "", False),
        ("status", "Stored \u00b7 awaiting block confirmation" if full else "", False),
        ("manifest", b64(b"sealed manifest") if full else None, False),
        ("placements", [obj([("hash", hex64(1), False), ("copies", 1, False),
                             ("replicas", replicas, False)])] if full else None, False),
        ("lease", lease(full), False),
        ("payment_id", hex64(9) if full else "", False),
        ("revision_pending", full, False),
        ("placements_dirty", full, False),
        ("needs_quote", full, True),
        ("queued_upload", full, True),
        ("payment_nonce", 18446744073709551615 if full else 0, True),
        ("pending_upload", transaction(4) if full else None, True),
        ("receipt_payment", transaction(5) if full else None, True),
        ("receipts_at", 1766152800123 if full else 0, True),
        ("uploaded_shards", 1 if full else 0, True),
        ("devnet_bootstrap", full, True),
    ])


def catalog():
    files = {
        "0123456789abcdef0123456789abcdef": record("0123456789abcdef0123456789abcdef",
                                                   "a<b>&c\"d\\e\nf\u2028g\u2029h \u00e9", True),
        "00000000000000000000000000000000": record("00000000000000000000000000000000", "", False),
    }
    # Python keeps insertion order; the file sorts the map's keys.
    return text({"version": 2, "files": {k: files[k] for k in sorted(files)}})


def empty():
    return text({"version": 2, "files": None})


OUTPUTS = {"catalog.json": catalog, "empty.json": empty}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--write"):
        sys.exit("usage: catalog_json.py --check|--write DIR")
    folder = sys.argv[2]
    failed = False
    for name, make in OUTPUTS.items():
        path = os.path.join(folder, name)
        want = make()
        if sys.argv[1] == "--write":
            with open(path, "w", encoding="utf-8") as f:
                f.write(want)
            continue
        with open(path, encoding="utf-8") as f:
            if f.read() != want:
                print("%s differs from what the encoder writes" % path)
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

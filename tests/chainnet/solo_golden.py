#!/usr/bin/env python3
"""Solo journal folder and page bytes, written by hand from the layout.

The report encoding is capacity_golden.py's; the folder name, the page name
and the page list are this script's own. Prints "name value" lines; with
--check FILE compares them with FILE.
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capacity_golden as cap  # noqa: E402
import golden_check  # noqa: E402


def folder_name(genesis, peer, host_address, seat_address):
    return hashlib.sha256("/".join([genesis, peer, host_address, seat_address]).encode()).hexdigest()


def page_name(n):
    return "%020d.json" % n


def observation(slot):
    r = {"solo": True, "anchor_height": 4, "wallet_height": 1, "other_height": 2,
         "genesis": cap.GENESIS, "parent": cap.PARENT, "slot": slot, "peer": cap.PEER,
         "bytes": 12_000_000_000, "host": cap.pub(cap.HOST_SEED), "seat": cap.pub(cap.SEAT_SEED)}
    r["host_sig"] = cap.key(cap.HOST_SEED).sign(cap.report_payload(r))
    r["seat_sig"] = cap.key(cap.SEAT_SEED).sign(cap.report_payload(r))
    return r


def lines():
    page = [observation(61), observation(119)]
    return [
        ("folder", folder_name(cap.GENESIS, cap.PEER, cap.ADDR_A, cap.ADDR_B)),
        ("page_name_0", page_name(0)),
        ("page_name_7", page_name(7)),
        ("page_name_last", page_name(473_040_000 // 60)),
        ("page_json", "[" + ",".join(cap.report(r, True) for r in page) + "]"),
    ]


if __name__ == "__main__":
    sys.exit(golden_check.run(lines()))

#!/usr/bin/env python3
"""Writes bootstrap_ids.txt: for each genesis ID, the development bootstrap
lease ID, the SHA-256 of "EKV/v2/local-devnet-bootstrap/" and the genesis ID's
hexadecimal text. With --check DIR, compares DIR's file instead."""
import hashlib
import pathlib
import sys

GENESIS_IDS = ["00" * 32, "0123456789abcdef" * 4]


def render():
    lines = []
    for g in GENESIS_IDS:
        lease = hashlib.sha256(("EKV/v2/local-devnet-bootstrap/" + g).encode("ascii")).hexdigest()
        lines.append(f"{g} {lease}\n")
    return "".join(lines)


def main():
    here = pathlib.Path(__file__).resolve().parent
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        got = (pathlib.Path(sys.argv[2]) / "bootstrap_ids.txt").read_text()
        if got != render():
            sys.exit("bootstrap_ids.txt differs from the encoder's output")
        return
    (here / "bootstrap_ids.txt").write_text(render())


if __name__ == "__main__":
    main()

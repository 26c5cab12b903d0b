#!/usr/bin/env python3
"""Golden values of launch proof pages, points and journal files, written apart from
the C++ code: its own JSON and byte layouts, only the standard library.

  golden.py            print the values
  golden.py --check F  fail unless F holds exactly what this script prints
"""
import base64
import hashlib
import sys


def pat(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def b64(b):
    return '"' + base64.b64encode(b).decode() + '"'


def page_json(p):
    parts = []
    if p.get("operator"):
        parts.append('"operator":' + b64(p["operator"]))
    if p.get("recipient"):
        parts.append('"recipient":"' + p["recipient"] + '"')
    if p.get("bundles"):
        parts.append('"certificates":[' + ",".join(
            "[" + ",".join(b64(c) for c in bundle) + "]" for bundle in p["bundles"]) + "]")
    if p.get("start"):
        parts.append('"start":' + b64(p["start"]))
    if p.get("records"):
        parts.append('"hours":[' + ",".join(
            '{"hour":%d,"end":%s}' % (h, b64(e)) for h, e in p["records"]) + "]")
    return "{" + ",".join(parts) + "}"


def chunks(b):
    return [b[i:i + 3000] for i in range(0, len(b), 3000)]


def values():
    out = []
    out.append(("empty_page", hashlib.sha256(page_json({}).encode()).hexdigest()))
    page = {
        "operator": bytes(range(32)),
        "recipient": "kestrowin-recipient-1",
        "bundles": [chunks(pat(6005, 3)), chunks(pat(10, 9))],
        "start": pat(709, 1),
        "records": [(5, pat(709, 2)), (2**63 + 1, pat(709, 4))],
    }
    out.append(("page", hashlib.sha256(page_json(page).encode()).hexdigest()))
    journal = "b" * 64
    operator = bytes(range(32))
    recipient = "kestrowin-recipient-1"
    hour = 2**40 + 3
    beacon = pat(48, 7)
    sample = pat(32, 8)
    statement = hashlib.sha256(b"EKV/launch/utc-boundary/v1\0" + journal.encode() + operator +
                               recipient.encode() + hour.to_bytes(8, "big") + beacon +
                               sample).digest()
    out.append(("payload", statement.hex()))
    out.append(("imprint", hashlib.sha256(statement + pat(64, 5)).digest().hex()))
    records = b"".join(h.to_bytes(8, "big") + pat(709, h & 0xFF) for h in (168 * 3 + 1, 168 * 3 + 7))
    checksum = hashlib.sha256(b"EKV/launch/journal/v1\0" + journal.encode() + operator +
                              recipient.encode() + records).digest()
    out.append(("week_file", hashlib.sha256(checksum + records).hexdigest()))
    return out


def main():
    text = "".join("%s %s\n" % kv for kv in values())
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.stderr.write("golden values differ from the script's output\n")
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

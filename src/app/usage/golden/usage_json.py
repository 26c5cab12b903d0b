#!/usr/bin/env python3
"""The bytes of fixed "node-usage.json" files, from the file's rules alone.

Apart from the C++ code on purpose: json only. Each file is the history a
fixed list of samples leaves, worked out here from the tracker's rules (running
time only for gaps above 0 and up to 15 s, hour entries only for traffic, 720
hours kept) and written as compact JSON with the keys in their order and an
empty hour list as null. With --check DIR compares each DIR/<name>.json with
what it writes; with --write DIR writes them.
"""
import json
import os
import sys

SINCE = 1766000000
HOUR = 3600
S = 1000000000  # nanoseconds

# (unix time of the sample, nanoseconds since the one before, received, sent)
SCENARIOS = {
    "fresh": [(SINCE, 0, 0, 0)],
    "month": [
        (SINCE, 0, 1000, 2000),
        (SINCE + 5, 5 * S + S // 2, 10, 0),
        (SINCE + 10, 4 * S + 6 * S // 10, 0, 0),
        (SINCE + 25, 15 * S, 0, 0),
        (SINCE + 45, 20 * S, 7, 7),
        (SINCE + 3600, 15 * S + 1, 0, 300),
        (SINCE + 3605, 5 * S, 1, 1),
        # 720 hours after the first hour: that hour goes, the next stays.
        (SINCE - SINCE % HOUR + 720 * HOUR, 5 * S, 0, 0),
        (SINCE - SINCE % HOUR + 720 * HOUR + 1, S, 9223372036854775000, 5),
    ],
}

MAX = 2**63 - 1


def add(a, b):
    return min(a + b, MAX)


def history(samples):
    since, running, partial, received, sent, hours = samples[0][0], 0, 0, 0, 0, []
    for now, elapsed, rx, tx in samples:
        if 0 < elapsed <= 15 * S:
            total = elapsed + partial
            running = add(running, total // S)
            partial = total % S
        received = add(received, rx)
        sent = add(sent, tx)
        h = now - now % HOUR
        hours = [e for e in hours if h - 719 * HOUR <= e["start"] <= h]
        if rx == 0 and tx == 0:
            continue
        if not hours or hours[-1]["start"] != h:
            hours.append({"start": h, "received": 0, "sent": 0})
        hours[-1]["received"] = add(hours[-1]["received"], rx)
        hours[-1]["sent"] = add(hours[-1]["sent"], tx)
    return {"since": since, "runningSeconds": running, "received": received, "sent": sent,
            "hours": hours or None}


def files():
    return {name: json.dumps(history(s), separators=(",", ":")).encode()
            for name, s in SCENARIOS.items()}


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    bad = 0
    for name, data in files().items():
        path = os.path.join(folder, name + ".json")
        if mode == "--write":
            with open(path, "wb") as f:
                f.write(data)
        elif mode == "--check":
            with open(path, "rb") as f:
                if f.read() != data:
                    print("differs:", path)
                    bad = 1
        else:
            sys.exit("usage: usage_json.py --check|--write DIR")
    sys.exit(bad)


if __name__ == "__main__":
    main()

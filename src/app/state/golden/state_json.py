#!/usr/bin/env python3
"""The state record the front end reads, for fixed services, from its key table alone.

Apart from the C++ code on purpose: json only, and the genesis IDs through
tests/genesis/genesis_golden.py. Each record is written from the key order,
the left-out-when-empty rule and the values the service's situation gives.
With --check DIR compares each DIR/<name>.json with what it writes; with
--write DIR writes them.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests",
                                "genesis"))
import genesis_golden  # noqa: E402

# (key, empty value, left out when empty)
KEYS = [
    ("launchStatus", "", True), ("launchHours", 0, True), ("launchPending", "", True),
    ("rotating", False, False), ("validatorStatus", "", False), ("validatorRounds", 0, False),
    ("validatorSpan", 0, False), ("validatorRecent", False, False), ("validatorCount", 0, False),
    ("validatorQuorum", 0, False), ("communityIndependent", False, False),
    ("hourlyPayouts", False, False), ("accrued", "", True), ("starting", False, True),
    ("syncPending", False, True), ("startupError", "", True), ("soloOnline", False, False),
    ("soloPending", "", True), ("soloSlots", 0, False), ("transfers", {}, True),
    ("pendingTransfers", [], True), ("storageChoice", False, False),
    ("oneTimeStorage", False, False), ("storageUnitRate", "", True),
    ("allocationMinGB", 0, False), ("allocationMaxGB", 0, False), ("usage", None, True),
    ("canExportInvite", False, False), ("starterAvailable", False, True),
    ("starterReady", False, True), ("publicTestnet", False, True), ("overview", None, True),
    ("lab", False, False), ("screen", "", False), ("running", False, False),
    ("address", "", False), ("balance", "", False), ("capacity", 0, False), ("used", 0, False),
    ("occupied", 0, False), ("peerID", "", False), ("chainID", "", False),
    ("genesisID", "", False), ("isValidator", False, False), ("automaticWelcome", False, False),
    ("welcomeClaimed", False, False), ("welcomeStatus", "", False), ("files", None, False),
    ("payouts", None, False), ("logs", None, False), ("status", "", False),
]


def state(**values):
    out = {}
    for key, empty, omit in KEYS:
        value = values.get(key, empty)
        if omit and value in (empty, None):
            continue
        out[key] = value
    return out


# A flow's snapshot: (key, empty value, left out when empty).
SNAPSHOT_KEYS = [
    ("transport", "", True), ("hosts", 0, True), ("acknowledged", 0, False),
    ("receiptRate", 0, False), ("direction", "", False), ("bytes", 0, False),
    ("total", 0, False), ("rate", 0, False), ("target", 0, False),
]


def snapshot(**values):
    out = {}
    for key, empty, omit in SNAPSHOT_KEYS:
        value = values.get(key, empty)
        if omit and value == empty:
            continue
        out[key] = value
    return out


def amount(units):
    return "%d.%08d" % divmod(units, 100000000)


def gb_up(n):
    return -(-n // 1000000000)


def encode(doc):
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


PAIR_CHAIN = genesis_golden.PAIR + "s1-0123456789abcdef01234567"
PAIR = {"chain": PAIR_CHAIN, "time": 1699999200, "economy": 3,
        "addresses": genesis_golden.PAIR_ADDRS}
LAB = {"chain": "ekv-lab-golden", "time": 1699999200, "economy": 2,
       "validator": bytes(range(1, 33))}

SLOT = 4194560
HEADER = 4096


def files_lab():
    # Newest first by "created"; each line from the status rules.
    return [
        {"untilDeleted": False, "id": "c" * 32, "name": "queued.doc", "size": 30,
         "price": "0.00000300", "created": "2026-12-03T10:00:00.500Z",
         "status": "Upload pending · encrypted locally, waiting for the previous payment"},
        {"untilDeleted": False, "id": "d" * 32, "name": "paying.pdf", "size": 40,
         "price": "0.00000400", "created": "2026-12-02T12:00:00Z", "status": "Payment submitted"},
        {"untilDeleted": False, "id": "b" * 32, "name": "single.bin", "size": 20,
         "price": "0.00000200", "created": "2026-12-02T10:00:00Z",
         "status": "Stored · one copy only (no redundancy)"},
        {"untilDeleted": False, "id": "a" * 32, "name": "old.txt", "size": 10,
         "price": "0.00000100", "created": "2026-12-01T10:00:00Z",
         "status": "Stored · payment confirmed · 2 copies per shard"},
        {"untilDeleted": True, "id": "f" * 32, "name": "repaired.txt", "size": 60,
         "price": "0.00000600", "created": "2026-11-15T00:00:00Z",
         "status": "Repaired · updating lease"},
        {"untilDeleted": False, "id": "e" * 32, "name": "expired.txt", "size": 50,
         "price": "0.00000500", "created": "2026-11-01T00:00:00Z",
         "status": "Lease expired · retention not guaranteed"},
    ]


RECORDS = [
    # No wallet file, no fixed network: the template with the volume's limit.
    ("setup", state(allocationMinGB=5, allocationMaxGB=250, screen="setup",
                    balance=amount(0), files=[])),
    # Locked on the fixed pair network after a failed background unlock.
    ("unlock", state(rotating=True, hourlyPayouts=True,
                     startupError="Could not start the node. ledger and node configuration "
                                  "have different genesis commitments",
                     storageChoice=True, allocationMinGB=10, allocationMaxGB=0,
                     publicTestnet=True, lab=True, screen="unlock", balance=amount(0),
                     chainID=PAIR_CHAIN, genesisID=genesis_golden.genesis_id(PAIR),
                     automaticWelcome=True, files=[],
                     logs=["12:00:00  Wallet unlocked. Synchronizing the network ledger."])),
    # The private-test distribution before a network is chosen.
    ("network", state(allocationMinGB=5, allocationMaxGB=42, screen="network",
                      balance=amount(0), files=[])),
    # A lab validator without a committee: its own signing node, a spent welcome
    # pool, and files in every status the rules give.
    ("dashboard", state(storageChoice=True, storageUnitRate=amount(2500),
                        allocationMinGB=max(5, gb_up(3 * SLOT + HEADER)), allocationMaxGB=77,
                        overview={"tip": "ab" * 32, "syncStatus": "Local signing node",
                                  "height": "42", "minted": amount(2000000000),
                                  "burned": amount(5), "circulating": amount(1999999995),
                                  "welcomeRemaining": amount(10000000000000 - 9999950000000),
                                  "remainingLifetimeCap":
                                      amount(7500000000000000 - 2000000000)},
                        lab=True, screen="dashboard", running=True, address="ekv1golden",
                        balance=amount(150000000), capacity=5000000000, used=12582912,
                        occupied=12587008, peerID="12D3KooWGolden", chainID="ekv-lab-golden",
                        genesisID=genesis_golden.genesis_id(LAB), isValidator=True,
                        welcomeStatus="The welcome pool has been fully claimed.",
                        files=files_lab(),
                        payouts=[{"time": "2026-12-19 12:00:00", "amount": amount(10000000),
                                  "detail": "Proof reward"}],
                        logs=["12:00:00  Node started.", "12:00:02  Ledger synchronized."],
                        status="Online")),
    # A seat-less participant of the public pair network: peers but no sync yet,
    # hourly accrual, a transfer, a queued payment and the usage record.
    ("dashboard_committee",
     state(rotating=True, hourlyPayouts=True, accrued=amount(1200000500), syncPending=True,
           # A map: its keys in ascending order.
           transfers={"download-2": {"acknowledged": 0, "receiptRate": 0,
                                     "direction": "download", "bytes": 5, "total": 10,
                                     "rate": 1, "target": 2},
                      "upload-1": {"transport": "tor", "hosts": 3, "acknowledged": 1048576,
                                   "receiptRate": 65536, "direction": "upload",
                                   "bytes": 2097152, "total": 4194304, "rate": 131072,
                                   "target": 262144}},
           pendingTransfers=[{"id": "p1", "recipient": "ekv1friend", "amount": amount(5),
                              "status": "Queued"},
                             {"id": "p2", "recipient": "ekv1other", "amount": amount(7),
                              "status": "Submitted", "txid": "ee" * 32}],
           storageChoice=True, allocationMinGB=max(10, gb_up(2000 * SLOT + HEADER)),
           allocationMaxGB=0,
           usage={"since": 1766000000, "runningSeconds": 3600, "received": 100, "sent": 200,
                  "hours": [{"start": 1766142000, "received": 10, "sent": 20}]},
           publicTestnet=True,
           overview={"tip": "cd" * 32, "syncStatus": "Peer connected · awaiting ledger sync",
                     "height": "7", "minted": amount(0), "burned": amount(0),
                     "circulating": amount(0),
                     # 12,000 coins issued from a pool of 10,000: never below zero.
                     "welcomeRemaining": amount(max(0, 10000000000000 - 12000000000000)),
                     "remainingLifetimeCap": amount(7500000000000000)},
           lab=True, screen="dashboard", running=True, address="ekv1pair",
           balance=amount(5), capacity=10000000000, used=0, occupied=0,
           peerID="12D3KooWPair", chainID=PAIR_CHAIN,
           genesisID=genesis_golden.genesis_id(PAIR), automaticWelcome=True,
           welcomeClaimed=True, welcomeStatus="1 EKV confirmed for this wallet.", files=[],
           status="Peer connected · ledger sync pending")),
    # The "transfers" of a running node with one upload flow: its route
    # described with three hosts, a quarter acknowledged when it opened, a
    # further quarter sent within the first second (no rate sample yet).
    ("transfers_upload", {"f" * 32: snapshot(transport="tor", hosts=3, acknowledged=1048576,
                                             direction="upload", bytes=2097152,
                                             total=4194304)}),
    # The answer of a desktop unlock of a development node; its address, chain
    # and genesis are the test's own and stand masked.
    ("provisional", state(starting=True, syncPending=True, screen="dashboard",
                          address="ADDRESS", capacity=5000000000, chainID="CHAIN",
                          genesisID="GENESIS", status="Checking local ledger")),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--check", "--write"):
        bad = []
        for name, doc in RECORDS:
            path = os.path.join(sys.argv[2], name + ".json")
            if sys.argv[1] == "--write":
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(encode(doc))
                continue
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() != encode(doc):
                    bad.append(name)
        if bad:
            print("golden files differ: " + ", ".join(bad))
            return 1
        return 0
    for name, doc in RECORDS:
        print("== %s\n%s" % (name, encode(doc)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

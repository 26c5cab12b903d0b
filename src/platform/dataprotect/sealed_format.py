#!/usr/bin/env python3
"""Independent reader and writer of a sealed secret, from the layout alone.

  magic "EKVS" | version 1 | key ID (16) | nonce (12) | AES-256-GCM ciphertext + tag (16)
  associated data: the 33 bytes before the ciphertext
  keyring record: "v1:" + hex(key ID) + hex(key)

  sealed_format.py open BLOB_HEX      prints the secret as hex
  sealed_format.py seal SECRET_HEX    prints a new sealed secret as hex
The keyring record comes on standard input, never on the command line.
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def parse_record(record):
    if not record.startswith("v1:") or len(record) != 3 + 32 + 64:
        raise SystemExit("bad record")
    return bytes.fromhex(record[3:35]), bytes.fromhex(record[35:])


def main():
    mode, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    record = sys.stdin.readline().strip()
    key_id, key = parse_record(record)
    if mode == "open":
        header = data[:33]
        if header[:4] != b"EKVS" or header[4] != 1 or header[5:21] != key_id:
            raise SystemExit("header does not match")
        print(AESGCM(key).decrypt(header[21:33], data[33:], header).hex())
    elif mode == "seal":
        header = b"EKVS" + bytes([1]) + key_id + os.urandom(12)
        print((header + AESGCM(key).encrypt(header[21:33], data, header)).hex())
    else:
        raise SystemExit("mode is open or seal")


if __name__ == "__main__":
    main()

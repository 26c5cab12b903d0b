#!/usr/bin/env python3
"""Circuit relay and hole punch messages of fixed inputs, from the protobuf
and signed-envelope layouts alone.

Written apart from the C++ code on purpose: only python3-cryptography for
Ed25519, its own varints and protobuf fields. Prints "name hex" lines; with
--check FILE compares them with FILE.
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def uvarint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field_varint(num, v):
    return uvarint(num << 3) + uvarint(v)


def field_bytes(num, b):
    return uvarint((num << 3) | 2) + uvarint(len(b)) + b


def key(seed_byte):
    k = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return k, pub


def pubkey_proto(pub):
    return field_varint(1, 1) + field_bytes(2, pub)


def peer_id(pub):
    proto = pubkey_proto(pub)
    return bytes([0x00, len(proto)]) + proto  # identity multihash


def ip4_tcp(a, b, c, d, port):
    return bytes([0x04, a, b, c, d, 0x06]) + port.to_bytes(2, "big")


def p2p(mh):
    return uvarint(421) + uvarint(len(mh)) + mh


def voucher(relay_key, relay_pub, peer, expiration):
    payload = field_bytes(1, peer_id(relay_pub)) + field_bytes(2, peer) + field_varint(3, expiration)
    ptype = bytes([0x03, 0x02])
    domain = b"libp2p-relay-rsvp"
    signed = uvarint(len(domain)) + domain + uvarint(len(ptype)) + ptype
    signed += uvarint(len(payload)) + payload
    sig = relay_key.sign(signed)
    return (field_bytes(1, pubkey_proto(relay_pub)) + field_bytes(2, ptype) + field_bytes(3, payload)
            + field_bytes(5, sig))


def main():
    relay_key, relay_pub = key(4)
    _, peer_pub = key(5)
    peer = peer_id(peer_pub)
    v = voucher(relay_key, relay_pub, peer, 1700000000)
    relay_addr = ip4_tcp(1, 2, 3, 4, 4001) + p2p(peer_id(relay_pub))
    reservation = field_varint(1, 1700000000) + field_bytes(2, relay_addr) + field_bytes(3, v)
    limit = field_varint(1, 120) + field_varint(2, 131072)
    hop_ok = field_varint(1, 2) + field_bytes(3, reservation) + field_bytes(4, limit)
    hop_ok += field_varint(5, 100)
    hop_connect = field_varint(1, 1) + field_bytes(2, field_bytes(1, peer))
    stop_connect = (field_varint(1, 0) + field_bytes(2, field_bytes(1, peer_id(relay_pub)))
                    + field_bytes(3, field_varint(1, 60)))
    dcutr_connect = (field_varint(1, 100) + field_bytes(2, ip4_tcp(203, 0, 113, 9, 4001))
                     + field_bytes(2, ip4_tcp(198, 51, 100, 7, 4002)))
    lines = [
        ("voucher", v),
        ("hop_status_ok", hop_ok),
        ("hop_connect", hop_connect),
        ("stop_connect", stop_connect),
        ("dcutr_connect", dcutr_connect),
    ]
    text = "".join(f"{name} {b.hex()}\n" for name, b in lines)
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = "".join(l for l in f if not l.startswith("#"))
        if want != text:
            sys.stderr.write("golden values differ from " + sys.argv[2] + "\n")
            sys.exit(1)
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()

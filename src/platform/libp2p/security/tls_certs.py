#!/usr/bin/env python3
"""Certificates for the TLS channel's tests, built apart from the code under test
with python3-cryptography and a DER encoder of its own.

Usage: tls_certs.py <host seed hex>
Prints one case a line: <name> <ok|bad> <certificate DER hex>.
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

OID = x509.ObjectIdentifier("1.3.6.1.4.1.53594.1.1")
PREFIX = b"libp2p-tls-handshake:"


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def host_key_proto(pub32):
    # protobuf PublicKey{Type: Ed25519 (1), Data: 32 bytes}
    return b"\x08\x01\x12\x20" + pub32


def spki(key):
    return key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def signed_key(host, signed_spki, tag=0x04, extra=b""):
    pub = host.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sig = host.sign(PREFIX + signed_spki)
    return tlv(0x30, tlv(tag, host_key_proto(pub)) + tlv(tag, sig) + extra)


def cert(key, ext_value=None, critical=False, not_before=None, not_after=None, signer=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test")])
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(not_before or now - datetime.timedelta(hours=1))
         .not_valid_after(not_after or now + datetime.timedelta(days=365)))
    if ext_value is not None:
        b = b.add_extension(x509.UnrecognizedExtension(OID, ext_value), critical=critical)
    c = b.sign(signer or key, hashes.SHA256())
    return c.public_bytes(serialization.Encoding.DER)


def main():
    host = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
    key = ec.generate_private_key(ec.SECP256R1())
    other = ec.generate_private_key(ec.SECP256R1())
    ok = signed_key(host, spki(key))
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    cases = [
        ("valid", "ok", cert(key, ok)),
        ("valid-critical", "ok", cert(key, ok, critical=True)),
        ("missing-extension", "bad", cert(key)),
        ("signed-other-key", "bad", cert(key, signed_key(host, spki(other)))),
        ("not-self-signed", "bad", cert(key, ok, signer=other)),
        ("expired", "bad", cert(key, ok, not_before=now - 3 * day, not_after=now - day)),
        ("not-yet-valid", "bad", cert(key, ok, not_before=now + day, not_after=now + 3 * day)),
        ("bit-strings", "bad", cert(key, signed_key(host, spki(key), tag=0x03))),
        ("trailing-field", "bad", cert(key, signed_key(host, spki(key), extra=tlv(0x05, b"")))),
    ]
    der = cert(key, ok)
    cases.append(("trailing-byte", "bad", der + b"\x00"))
    for name, want, der in cases:
        print(name, want, der.hex())


if __name__ == "__main__":
    main()

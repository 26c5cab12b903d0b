#!/usr/bin/env python3
"""Contact codes and sealed parcels of fixed keys, built from the byte layout alone.

Written apart from the C++ code on purpose: the JSON is put together by hand,
the content key is HKDF done with hmac, and only the primitives (X25519,
Ed25519, AES-GCM) come from the cryptography package. Prints "name value"
lines; with --check FILE compares them with FILE.
"""
import base64
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def b64(b):
    return '"' + base64.b64encode(b).decode() + '"' if b else "null"


def text(s):
    # The system's writer escapes these HTML-safe; the fixtures hold no other specials.
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e")):
        s = s.replace(ch, esc)
    return '"' + s + '"'


def texts(xs):
    return "[" + ",".join(text(x) for x in xs) + "]"


def ed(seed):
    return Ed25519PrivateKey.from_private_bytes(seed)


def ed_pub(key):
    return key.public_key().public_bytes(*RAW)


GENESIS = hashlib.sha256(b"parcel golden genesis").hexdigest()
RECIPIENT = ed(bytes(range(32)))
RECIPIENT_X = X25519PrivateKey.from_private_bytes(bytes(range(32, 64)))
SENDER = ed(bytes(range(64, 96)))
EPHEMERAL = hashlib.sha256(b"ephemeral").digest()
NONCE = hashlib.sha256(b"nonce").digest()[:12]


def contact_json(peer, routes, pub, enc, sig):
    parts = ['"version":1', '"genesis":' + text(GENESIS), '"peer_id":' + text(peer)]
    if routes:
        parts.append('"addresses":' + texts(routes))
    parts += ['"public_key":' + b64(pub), '"encryption_key":' + b64(enc), '"signature":' + b64(sig)]
    return "{" + ",".join(parts) + "}"


def contact_code(peer, routes):
    pub = ed_pub(RECIPIENT)
    enc = RECIPIENT_X.public_key().public_bytes(*RAW)
    signing = b"EKV/v5/contact\x00" + contact_json(peer, routes, pub, enc, b"").encode()
    sig = RECIPIENT.sign(signing)
    body = contact_json(peer, routes, pub, enc, sig).encode()
    return "ekvcontact1:" + base64.urlsafe_b64encode(body).decode().rstrip("=")


def byte_form(t, name, data):
    t, name = t.encode(), name.encode()
    return len(t).to_bytes(4, "big") + len(name).to_bytes(4, "big") + t + name + data


def seal(hosts, t, name, data):
    eph = X25519PrivateKey.from_private_bytes(EPHEMERAL)
    recipient_x = X25519PublicKey.from_public_bytes(RECIPIENT_X.public_key().public_bytes(*RAW))
    parts = []
    if hosts:
        parts.append('"custodians":' + texts(hosts))
    parts += ['"version":1', '"genesis":' + text(GENESIS), '"sender":' + b64(ed_pub(SENDER)),
              '"recipient":' + b64(ed_pub(RECIPIENT)),
              '"ephemeral":' + b64(eph.public_key().public_bytes(*RAW)), '"nonce":' + b64(NONCE)]
    header = "{" + ",".join(parts) + "}"
    aad = b"EKV/v5/parcel-aad\x00" + header.encode()
    shared = eph.exchange(recipient_x)
    prk = hmac.new(hashlib.sha256(aad).digest(), shared, hashlib.sha256).digest()
    key = hmac.new(prk, b"EKV/v5/parcel/AES-256-GCM\x01", hashlib.sha256).digest()
    ct = AESGCM(key).encrypt(NONCE, byte_form(t, name, data), aad)
    unsigned = '{"header":' + header + ',"ciphertext":' + b64(ct) + ',"signature":null}'
    sig = SENDER.sign(b"EKV/v5/parcel-signature\x00" + unsigned.encode())
    return '{"header":' + header + ',"ciphertext":' + b64(ct) + ',"signature":' + b64(sig) + "}"


def lines():
    out = [("genesis", GENESIS)]
    out.append(("contact_routes", contact_code("12D3KooWGoldenPeer", ["/onion3/abc:4001", "/dns4/a&b<c>/tcp/1"])))
    out.append(("contact_plain", contact_code("12D3KooWGoldenPeer", [])))
    full = seal(["12D3KooWHostA", "12D3KooWHostB"], "Hello, parcel \u00e9",
                "notes.txt", bytes(i * 7 % 251 for i in range(1000)))
    out.append(("parcel_full", full))
    out.append(("parcel_full_commitment", hashlib.sha256(full.encode()).hexdigest()))
    short = seal([], "text only", "", b"")
    out.append(("parcel_text", short))
    out.append(("parcel_text_commitment", hashlib.sha256(short.encode()).hexdigest()))
    return [f"{k} {v}" for k, v in out]


def main():
    got = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        if want != got:
            for w, g in zip(want, got):
                if w != g:
                    print("differs:\n want", w[:200], "\n got ", g[:200])
            print("golden file out of date" if len(want) == len(got) else "line count differs")
            return 1
        return 0
    print("\n".join(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Onion host names, tor key files and signed contact bytes, from the byte
layouts alone.

Written apart from the C++ code on purpose: Ed25519 from the RFC 8032 formulas,
base32, base58 and JSON from the standard library. Prints "name value" lines;
with --check FILE compares them with FILE.
"""
import base64
import hashlib
import json
import sys

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P


def add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    cc = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = bb - aa, dd - cc, dd + cc, bb + aa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def mul(s, pt):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = add(q, pt)
        pt = add(pt, pt)
        s >>= 1
    return q


def recover_x(y):
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P)
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * pow(2, (P - 1) // 4, P) % P
    return P - x if x & 1 else x


GY = 4 * pow(5, P - 2, P) % P
GX = recover_x(GY)
G = (GX, GY, 1, GX * GY % P)


def compress(pt):
    zinv = pow(pt[2], P - 2, P)
    x, y = pt[0] * zinv % P, pt[1] * zinv % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public(seed):
    return compress(mul(expand(seed)[0], G))


def sign(seed, msg):
    a, prefix = expand(seed)
    pub = compress(mul(a, G))
    r = int.from_bytes(hashlib.sha512(prefix + msg).digest(), "little") % L
    rb = compress(mul(r, G))
    k = int.from_bytes(hashlib.sha512(rb + pub + msg).digest(), "little") % L
    return rb + ((r + k * a) % L).to_bytes(32, "little")


def host(pub, version=3, flip=0):
    check = bytearray(hashlib.sha3_256(b".onion checksum" + pub + bytes([version])).digest()[:2])
    check[0] ^= flip
    return base64.b32encode(pub + bytes(check) + bytes([version])).decode().lower() + ".onion"


def key_files(seed):
    h = bytearray(hashlib.sha512(seed).digest())
    h[0] &= 248
    h[31] &= 63
    h[31] |= 64
    secret = b"== ed25519v1-secret: type0 ==" + b"\0" * 3 + bytes(h)
    pub = b"== ed25519v1-public: type0 ==" + b"\0" * 3 + public(seed)
    return secret, pub


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def peer_id(pub):
    raw = bytes([0x00, 36, 0x08, 0x01, 0x12, 0x20]) + pub
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


SEEDS = {
    "zero": bytes(32),
    "count": bytes(range(1, 33)),
    "ones": b"\xff" * 32,
    "hashed": hashlib.sha256(b"kestrowin onion seed").digest(),
}


def lines():
    out = []
    for name, seed in SEEDS.items():
        pub = public(seed)
        secret, pubfile = key_files(seed)
        out.append(("host." + name, host(pub)))
        out.append(("secret_file." + name, secret.hex()))
        out.append(("public_file." + name, pubfile.hex()))
    pub = public(SEEDS["count"])
    good = host(pub)
    bad = {
        "upper": good[:10] + good[10].upper() + good[11:],
        "short": good[1:],
        "long": "a" + good,
        "version2": host(pub, version=2),
        "checksum_bit": host(pub, flip=1),
    }
    for k, v in bad.items():
        out.append(("bad_host." + k, v))

    seed = hashlib.sha256(b"contact signer").digest()
    pub = public(seed)
    genesis = hashlib.sha256(b"contact genesis").hexdigest()
    issued = 1800000000
    record = {
        "genesis": genesis,
        "peer_id": peer_id(pub),
        "hostname": host(public(SEEDS["hashed"])),
        "issued_at": issued,
        "expires_at": issued + 604800,
        "public_key": base64.b64encode(pub).decode(),
    }
    body = json.dumps(record, separators=(",", ":")).encode()
    contact_msg = b"EKV/v1/participant-onion-contact\0" + body
    out.append(("contact.signer_seed", seed.hex()))
    out.append(("contact.genesis", genesis))
    out.append(("contact.peer_id", record["peer_id"]))
    out.append(("contact.signing_bytes", contact_msg.hex()))
    out.append(("contact.signature", sign(seed, contact_msg).hex()))
    hint = dict(record, expires_at=issued + 31536000)
    hint_msg = b"EKV/v1/public-rendezvous\0" + json.dumps(hint, separators=(",", ":")).encode()
    hint_sig = sign(seed, hint_msg)
    out.append(("hint.signing_bytes", hint_msg.hex()))
    out.append(("hint.signature", hint_sig.hex()))
    hint["signature"] = base64.b64encode(hint_sig).decode()
    doc = {"version": 1, "genesis": genesis, "records": [hint]}
    out.append(("hint.file", (json.dumps(doc, indent=2) + "\n").encode().hex()))
    return out


def main():
    text = "".join(f"{k} {v}\n" for k, v in lines())
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            want = "".join(l for l in f if not l.startswith("#"))
        if want != text:
            sys.stderr.write("golden values differ from " + sys.argv[2] + "\n")
            return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

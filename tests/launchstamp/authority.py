#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamping authority for the test suite.

Written apart from the C++ code on purpose: its own DER encoder, certificates signed
with the openssl command, nothing shared with the code under test. It answers in the
one profile the node accepts, or with one named deviation from it.

  authority.py setup DIR          keys, issuer and signing certificates, DIR/profile.txt
  authority.py reply DIR NAME     TimeStampReq on stdin, TimeStampResp (deviation NAME) on stdout
  authority.py serve DIR          HTTP on 127.0.0.1 (port in DIR/port); the deviation is read
                                  from DIR/mode for each request ("at-UNIX": a good stamp
                                  generated then), the request kept in DIR/last-request.der
"""
import datetime
import hashlib
import http.server
import os
import subprocess
import sys
import time

PREFIX = "Kestrowin Test Time-Stamp Responder Unit 77 "  # 44 characters, ends in a blank
POLICY = "2.999.55.1.7.3.1"
assert len(PREFIX) == 44 and len(POLICY.split(".")) == 7

UTC = datetime.timezone.utc


# ---- DER ----
def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        nb = (n.bit_length() + 7) // 8
        head = bytes([0x80 | nb]) + n.to_bytes(nb, "big")
    return bytes([tag]) + head + content


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def set_of(*parts, sort=True):
    return tlv(0x31, b"".join(sorted(parts) if sort else parts))


def integer(v):
    if v == 0:
        return tlv(0x02, b"\x00")
    nb = v.bit_length() // 8 + 1  # room for the sign bit
    return tlv(0x02, v.to_bytes(nb, "big"))


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for v in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def octets(b):
    return tlv(0x04, b)


def null():
    return b"\x05\x00"


def boolean(v):
    return tlv(0x01, b"\xff" if v else b"\x00")


def utf8(s):
    return tlv(0x0C, s.encode())


def explicit(n, content):
    return tlv(0xA0 | n, content)


def gentime(t, fraction=""):
    return tlv(0x18, (t.strftime("%Y%m%d%H%M%S") + fraction + "Z").encode())


def utctime(t):
    return tlv(0x17, t.strftime("%y%m%d%H%M%SZ").encode())


def x509time(t):
    return utctime(t) if 1950 <= t.year < 2050 else gentime(t)


def parse(b):
    """(tag, content, rest) of the first element of b."""
    tag, n, at = b[0], b[1], 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[2 : 2 + k], "big")
        at = 2 + k
    return tag, b[at : at + n], b[at + n :]


def elements(b):
    out = []
    while b:
        tag, content, b = parse(b)
        out.append((tag, content))
    return out


SHA256 = "2.16.840.1.101.3.4.2.1"
SHA1 = "1.3.14.3.2.26"
RSA = "1.2.840.113549.1.1.1"
SHA256_RSA = "1.2.840.113549.1.1.11"
ECDSA_SHA256 = "1.2.840.10045.4.3.2"
SIGNED_DATA = "1.2.840.113549.1.7.2"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
SIGNING_CERT = "1.2.840.113549.1.9.16.2.12"
SIGNING_CERT_V2 = "1.2.840.113549.1.9.16.2.47"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
SERVER_AUTH = "1.3.6.1.5.5.7.3.1"


def alg(o, params=True):
    return seq(oid(o), null()) if params else seq(oid(o))


# ---- keys and certificates (openssl does the key work) ----
def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def sign(keyfile, data):
    digest = hashlib.sha256(data).digest()
    return openssl("pkeyutl", "-sign", "-inkey", keyfile, "-pkeyopt", "digest:sha256", data=digest)


def name(cn):
    return seq(set_of(seq(oid("2.5.4.3"), utf8(cn))))


def ext(o, value, critical):
    return seq(oid(o), *( [boolean(True)] if critical else []), octets(value))


def certificate(serial, issuer_cn, issuer_key, subject_cn, subject_key, not_before, not_after, exts):
    spki = openssl("pkey", "-in", subject_key, "-pubout", "-outform", "DER")
    tbs = seq(
        explicit(0, integer(2)),
        integer(serial),
        alg(SHA256_RSA),
        name(issuer_cn),
        seq(x509time(not_before), x509time(not_after)),
        name(subject_cn),
        spki,
        explicit(3, seq(*exts)),
    )
    return seq(tbs, alg(SHA256_RSA), tlv(0x03, b"\x00" + sign(issuer_key, tbs)))


def day(y, m=1, d=1):
    return datetime.datetime(y, m, d, tzinfo=UTC)


DIGITAL_SIGNATURE = b"\x03\x02\x07\x80"
CERT_SIGN = b"\x03\x02\x01\x06"
ISSUER_CN = "Kestrowin Test Stamp Issuer"

# name: (key, subject CN, validity, extensions as (oid, value, critical), issuer key)
LEAVES = {
    "leaf": ("leaf", PREFIX + "1", (day(2020), day(2045)), "ts", "issuer"),
    "small": ("small", PREFIX + "2", (day(2020), day(2045)), "ts", "issuer"),
    "eku-noncritical": ("leaf", PREFIX + "3", (day(2020), day(2045)), "ts-noncritical", "issuer"),
    "eku-extra": ("leaf", PREFIX + "4", (day(2020), day(2045)), "ts+server", "issuer"),
    "ca": ("leaf", PREFIX + "5", (day(2020), day(2045)), "ca", "issuer"),
    "cn-other": ("leaf", "Kestrowin Test Time-Stamp Responder Unit 78 1", (day(2020), day(2045)), "ts", "issuer"),
    "no-ku": ("leaf", PREFIX + "6", (day(2020), day(2045)), "no-ku", "issuer"),
    "expired": ("leaf", PREFIX + "7", (day(2025), day(2025, 12, 31)), "ts", "issuer"),
    "forged": ("leaf", PREFIX + "8", (day(2020), day(2045)), "ts", "stranger"),
}


def leaf_exts(kind):
    bc = ext("2.5.29.19", seq(boolean(True)) if kind == "ca" else seq(), True)
    ku = ext("2.5.29.15", DIGITAL_SIGNATURE, True)
    purposes = [TIME_STAMPING, SERVER_AUTH] if kind == "ts+server" else [TIME_STAMPING]
    eku = ext("2.5.29.37", seq(*[oid(p) for p in purposes]), kind != "ts-noncritical")
    return [bc, eku] if kind == "no-ku" else [bc, ku, eku]


def setup(d):
    os.makedirs(d, exist_ok=True)
    for key, bits in (("issuer", 2048), ("stranger", 2048), ("leaf", 4096), ("small", 2048)):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                "-out", f"{d}/{key}.key")
    ca_exts = [ext("2.5.29.19", seq(boolean(True)), True), ext("2.5.29.15", CERT_SIGN, True)]
    issuer = certificate(1, ISSUER_CN, f"{d}/issuer.key", ISSUER_CN, f"{d}/issuer.key",
                         day(2020), day(2045), ca_exts)
    write(f"{d}/issuer.der", issuer)
    for serial, (nm, (key, cn, (nb, na), kind, by)) in enumerate(LEAVES.items(), start=0x10):
        cert = certificate(serial << 120 | 0xABCDEF, ISSUER_CN, f"{d}/{by}.key", cn,
                           f"{d}/{key}.key", nb, na, leaf_exts(kind))
        write(f"{d}/{nm}.der", cert)
    # The same authority as openssl's own responder sees it (`openssl ts -reply -config`).
    for nm in ("issuer", "leaf"):
        write(f"{d}/{nm}.pem", openssl("x509", "-inform", "DER", "-in", f"{d}/{nm}.der"))
    write(f"{d}/tsaserial", b"01\n")
    with open(f"{d}/tsa.cnf", "w") as f:
        f.write(f"""[ tsa ]
default_tsa = tsa_config1
[ tsa_config1 ]
serial = {d}/tsaserial
signer_cert = {d}/leaf.pem
certs = {d}/issuer.pem
signer_key = {d}/leaf.key
signer_digest = sha256
default_policy = {POLICY}
digests = sha256
ess_cert_id_alg = sha256
""")
    with open(f"{d}/profile.txt", "w") as f:
        f.write(f"policy {POLICY}\nprefix {PREFIX}\nissuer_sha256 {hashlib.sha256(issuer).hexdigest()}\n")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- replies ----
# Each deviation changes one thing of the profile's reply.
DEVIATIONS = {
    "good": {},
    "status-1": {"status": 1},
    "status-2": {"status": 2},
    "fractional": {"fraction": ".5"},
    "policy-other": {"policy": "2.999.55.1.7.3.2"},
    "nonce-other": {"nonce_delta": 1},
    "nonce-missing": {"no_nonce": True},
    "imprint-other": {"imprint_delta": True},
    "accuracy": {"accuracy": True},
    "tsa-name": {"tsa_name": True},
    "serial-zero": {"serial": 0},
    "serial-160-bits": {"serial": (1 << 160) - 1},
    "serial-161-bits": {"serial": 1 << 160},
    "no-signing-cert": {"certs": ["issuer"]},
    "no-pinned-cert": {"certs": ["leaf"]},
    "five-certs": {"certs": ["small", "ca", "cn-other", "leaf", "issuer"]},
    "six-certs": {"certs": ["small", "ca", "cn-other", "expired", "leaf", "issuer"]},
    "certs-reversed": {"certs": ["issuer", "leaf"]},
    "no-certs-field": {"certs": None},
    "crl-field": {"crl": True},
    "ess-issuer-serial": {"ess_issuer_serial": True},
    "ess-v1-only": {"drop_attr": SIGNING_CERT_V2},
    "sixth-attribute": {"extra_attr": True},
    "attributes-unsorted": {"unsorted": True},
    "signing-time-generalized": {"signing_generalized": True},
    "signing-time-missing": {"drop_attr": SIGNING_TIME},
    "message-digest-other": {"digest_delta": True},
    "signature-flipped": {"flip_signature": True},
    "digest-sha1": {"digest_alg": SHA1},
    "signature-sha256-rsa": {"sig_alg": SHA256_RSA},
    "signed-data-v1": {"sd_version": 1},
    "two-digest-algorithms": {"two_algs": True},
    "leaf-small": {"leaf": "small"},
    "leaf-eku-noncritical": {"leaf": "eku-noncritical"},
    "leaf-eku-extra": {"leaf": "eku-extra"},
    "leaf-ca": {"leaf": "ca"},
    "leaf-cn-other": {"leaf": "cn-other"},
    "leaf-no-key-usage": {"leaf": "no-ku"},
    "leaf-forged": {"leaf": "forged"},
    "leaf-expired-in-time": {"leaf": "expired", "generated": day(2025, 6, 1)},
    "leaf-expired": {"leaf": "expired"},
    "signing-time+60": {"signing_offset": 60},
    "signing-time-60": {"signing_offset": -60},
    "signing-time+61": {"signing_offset": 61},
    "signing-time-61": {"signing_offset": -61},
    "generated-2024": {"generated": day(2024, 12, 31) + datetime.timedelta(hours=23, minutes=59, seconds=59)},
    "generated-2025": {"generated": day(2025)},
    "generated-2038": {"generated": day(2038, 12, 31) + datetime.timedelta(hours=23, minutes=59)},
    "generated-2039": {"generated": day(2039)},
    "size-32768": {"size": 32768},
    "size-32769": {"size": 32769},
    "trailing-byte": {"trailing": True},
}


def decode_request(req):
    _, body, _ = parse(req)
    fields = elements(body)
    _, imprint = fields[1]
    _, digest = elements(imprint)[1]
    nonce = int.from_bytes(fields[2][1], "big")
    return digest, nonce


def reply(d, deviation, req, at=None):
    dev = DEVIATIONS[deviation]
    message, nonce = decode_request(req)
    if dev.get("imprint_delta"):
        message = bytes([message[0] ^ 1]) + message[1:]
    nonce += dev.get("nonce_delta", 0)
    now = at or dev.get("generated", datetime.datetime.now(UTC).replace(microsecond=0))
    serial = dev.get("serial", int.from_bytes(os.urandom(19), "big") | 1)

    tst_fields = [integer(1), oid(dev.get("policy", POLICY)),
                  seq(alg(SHA256), octets(message)), integer(serial),
                  gentime(now, dev.get("fraction", ""))]
    if dev.get("accuracy"):
        tst_fields.append(seq(integer(1)))
    if not dev.get("no_nonce"):
        tst_fields.append(integer(nonce))
    if dev.get("tsa_name"):
        tst_fields.append(explicit(0, explicit(4, name(ISSUER_CN))))
    tst = seq(*tst_fields)

    leaf_name = dev.get("leaf", "leaf")
    leaf = read(f"{d}/{leaf_name}.der")
    leaf_key = f"{d}/{LEAVES[leaf_name][0]}.key"
    signing = now + datetime.timedelta(seconds=dev.get("signing_offset", 0))
    digest = hashlib.sha256(tst).digest()
    if dev.get("digest_delta"):
        digest = bytes([digest[0] ^ 1]) + digest[1:]

    # The leaf's issuer Name and serial, straight from its TBSCertificate.
    tbs = elements(parse(leaf)[1])[0][1]
    tbs_fields = elements(tbs)
    leaf_serial = tlv(0x02, tbs_fields[1][1])
    leaf_issuer = tlv(0x30, tbs_fields[3][1])
    issuer_serial = seq(seq(explicit(4, leaf_issuer)), leaf_serial)

    def ess(h, *more):
        return seq(seq(seq(octets(h), *more)))

    with_is = [issuer_serial] if dev.get("ess_issuer_serial") else []
    attrs = {
        CONTENT_TYPE: set_of(oid(TST_INFO)),
        SIGNING_TIME: set_of(gentime(signing) if dev.get("signing_generalized") else x509time(signing)),
        SIGNING_CERT: set_of(ess(hashlib.sha1(leaf).digest(), *with_is)),
        MESSAGE_DIGEST: set_of(octets(digest)),
        SIGNING_CERT_V2: set_of(ess(hashlib.sha256(leaf).digest(), *with_is)),
    }
    if "drop_attr" in dev:
        del attrs[dev["drop_attr"]]
    encoded = [seq(oid(k), v) for k, v in attrs.items()]
    if dev.get("extra_attr"):
        encoded.append(seq(oid("1.2.840.113549.1.9.52"), set_of(seq(alg(SHA256)))))
    encoded.sort()
    if dev.get("unsorted"):
        encoded.reverse()
    signed = set_of(*encoded, sort=False)
    signature = sign(leaf_key, signed)
    if dev.get("flip_signature"):
        signature = signature[:-1] + bytes([signature[-1] ^ 1])

    signer = seq(integer(1), seq(leaf_issuer, leaf_serial), alg(dev.get("digest_alg", SHA256)),
                 tlv(0xA0, signed[2 if signed[1] < 0x80 else 2 + (signed[1] & 0x7F):]),
                 alg(dev.get("sig_alg", RSA)), octets(signature))
    cert_names = dev.get("certs", ["leaf", "issuer"])
    if cert_names is not None:
        cert_names = [leaf_name if c == "leaf" else c for c in cert_names]
    algs = [alg(SHA256)] + ([alg(SHA1)] if dev.get("two_algs") else [])
    sd_fields = [integer(dev.get("sd_version", 3)), set_of(*algs),
                 seq(oid(TST_INFO), explicit(0, octets(tst)))]
    if cert_names is not None:
        sd_fields.append(tlv(0xA0, b"".join(read(f"{d}/{c}.der") for c in cert_names)))
    if dev.get("crl"):
        sd_fields.append(tlv(0xA1, b""))
    sd_fields.append(set_of(signer))
    token = seq(oid(SIGNED_DATA), explicit(0, seq(*sd_fields)))
    status = seq(integer(dev.get("status", 0)))
    body = status + token
    out = tlv(0x30, body)
    if "size" in dev:
        # Trailing elements of the response are ignored: pad it to the exact size.
        want = dev["size"]
        pad = want - len(out) - 8
        while len(tlv(0x30, body + octets(b"\x00" * pad))) < want:
            pad += 1
        while len(tlv(0x30, body + octets(b"\x00" * pad))) > want:
            pad -= 1
        out = tlv(0x30, body + octets(b"\x00" * pad))
        assert len(out) == want, (len(out), want)
    if dev.get("trailing"):
        out += b"\x00"
    # What the node keeps of this reply, laid out here independently of the node's code.
    compact = (bytes([1]) + int(now.timestamp()).to_bytes(8, "big", signed=True)
               + int(signing.timestamp()).to_bytes(8, "big", signed=True)
               + (serial % (1 << 160)).to_bytes(20, "big") + (nonce % (1 << 128)).to_bytes(16, "big")
               + signature)
    write(f"{d}/expected-compact.bin", compact)
    write(f"{d}/expected-bundle.bin", leaf + read(f"{d}/issuer.der"))
    return out


# ---- HTTP ----
HTTP_MODES = {
    "http-500": (500, "application/timestamp-reply"),
    "http-302": (302, "application/timestamp-reply"),
    "content-type-missing": (200, None),
    "content-type-other": (200, "application/octet-stream"),
    "content-type-broken": (200, "application/"),
    "content-type-params": (200, 'Application/TimeStamp-Reply; charset="x"'),
}


def serve(d):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            req = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            write(f"{d}/last-request.der", req)
            write(f"{d}/last-headers.txt", str(self.headers).encode())
            try:
                mode = read(f"{d}/mode").decode().strip()
            except FileNotFoundError:
                mode = "good"
            if mode == "slow":
                time.sleep(3)
                mode = "good"
            at = None
            if mode.startswith("at-"):  # a good stamp generated at that Unix time
                at = datetime.datetime.fromtimestamp(int(mode[3:]), UTC)
                mode = "good"
            status, ctype = HTTP_MODES.get(mode, (200, "application/timestamp-reply"))
            body = reply(d, mode if mode in DEVIATIONS else "good", req, at)
            if mode == "oversized-body":
                body = body + b"\x00" * 40000
            self.send_response(status)
            if status == 302:
                self.send_header("Location", "http://127.0.0.1:1/")
            if ctype is not None:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    write(f"{d}/port.tmp", str(srv.server_address[1]).encode())
    os.rename(f"{d}/port.tmp", f"{d}/port")
    srv.serve_forever()


def main():
    cmd, d = sys.argv[1], sys.argv[2]
    if cmd == "setup":
        setup(d)
    elif cmd == "reply":
        sys.stdout.buffer.write(reply(d, sys.argv[3], sys.stdin.buffer.read()))
    elif cmd == "serve":
        serve(d)
    elif cmd == "list":
        print("\n".join(DEVIATIONS))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()

// Writes BLS12-381 vectors from an independent implementation (@noble/curves) to stdout:
// hash-to-curve outputs, short signatures (G1 signatures, G2 keys) with their verdicts,
// and point encodings with their decoding verdicts. Deterministic: keys come from fixed
// seeds and signing has no randomness.
import { bls12_381 as bls } from '@noble/curves/bls12-381';
import { sha256 } from '@noble/hashes/sha2';

const DST = 'BLS_SIG_BLS12381G1_XMD:SHA-256_SSWU_RO_NUL_';
const short = bls.shortSignatures;
const r = bls.fields.Fr.ORDER;
const p = bls.fields.Fp.ORDER;

const hex = (b) => Buffer.from(b).toString('hex');
const enc = new TextEncoder();

function secretKey(i) {
  const d = sha256(enc.encode(`bls-interop-key-${i}`));
  let k = 0n;
  for (const b of d) k = (k << 8n) | BigInt(b);
  k = (k % (r - 1n)) + 1n;
  return k.toString(16).padStart(64, '0');
}

function roundMessage(round) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(round));
  return sha256(b);
}

function verdict(sigHex, msg, pkHex) {
  try {
    const sig = bls.G1.Point.fromHex(sigHex);
    const pk = bls.G2.Point.fromHex(pkHex);
    return short.verify(sig, short.hash(msg, DST), pk);
  } catch {
    return false;
  }
}

function decodes(Point, h) {
  try {
    const pt = Point.fromHex(h);
    return pt.toHex(true);
  } catch {
    return null;
  }
}
// The full point (x and y), which pins which y the sign bit selected.
function uncompressed(Point, h) {
  try {
    return Point.fromHex(h).toHex(false);
  } catch {
    return null;
  }
}

const flip = (h, i, mask) => {
  const b = Buffer.from(h, 'hex');
  b[i] ^= mask;
  return b.toString('hex');
};
const numHex = (v, bytes) => v.toString(16).padStart(bytes * 2, '0');

// hash_to_curve under the beacon DST: beacon-style messages and some plain ones.
const messages = [
  ...[1, 2, 3, 1000, 12345678, 4294967303, 2n ** 63n + 5n].map((n) => roundMessage(n)),
  enc.encode(''),
  enc.encode('abc'),
  new Uint8Array(200).fill(0xa5),
];
const hashToG1 = messages.map((m) => ({ msg: hex(m), point: short.hash(m, DST).toHex(true) }));

// Signatures and their verdicts.
const signatures = [];
const keys = [1, 2, 3].map(secretKey);
const pks = keys.map((k) => short.getPublicKey(k).toHex(true));
const rounds = [1, 2, 777, 19230000, 4294967303];
keys.forEach((sk, ki) => {
  rounds.forEach((round) => {
    const m = roundMessage(round);
    const sig = short.sign(short.hash(m, DST), sk).toHex(true);
    const add = (name, sigHex, msg, pkHex) =>
      signatures.push({ name, pk: pkHex, msg: hex(msg), sig: sigHex, valid: verdict(sigHex, msg, pkHex) });
    add(`key${ki} round${round}`, sig, m, pks[ki]);
    add(`key${ki} round${round} wrong message`, sig, roundMessage(round + 1), pks[ki]);
    add(`key${ki} round${round} wrong key`, sig, m, pks[(ki + 1) % pks.length]);
    add(`key${ki} round${round} negated`, flip(sig, 0, 0x20), m, pks[ki]);
  });
});
{
  const m = roundMessage(5);
  const sig = short.sign(short.hash(m, DST), keys[0]).toHex(true);
  const add = (name, sigHex, pkHex = pks[0]) =>
    signatures.push({ name, pk: pkHex, msg: hex(m), sig: sigHex, valid: verdict(sigHex, m, pkHex) });
  add('identity signature', 'c0' + '00'.repeat(47));
  add('compression flag cleared', flip(sig, 0, 0x80));
  add('infinity flag set', flip(sig, 0, 0x40));
  add('x not below p', numHex(p | (1n << 383n), 48));
  add('last byte changed', flip(sig, 47, 0x01));
  add('key sign flipped', sig, flip(pks[0], 0, 0x20));
  add('key byte changed', sig, flip(pks[0], 95, 0x01));
  add('identity key', sig, 'c0' + '00'.repeat(95));
}

// Encodings: decoded and re-encoded, or refused.
const g1Encodings = [];
const g2Encodings = [];
const addG1 = (h) =>
  g1Encodings.push({ hex: h, decoded: decodes(bls.G1.Point, h), affine: uncompressed(bls.G1.Point, h) });
const addG2 = (h) =>
  g2Encodings.push({ hex: h, decoded: decodes(bls.G2.Point, h), affine: uncompressed(bls.G2.Point, h) });
for (const h of hashToG1.slice(0, 3)) {
  addG1(h.point);
  addG1(flip(h.point, 0, 0x20));
  addG1(flip(h.point, 20, 0x10));
}
for (let x = 0n; x < 12n; x++) addG1(numHex(x | (1n << 383n), 48));
addG1('c0' + '00'.repeat(47));
addG1('e0' + '00'.repeat(47));
addG1('c0' + '00'.repeat(46) + '01');
addG1(numHex((p - 1n) | (1n << 383n), 48));
for (const pk of pks) {
  addG2(pk);
  addG2(flip(pk, 0, 0x20));
  addG2(flip(pk, 60, 0x04));
}
// Multiples of the generator whose y halves disagree on which is the larger: they pin the
// order in which the sign rule compares the two halves.
for (const k of [2n, 5n, 9n]) {
  const h = bls.G2.Point.BASE.multiply(k).toHex(true);
  addG2(h);
  addG2(flip(h, 0, 0x20));
}
for (let x = 0n; x < 8n; x++) addG2(numHex(1n << 383n, 48) + numHex(x, 48));
for (let x = 1n; x < 5n; x++) addG2(numHex((1n << 383n) | x, 48) + numHex(0n, 48));
addG2('c0' + '00'.repeat(95));
addG2('c0' + '00'.repeat(94) + '01');
addG2(numHex(1n << 383n, 48) + numHex(p, 48));

process.stdout.write(
  JSON.stringify({ dst: DST, hash_to_g1: hashToG1, signatures, g1_encodings: g1Encodings, g2_encodings: g2Encodings }, null, 1) + '\n',
);

// The reference side of the benchmark: verifies the same short signatures with
// @noble/curves and prints microseconds per verification.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const dir = new URL('../../tests/bls_interop/', import.meta.url);
const require = createRequire(new URL('package.json', dir));
const { bls12_381: bls } = await import(pathToFileURL(require.resolve('@noble/curves/bls12-381')));
const vectors = JSON.parse(readFileSync(new URL('vectors.json', dir)));
const cases = vectors.signatures.filter((s) => s.valid);
const short = bls.shortSignatures;
const DST = vectors.dst;
const hexToBytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));

const seconds = Number(process.argv[2] ?? 3);
let n = 0;
const verifyOne = (c) => {
  // Same work as the C++ side: decode key and signature, hash the message, pair.
  const ok = short.verify(c.sig, short.hash(hexToBytes(c.msg), DST), c.pk);
  if (!ok) throw new Error('reference rejected a valid signature');
};
for (const c of cases) verifyOne(c);  // warm-up
const start = process.hrtime.bigint();
const deadline = start + BigInt(Math.round(seconds * 1e9));
let now = start;
while (now < deadline) {
  verifyOne(cases[n % cases.length]);
  n++;
  now = process.hrtime.bigint();
}
const us = Number(now - start) / 1000 / n;
console.log(JSON.stringify({ verify_us: us, count: n }));

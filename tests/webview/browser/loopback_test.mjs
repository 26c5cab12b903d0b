// Drives the loopback host from Debian's chromium through playwright-core:
// the session, an RPC, a drop of a file's bytes, refused requests, the
// heartbeat and quit. Chromium is kept off the network: every host name but
// the loopback ones fails to resolve, and background services are off.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import { launch, startPeer } from './chromium.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
// A made-up name for the loopback address stands for a rebinding attacker's.
const browser = await launch('MAP rebind.ekv.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1');
const { child: peer, exited, url, drops, origin } = await startPeer(peerPath, [frontendDir]);
const info = { url, drops };
assert.match(info.url, /^http:\/\/127\.0\.0\.1:\d+\/index\.html#[0-9a-f]{64}$/);
let failed = false;
try {
  const page = await browser.newPage();
  // Nothing but the host may be asked for anything.
  const foreign = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/')) foreign.push(r.url());
  });
  const loaded = await page.goto(info.url);
  assert.equal(loaded.status(), 200);

  const result = await page.evaluate(async () => {
    const post = async (path, body, headers = {}) => {
      const r = await fetch(path, {
        method: 'POST', body, headers, credentials: 'same-origin', redirect: 'error', cache: 'no-store',
      });
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    };
    const token = location.hash.slice(1);
    history.replaceState(null, '', location.pathname);
    const out = {};
    out.noSession = await post('/rpc', JSON.stringify({ method: 'Echo', args: [1] }));
    out.badToken = await post('/session', JSON.stringify({ token: '0'.repeat(64) }));
    out.session = await post('/session', JSON.stringify({ token }));
    out.again = await post('/session', JSON.stringify({ token }));
    const nonce = out.session.body && out.session.body.nonce;
    const auth = { 'X-Kestrowin-Session': nonce };
    out.wrongNonce = await post('/rpc', JSON.stringify({ method: 'Echo', args: [1] }),
      { 'X-Kestrowin-Session': 'f'.repeat(64) });
    out.rpc = await post('/rpc', JSON.stringify({ method: 'Echo', args: ['é', 2, { a: [true, null] }] }), auth);
    out.fail = await post('/rpc', JSON.stringify({ method: 'Fail', args: ['wallet is locked'] }), auth);
    out.nothing = await post('/rpc', JSON.stringify({ method: 'Nothing', args: [] }), auth);
    out.heartbeat = await post('/heartbeat', '', auth);
    const file = new File(['dropped bytes \u00e9'], 'résumé 1.txt', { type: 'text/plain' });
    out.drop = await post('/drop', file, {
      ...auth,
      'Content-Type': 'application/octet-stream',
      'X-Kestrowin-Filename': encodeURIComponent(file.name),
    });
    out.dropNoSession = await post('/drop', file, { 'X-Kestrowin-Filename': 'x' });
    window.ekvNonce = nonce;
    return out;
  });

  assert.equal(result.noSession.status, 401);
  assert.equal(result.badToken.status, 403);
  assert.equal(result.session.status, 200);
  assert.match(result.session.body.nonce, /^[0-9a-f]{64}$/);
  assert.equal(result.again.status, 403, 'the token is single-use');
  assert.equal(result.wrongNonce.status, 401);
  assert.deepEqual(result.rpc, { status: 200, body: { value: ['é', 2, { a: [true, null] }] } });
  assert.deepEqual(result.fail.body, { error: 'wallet is locked' });
  assert.notEqual(result.fail.status, 200);
  assert.deepEqual(result.nothing, { status: 204, body: null });
  assert.equal(result.heartbeat.status, 204);
  assert.equal(result.drop.status, 200);
  const staged = result.drop.body.value;
  assert.ok(staged.startsWith(info.drops + '/') && staged.endsWith('/résumé 1.txt'), staged);
  assert.equal(readFileSync(staged, 'utf8'), 'dropped bytes \u00e9');
  assert.equal(result.dropNoSession.status, 401);
  // The same host under another name is another origin, as a rebinding page would be.
  const other = await browser.newPage();
  const renamed = await other.goto(info.url.replace('127.0.0.1', 'rebind.ekv.test'));
  assert.equal(renamed.status(), 403);
  const sneaky = await other.evaluate(async (nonce) => {
    const r = await fetch('/rpc', {
      method: 'POST', headers: { 'X-Kestrowin-Session': nonce }, body: '{"method":"Echo","args":[]}',
    });
    return r.status;
  }, result.session.body.nonce);
  assert.equal(sneaky, 403, 'even with the nonce, another origin is refused');
  assert.deepEqual(foreign, []);

  const quit = await page.evaluate(async () => {
    const r = await fetch('/quit', { method: 'POST', headers: { 'X-Kestrowin-Session': window.ekvNonce } });
    return r.status;
  });
  assert.equal(quit, 204);


  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
  assert.equal(code, 0, 'the host ends after quit');
  console.log('webview browser test passed');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  if (peer.exitCode === null) peer.kill('SIGKILL');
}
process.exit(failed ? 1 : 0);

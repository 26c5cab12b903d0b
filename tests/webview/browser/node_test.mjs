// The front end against a real node service: "portable.js" in chromium,
// through the loopback host, over the desktop App of a development service on
// loopback. A new wallet is generated, revealed, confirmed and started; the
// host is quit from the page; a second host on the same folder shows unlock,
// where a wrong password fails under the field and the right one goes through
// the starting state to the dashboard.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, startPeer, watch, CSP_WATCH, until } from './chromium.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const SESSION_FAILED = 'Close this tab and reopen the Kestrowin application to start a local session.';
const PASSWORD = 'correct horse battery';
const SLOW = 180000;

const home = mkdtempSync(join(tmpdir(), 'ekv-frontend-node-'));
const env = {
  PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: tmpdir(),
  EKV_DATA_DIR: join(home, 'data'), EKV_LISTEN: '/ip4/127.0.0.1/tcp/0',
  ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
};
const browser = await launch();
const peers = [];
let failed = false;

async function host() {
  const peer = await startPeer(peerPath, [frontendDir], env);
  peers.push(peer);
  return peer;
}

async function quit(page, peer) {
  await page.click('#open-network');
  await page.click('#portable-quit');
  await until('the blank page', () => page.url() === 'about:blank', SLOW);
  const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('timeout'), 60000))]);
  assert.equal(code, 0, 'the host ends after quit');
  assert.ok(peer.lines.includes('closed running=false'), peer.lines.join('\n'));
}

try {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(CSP_WATCH);
  const visible = (page, selector) => page.isVisible(selector);

  // A new wallet.
  const first = await host();
  const page = await context.newPage();
  const faults = watch(page, first.origin);
  await page.goto(first.url);
  await until('the phrase', async () => (await visible(page, '#screen-setup')) &&
    (await page.$$eval('#phrase-list li', (l) => l.length)) === 12 && !(await visible(page, '#busy-overlay')), SLOW);
  const address = await page.inputValue('#setup-address');
  assert.match(address, /^ekv1[a-z2-7]{40}$/);
  await page.click('#reveal-phrase');
  await page.check('#saved-words');
  await page.fill('#setup-password', PASSWORD);
  await page.fill('#setup-confirm', PASSWORD);
  if (await visible(page, '#consent')) await page.check('#consent');
  assert.equal(await page.isEnabled('#start-node'), true, await page.textContent('#allocation-line'));
  await page.click('#start-node');
  await until('the dashboard', async () => (await visible(page, '#screen-dashboard')) &&
    !(await visible(page, '#busy-overlay')), SLOW);
  assert.ok((await page.$$eval('#toasts .toast', (all) => all.map((t) => t.textContent)))
    .includes('Your local node is ready.'));
  assert.equal(await page.inputValue('#setup-password'), '', 'the page keeps no secret after the start');
  await quit(page, first);
  assert.deepEqual(faults.filter((f) => !f.startsWith('foreign request about:')), []);

  // The same folder again: unlock.
  const second = await host();
  const again = await context.newPage();
  const secondFaults = watch(again, second.origin);
  const states = [];
  again.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/rpc') && JSON.parse(r.postData() || '{}').method === 'GetState') {
      states.push(Date.now());
    }
  });
  await again.goto(second.url);
  await until('the unlock screen', () => visible(again, '#screen-unlock'), SLOW);
  await again.fill('#unlock-password', 'not the password');
  await again.click('#unlock-button');
  await until('the wrong password refused', () => visible(again, '#unlock-error'), SLOW);
  assert.match(await again.textContent('#unlock-error'), /password/i);
  assert.equal(await again.inputValue('#unlock-password'), '');
  assert.equal(await visible(again, '#screen-unlock'), true);

  let answered = 0;
  again.on('response', (r) => {
    if (r.url().endsWith('/rpc') && JSON.parse(r.request().postData() || '{}').method === 'Unlock') answered = Date.now();
  });
  await again.fill('#unlock-password', PASSWORD);
  await again.click('#unlock-button');
  await until('the dashboard after unlock', async () => answered && (await visible(again, '#screen-dashboard')), SLOW);
  // The answer is the starting state: the next request follows at once, not 4 s later.
  await until('the fast poll', () => states.some((t) => t > answered), 3000);
  await until('the started node', async () => !(await visible(again, '#sync-banner')) ||
    !(await again.textContent('#sync-banner')).startsWith('Opening your local vault.'), SLOW);
  assert.match(await again.textContent('#balance-value'), /^\d+\.\d{8}$/);

  // A spent token, in another tab.
  const third = await context.newPage();
  await third.goto(second.url);
  await until('the refused session', async () => (await third.textContent('#loading-detail')) === SESSION_FAILED, SLOW);
  await quit(again, second);
  assert.deepEqual(secondFaults, []);
  assert.deepEqual(await third.evaluate(() => window.__csp), []);
  console.log('webview node test passed');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  for (const peer of peers) if (peer.child.exitCode === null) peer.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

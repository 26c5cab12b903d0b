// "portable.js" against the real loopback host: the page gets its state
// through "/rpc", a reload reuses the tab's nonce, a drop is staged through
// "/drop" and reaches the page's drop handler, a reused token is refused with
// the transport's own text, the heartbeat keeps its period and "Quit
// Kestrowin" ends the host.
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, startPeer, watch, CSP_WATCH, until } from './chromium.mjs';

const [peerPath, frontendDir, goldenDir] = process.argv.slice(2);
const SESSION_FAILED = 'Close this tab and reopen the Kestrowin application to start a local session.';

const browser = await launch();
const peer = await startPeer(peerPath, [frontendDir, join(goldenDir, 'dashboard.json')]);
let failed = false;
try {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(CSP_WATCH);
  const page = await context.newPage();
  const faults = watch(page, peer.origin);
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push(new URL(r.url()).pathname);
  });
  const shows = (id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
  const toasts = () => page.$$eval('#toasts .toast', (all) => all.map((t) => t.textContent));

  // The page's timers run only when the test moves its clock.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(peer.url);
  await until('the dashboard', () => shows('screen-dashboard'));
  assert.equal(new URL(page.url()).hash, '', 'the token leaves the address at once');
  const nonce = await page.evaluate(() => sessionStorage.getItem('kestrowin.portable.session'));
  assert.match(nonce, /^[0-9a-f]{64}$/);
  assert.equal(await page.textContent('#balance-value'), '1.50000000');
  const surface = await page.evaluate(() => {
    const before = window.App;
    try {
      window.App = {};
    } catch {
      // strict code throws; the page's own code is not strict here
    }
    return {
      same: window.App === before,
      frozen: Object.isFrozen(window.App),
      count: Object.keys(window.App).length,
      starter: 'ImportTestStarter' in window.App,
      hints: 'ExportPeerHints' in window.App,
    };
  });
  assert.deepEqual(surface, { same: true, frozen: true, count: 41, starter: false, hints: false });
  const failure = await page.evaluate(() => window.App.QuoteDroppedFile('x').then(() => 'resolved', (e) => e.message));
  assert.equal(failure, 'quote asked for x', 'a failure arrives with the node\'s text');

  // The heartbeat: every 15,000 ms of the page's clock.
  const beats = () => posts.filter((p) => p === '/heartbeat').length;
  const before = beats();
  await page.clock.runFor(14999);
  assert.equal(beats(), before);
  await page.clock.runFor(1);
  await until('a heartbeat', () => beats() === before + 1);

  // One file dropped on the upload zone is staged by the host and its path
  // handed to the page; two files are refused before anything is sent.
  await page.click('#tab-files');
  const drop = (names) => page.evaluate((list) => {
    const zone = document.getElementById('upload-zone');
    const r = zone.getBoundingClientRect();
    const data = new DataTransfer();
    for (const name of list) data.items.add(new File([`bytes of ${name}`], name));
    zone.dispatchEvent(new DragEvent('drop', {
      bubbles: true, cancelable: true, dataTransfer: data, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2,
    }));
  }, names);
  await drop(['notes 1.txt']);
  const staged = await until('the staged path', async () =>
    (await toasts()).find((t) => t.startsWith('quote asked for ')));
  const path = staged.slice('quote asked for '.length);
  assert.ok(path.startsWith(peer.drops + '/') && path.endsWith('/notes 1.txt'), path);
  const drops = posts.filter((p) => p === '/drop').length;
  await drop(['a.txt', 'b.txt']);
  await until('the one-file toast', async () =>
    (await toasts()).includes('Please upload one file at a time so you can review its cost.'));
  assert.equal(posts.filter((p) => p === '/drop').length, drops, 'two files send nothing');

  // A reload has no fragment: the tab's nonce carries on.
  await page.reload();
  await until('the dashboard after a reload', () => shows('screen-dashboard'));

  // The same start page in another tab: the token was spent.
  const second = await context.newPage();
  const secondFaults = watch(second, peer.origin);
  await second.goto(peer.url);
  await until('the refused session', async () => (await second.textContent('#loading-detail')) === SESSION_FAILED);
  assert.equal(await second.textContent('#loading-title'), 'Could not open the local node');
  assert.ok(await second.evaluate(() => document.getElementById('loading-spinner').hidden));
  assert.deepEqual(await second.$$eval('#toasts .toast.error', (all) => all.map((t) => t.textContent)),
    [SESSION_FAILED]);
  assert.deepEqual(await second.evaluate(() => window.__csp), []);
  assert.deepEqual(secondFaults, []);

  // Quit from the network settings dialog ends the host and blanks the page.
  await page.click('#open-network');
  await page.click('#portable-quit');
  await until('the blank page', () => page.url() === 'about:blank');
  const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
  assert.equal(code, 0, 'the host ends after quit');
  assert.deepEqual(faults, []);
  console.log('webview portable test passed');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  if (peer.child.exitCode === null) peer.child.kill('SIGKILL');
}
process.exit(failed ? 1 : 0);

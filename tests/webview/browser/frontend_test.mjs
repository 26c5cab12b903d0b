// The front end in chromium against a fake bound object: an init script
// stands in for the window's `App` and `Native`, answering from tables of the
// app's golden state records; the page's clock moves only when a case moves
// it. Served by the loopback host, so the page runs under its real headers.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, startPeer, watch, CSP_WATCH, until } from './chromium.mjs';

const [peerPath, frontendDir, goldenDir] = process.argv.slice(2);
const golden = (name) => JSON.parse(readFileSync(join(goldenDir, `${name}.json`), 'utf8'));
const SETUP = golden('setup');
const UNLOCK = golden('unlock');
const NETWORK = golden('network');
const DASHBOARD = golden('dashboard');
const COMMITTEE = golden('dashboard_committee');
const PROVISIONAL = golden('provisional');
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const WALLET = { mnemonic: PHRASE, address: 'ekv1newwallet' };
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
const METHODS = [
  'GetState', 'GenerateWallet', 'RestoreWallet', 'StartNode', 'Unlock', 'ShutdownNode', 'ResizeAllocation',
  'CreateTestNetwork', 'JoinTestNetwork', 'ExportNetworkInvite', 'ImportTestStarter', 'PickNetworkConfig',
  'MonitorStatus', 'ImportMonitor', 'RemoveMonitor', 'GetFileTransport', 'SetFileTransport', 'ChooseUpload',
  'QuoteDroppedFile', 'RequoteStorage', 'Upload', 'RetryStorage', 'Download', 'DeleteFile', 'BackupCatalog',
  'ImportCatalog', 'Send', 'CancelQueuedTransfer', 'ClaimWelcomeBonus', 'PickParcelAttachment', 'PrepareParcel',
  'PayParcel', 'ParcelOutbox', 'RetryParcel', 'RecallParcel', 'DeleteOutboxParcel', 'ParcelInbox', 'ReadParcel',
  'SaveParcelAttachment', 'DeleteInboxParcel', 'GetPriceGovernance', 'VoteStoragePrice', 'ExportPeerHints',
];

// Runs in the page before its scripts. An answer is {value}, {error} or
// {hold: true} (kept until the case releases it); cases change answers
// through window.__fake.
function fakeRuntime({ names, answers, storage }) {
  for (const [key, value] of Object.entries(storage || {})) localStorage.setItem(key, value);
  window.__hidden = false;
  Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__hidden, configurable: true });
  const fake = { log: [], answers, holds: {}, drop: null, copy: true };
  fake.release = (name, outcome) => {
    const held = fake.holds[name].shift();
    if ('error' in outcome) held.reject(new Error(outcome.error));
    else held.resolve(outcome.value);
  };
  window.__fake = fake;
  const app = {};
  for (const name of names) {
    app[name] = (...args) => {
      fake.log.push({ name, args, at: Date.now() });
      const plan = fake.answers[name];
      if (plan && plan.hold) return new Promise((resolve, reject) => (fake.holds[name] ||= []).push({ resolve, reject }));
      if (plan && 'error' in plan) return Promise.reject(new Error(plan.error));
      return Promise.resolve(plan && plan.value !== undefined ? JSON.parse(JSON.stringify(plan.value)) : undefined);
    };
  }
  Object.defineProperty(window, 'App', { value: Object.freeze(app), enumerable: true });
  Object.defineProperty(window, 'Native', {
    value: Object.freeze({
      copyText: async () => fake.copy,
      onFileDrop: (fn) => { fake.drop = fn; },
      offFileDrop: () => { fake.drop = null; },
    }),
    enumerable: true,
  });
}

const browser = await launch();
const peer = await startPeer(peerPath, [frontendDir]);
const pages = [];

// A fresh page on the given answers; resolves once the first state request
// has been answered (or at once with native false).
async function open(answers, { native = true, storage = {}, before = null } = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
  await context.addInitScript(CSP_WATCH);
  if (before) await context.addInitScript(before);
  if (native) await context.addInitScript(fakeRuntime, { names: METHODS, answers, storage });
  const page = await context.newPage();
  const faults = watch(page, peer.origin);
  pages.push({ page, faults, context });
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(`${peer.origin}/index.html`);
  await page.waitForFunction(() => document.readyState === 'complete');
  if (native) await until('the first state request', async () => (await calls(page, 'GetState')).length > 0);
  await settle(page);
  return page;
}

const calls = (page, name) => page.evaluate((n) => window.__fake.log.filter((c) => c.name === n), name);
const answer = (page, name, plan) => page.evaluate(([n, p]) => { window.__fake.answers[n] = p; }, [name, plan]);
const release = (page, name, outcome) => page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]);
const shows = (page, selector) => page.isVisible(selector);
const textOf = (page, selector) => page.textContent(selector);
const toasts = (page) => page.$$eval('#toasts .toast', (all) => all.map((t) => ({ text: t.textContent,
  error: t.classList.contains('error') })));
const screen = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.screen'))
  .filter((s) => !s.hidden).map((s) => s.dataset.screen).join(','));
// Lets the page's promise chains run out (fake answers resolve at once).
// A message round trip is a task of its own, which the paused clock leaves alone.
const settle = async (page) => {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((r) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => r();
      channel.port2.postMessage(0);
    }));
  }
};
const now = (page) => page.evaluate(() => Date.now());

// Moves the clock to the next state request and lets it render.
async function poll(page) {
  const count = (await calls(page, 'GetState')).length;
  // Steps of the shortest delay: at most one request per step.
  for (let i = 0; i < 4200 && (await calls(page, 'GetState')).length === count; i += 350) {
    await page.clock.runFor(350);
  }
  await settle(page);
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('the served head: the exact policy, one style sheet, one deferred script last', async () => {
  const served = await (await fetch(`${peer.origin}/index.html`)).text();
  const meta = served.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
  assert.ok(meta, 'the policy is a meta element of the served page');
  assert.equal(meta[1], CSP);
  const page = await open({ GetState: { value: DASHBOARD } });
  const head = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name="viewport"]').content,
    scheme: document.querySelector('meta[name="color-scheme"]').content,
    title: document.title,
    sheets: Array.from(document.querySelectorAll('link[rel="stylesheet"]')).map((l) => l.getAttribute('href')),
    scripts: Array.from(document.scripts).map((s) => [s.getAttribute('src'), s.defer,
      s === document.body.lastElementChild]),
    inline: Array.from(document.querySelectorAll('*')).filter((el) => el.hasAttribute('style') ||
      Array.from(el.attributes).some((a) => a.name.startsWith('on'))).length,
    icons: Array.from(document.querySelectorAll('svg.icon-library symbol')).map((s) => s.id.slice(5)),
    dialogs: Array.from(document.querySelectorAll('dialog')).map((d) => d.id),
    transports: document.querySelectorAll('[data-transport-slot] .transport-panel h3').length,
  }));
  assert.deepEqual(head, {
    lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', scheme: 'dark',
    title: 'Kestrowin Deroz · Private storage, shared space', sheets: ['style.css'],
    scripts: [['app.js', true, true]], inline: 0,
    icons: ['shard', 'drive', 'folder', 'arrow-up', 'arrow-down', 'download', 'upload', 'lock', 'network',
      'wallet', 'copy', 'close', 'clock', 'file', 'info', 'power'],
    dialogs: ['parcel-dialog', 'governance-dialog', 'wallet-dialog', 'upload-dialog', 'space-dialog',
      'network-dialog', 'removal-dialog', 'retry-dialog', 'overview-dialog', 'devnet-dialog'],
    transports: 2,
  });
});

test('screen choice and breadcrumb follow the state', async () => {
  const rows = [
    [SETUP, 'setup', 'Kestrowin', 'Set up your node', true],
    [UNLOCK, 'unlock', 'Kestrowin', 'Unlock wallet', true],
    [NETWORK, 'network', 'Kestrowin', 'Choose a network', true],
    [DASHBOARD, 'dashboard', 'Workspace', 'Provide Space', false],
  ];
  for (const [state, shown, root, current, onboarding] of rows) {
    const page = await open({ GetState: { value: state }, GenerateWallet: { value: WALLET } });
    assert.equal(await screen(page), shown, state.screen);
    assert.equal(await textOf(page, '#crumb-root'), root);
    assert.equal(await textOf(page, '#crumb-current'), current);
    assert.equal(await shows(page, '#sidebar'), !onboarding, `${shown}: sidebar`);
    assert.equal(await shows(page, '#balance-chip'), !onboarding, `${shown}: balance chip`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('crumb-root')).color),
      onboarding ? 'rgb(224, 184, 107)' : 'rgb(142, 151, 149)', `${shown}: root colour`);
  }
  // An invalid record is a failed request: the loading screen keeps its failure.
  const page = await open({ GetState: { value: { ...DASHBOARD, screen: 'home' } } });
  assert.equal(await screen(page), 'loading');
  assert.equal(await textOf(page, '#loading-title'), 'Could not open the local node');
  assert.equal(await textOf(page, '#loading-detail'), 'The backend returned an invalid application state.');
  assert.equal(await shows(page, '#loading-spinner'), false);
  await answer(page, 'GetState', { value: DASHBOARD });
  await poll(page);
  assert.equal(await screen(page), 'dashboard', 'a later answer recovers');
});

test('tabs: click, keys and the brand', async () => {
  const page = await open({ GetState: { value: DASHBOARD } });
  const selected = () => page.evaluate(() => ({
    tab: document.querySelector('[role="tab"][aria-selected="true"]').dataset.tab,
    focus: document.activeElement.id,
    crumb: document.getElementById('crumb-current').textContent,
    host: !document.getElementById('panel-host').hidden,
    files: !document.getElementById('panel-files').hidden,
  }));
  await page.click('#tab-files');
  assert.deepEqual(await selected(), { tab: 'files', focus: 'tab-files', crumb: 'My Files', host: false, files: true });
  for (const [key, tab] of [['Home', 'host'], ['End', 'files'], ['ArrowLeft', 'host'], ['ArrowDown', 'files'],
    ['ArrowRight', 'host']]) {
    await page.keyboard.press(key);
    const now = await selected();
    assert.equal(now.tab, tab, key);
    assert.equal(now.focus, `tab-${tab}`, `${key} moves focus`);
    assert.equal(now.crumb, tab === 'host' ? 'Provide Space' : 'My Files');
  }
  await page.click('#tab-files');
  await page.click('#brand');
  assert.equal((await selected()).tab, 'host');
});

test('the sync banner, the breakpoints and reduced motion', async () => {
  const rows = [
    [DASHBOARD, null],
    [COMMITTEE, 'Showing the last local balance. You can draft messages and select files while the ledger syncs. Payments wait for synchronization.'],
    [PROVISIONAL, 'Opening your local vault. You can copy your address, write a message or choose a file.'],
  ];
  for (const [state, banner] of rows) {
    const page = await open({ GetState: { value: state } });
    assert.equal(await shows(page, '#sync-banner'), banner !== null);
    if (banner) assert.equal(await textOf(page, '#sync-banner'), banner);
  }
  const page = await open({ GetState: { value: SETUP }, GenerateWallet: { value: WALLET } });
  await page.setViewportSize({ width: 700, height: 800 });
  assert.equal(await shows(page, '#sidebar'), false, 'onboarding hides the top band too');
  await answer(page, 'GetState', { value: DASHBOARD });
  await poll(page);
  assert.equal(await shows(page, '#sidebar'), true);
  const band = await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
  assert.equal(band, 700, 'the sidebar is a band across the top');
  await page.setViewportSize({ width: 640, height: 800 });
  assert.equal(await shows(page, '#invite-notice'), false, 'a hidden element stays hidden at every width');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await answer(page, 'GetState', { error: 'gone' });
  await poll(page);
  const spin = await page.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.spinner')).animationDuration));
  assert.ok(spin < 0.01, `reduced motion: ${spin}s`);
});

test('one busy operation at a time', async () => {
  const page = await open({ GetState: { value: SETUP }, GenerateWallet: { hold: true } });
  const look = () => page.evaluate(() => ({
    busy: document.body.classList.contains('busy'),
    inert: document.getElementById('app-shell').inert,
    overlay: !document.getElementById('busy-overlay').hidden,
    title: document.getElementById('busy-title').textContent,
    detail: document.getElementById('busy-detail').textContent,
  }));
  assert.deepEqual(await look(), { busy: true, inert: true, overlay: true, title: 'Preparing your wallet',
    detail: 'Generating your recovery phrase on this computer.' });
  // The shell is inert, so only a programmatic submit can try a second one.
  await page.evaluate((phrase) => {
    document.getElementById('restore-phrase').value = phrase;
    document.getElementById('restore-form').requestSubmit();
  }, PHRASE);
  await settle(page);
  assert.equal(await textOf(page, '#setup-error'), 'Please wait for the current operation to finish.');
  assert.equal((await calls(page, 'RestoreWallet')).length, 0);
  await release(page, 'GenerateWallet', { value: WALLET });
  await settle(page);
  assert.deepEqual(await look(), { busy: false, inert: false, overlay: false, title: 'Working…',
    detail: 'Please keep Kestrowin open.' });
  assert.equal(await page.$$eval('#phrase-list li', (l) => l.length), 12);
});

test('a state answer that raced a busy operation is dropped; busy and hidden pages skip ticks', async () => {
  const page = await open({ GetState: { value: { ...UNLOCK, canExportInvite: true } } });
  await answer(page, 'GetState', { hold: true });
  await poll(page);
  await answer(page, 'ExportNetworkInvite', { hold: true });
  await page.click('#unlock-invite');
  await settle(page);
  assert.equal(await textOf(page, '#busy-title'), 'Saving network invitation');
  await answer(page, 'GetState', { value: DASHBOARD });
  const count = (await calls(page, 'GetState')).length;
  await page.clock.runFor(12000);
  assert.equal((await calls(page, 'GetState')).length, count, 'no request while busy');
  await release(page, 'ExportNetworkInvite', { value: '/home/u/kestrowin-network.json' });
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'Network invitation saved to /home/u/kestrowin-network.json'));
  // Answered once the busy operation is over, the old request is still stale.
  await release(page, 'GetState', { value: { ...DASHBOARD, status: 'stale' } });
  await settle(page);
  assert.equal(await screen(page), 'unlock', 'the answer from before the busy operation is not rendered');
  await poll(page);
  assert.equal(await screen(page), 'dashboard', 'the chain went on');

  await page.evaluate(() => { window.__hidden = true; });
  const hidden = (await calls(page, 'GetState')).length;
  await page.clock.runFor(20000);
  assert.equal((await calls(page, 'GetState')).length, hidden, 'no request while hidden');
  await page.evaluate(() => { window.__hidden = false; });
  await page.clock.runFor(4000);
  assert.equal((await calls(page, 'GetState')).length, hidden + 1, 'the chain survives a hidden page');
});

test('poll delays follow the state', async () => {
  const quiet = { ...DASHBOARD, files: [] };
  const flow = { 'upload-1': { direction: 'upload', acknowledged: 0, receiptRate: 0, bytes: 1, total: 2, rate: 1,
    target: 1 } };
  const pendingFile = { ...DASHBOARD.files[0], status: 'Stored · UPLOAD PENDING elsewhere' };
  const rows = [
    ['host', quiet, 4000],
    ['host', PROVISIONAL, 350],
    ['host', COMMITTEE, 1200],
    ['host', { ...quiet, transfers: flow }, 4000],
    ['files', { ...quiet, transfers: flow }, 900],
    ['files', { ...quiet, files: [pendingFile] }, 900],
    ['files', quiet, 4000],
    ['files', { ...COMMITTEE, starting: true }, 350],
  ];
  const page = await open({ GetState: { value: quiet } });
  for (const [tab, state, delay] of rows) {
    await page.click(`#tab-${tab}`);
    await answer(page, 'GetState', { value: state });
    await poll(page);
    const log = await calls(page, 'GetState');
    const due = log[log.length - 1].at + delay - (await now(page));
    await page.clock.runFor(due - 1);
    assert.equal((await calls(page, 'GetState')).length, log.length, `${tab} ${state.screen}: not before ${delay}`);
    await page.clock.runFor(1);
    assert.equal((await calls(page, 'GetState')).length, log.length + 1, `${tab}: at ${delay} ms`);
    await settle(page);
  }
});

test('failing requests: one toast a row, status unavailable, toasts cut and capped', async () => {
  const page = await open({ GetState: { value: DASHBOARD } });
  await answer(page, 'GetState', { error: 'node unreachable' });
  for (let i = 0; i < 3; i++) await poll(page);
  assert.deepEqual(await toasts(page), [{ text: 'node unreachable', error: true }]);
  assert.equal(await textOf(page, '#node-status-text'), 'Status unavailable');
  assert.equal(await page.evaluate(() => document.getElementById('node-status').classList.contains('online')), false);
  await answer(page, 'GetState', { value: DASHBOARD });
  await poll(page);
  assert.equal(await textOf(page, '#node-status-text'), 'Online');
  await answer(page, 'GetState', { error: 'node unreachable again' });
  await poll(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'node unreachable again'), 'a success ends the row');

  const invite = await open({ GetState: { value: { ...UNLOCK, canExportInvite: true } } });
  for (let i = 1; i <= 4; i++) {
    await answer(invite, 'ExportNetworkInvite', { error: `failure ${i}` });
    await invite.click('#unlock-invite');
    await settle(invite);
  }
  assert.deepEqual((await toasts(invite)).map((t) => t.text), ['failure 2', 'failure 3', 'failure 4']);
  await answer(invite, 'ExportNetworkInvite', { error: 'x'.repeat(1500) });
  await invite.click('#unlock-invite');
  await settle(invite);
  const last = (await toasts(invite)).pop();
  assert.equal(last.text, 'x'.repeat(1000));
  await invite.clock.runFor(10999);
  assert.equal((await toasts(invite)).length, 3, 'error toasts stay 11 s');
  await invite.clock.runFor(1);
  assert.equal((await toasts(invite)).length, 0);
  await answer(invite, 'ExportNetworkInvite', { value: '' });
  await invite.click('#unlock-invite');
  await settle(invite);
  assert.equal((await toasts(invite)).length, 0, 'a cancelled save says nothing');
  await answer(invite, 'ExportNetworkInvite', { value: '/tmp/kestrowin-network.json' });
  await invite.click('#unlock-invite');
  await settle(invite);
  assert.deepEqual(await toasts(invite), [{ text: 'Network invitation saved to /tmp/kestrowin-network.json', error: false }]);
  await invite.clock.runFor(6499);
  assert.equal((await toasts(invite)).length, 1);
  await invite.clock.runFor(1);
  assert.equal((await toasts(invite)).length, 0, 'a toast stays 6.5 s');

  // The first request failing leaves the loading screen with the failure.
  const first = await open({ GetState: { error: 'service directory is locked' } });
  assert.equal(await textOf(first, '#loading-title'), 'Could not open the local node');
  assert.equal(await textOf(first, '#loading-detail'), 'service directory is locked');
  assert.deepEqual(await toasts(first), [{ text: 'service directory is locked', error: true }]);
});

test('formatting of amounts, counters and sizes', async () => {
  const base = { ...DASHBOARD, files: [] };
  const rows = [
    [{ balance: '0.10000000' }, '#balance-value', '0.10000000'],
    [{ balance: '12' }, '#balance-value', '12'],
    [{ balance: '1e3' }, '#balance-value', '—'],
    [{ balance: '1.123456789' }, '#balance-value', '—'],
    [{ balance: 5 }, '#balance-value', '—'],
    [{ used: 999 }, '#vault-used', '999 B'],
    [{ used: 1500000 }, '#vault-used', '1.5 MB'],
    [{ used: 12345678 }, '#vault-used', '12.3 MB'],
    [{ used: 5000000000 }, '#vault-used', '5 GB'],
    [{ used: 1234 }, '#vault-used', '1.23 kB'],
    [{ used: 7e15 }, '#vault-used', '7,000 TB'],
    [{ used: -1 }, '#vault-used', '—'],
    [{ used: 1.5 }, '#vault-used', '—'],
    [{}, '#supply-remaining', '74,999,980'],
    [{}, '#welcome-remaining', '0.5'],
    [{ overview: { ...DASHBOARD.overview, welcomeRemaining: '99999.12000000' } }, '#welcome-remaining', '99,999.12'],
    [{ overview: { ...DASHBOARD.overview, height: '0' }, status: 'Waiting for peers' }, '#supply-remaining', '—'],
    [{ overview: { ...DASHBOARD.overview, height: '0' } }, '#supply-remaining', '74,999,980'],
  ];
  const page = await open({ GetState: { value: base } });
  for (const [change, selector, shown] of rows) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await textOf(page, selector), shown, JSON.stringify(change));
  }
  await answer(page, 'GetState', { value: base });
  await poll(page);
  assert.equal(await page.evaluate(() => document.getElementById('supply-meter').value), 74999980);
  await answer(page, 'GetState', { value: { ...base, overview: { ...DASHBOARD.overview, height: 'x' } } });
  await poll(page);
  assert.equal(await shows(page, '#supply-meter'), false, 'no meter without a confirmed ledger view');
});

test('the unread count and its read set', async () => {
  const inbox = [{ id: 'p1', sender: 'ekv1a' }, { id: 'p2', sender: 'ekv1b' }];
  const rows = [
    [DASHBOARD, '{broken', '2'],
    [DASHBOARD, '"p1"', '2'],
    [DASHBOARD, '["p1"]', '1'],
    [DASHBOARD, '["p1","p2","gone"]', null],
    [{ ...DASHBOARD, address: 'ekv1other' }, '["p1"]', '2'],
  ];
  for (const [state, stored, badge] of rows) {
    const page = await open({ GetState: { value: state }, ParcelInbox: { value: inbox } },
      { storage: { 'read-messages/ekv1golden': stored } });
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal((await calls(page, 'ParcelInbox')).length, 1);
    assert.equal(await shows(page, '#unread-badge'), badge !== null, stored);
    if (badge) {
      assert.equal(await textOf(page, '#unread-badge'), badge, stored);
      assert.equal(await page.getAttribute('#unread-badge', 'aria-label'), `${badge} unread messages`);
    }
  }
  // Not spend ready: the poll leaves the inbox alone.
  const syncing = await open({ GetState: { value: COMMITTEE }, ParcelInbox: { value: inbox } });
  await syncing.clock.runFor(15000);
  assert.equal((await calls(syncing, 'ParcelInbox')).length, 0);
});

// The setup screen with a phrase shown: fills the fields a row names.
async function fillSetup(page, { reveal = true, password = 'correct horse', confirm = password, saved = true,
  allocation = '50', consent = false } = {}) {
  if (reveal && !(await page.isVisible('#phrase-list'))) await page.click('#reveal-phrase');
  await page.fill('#allocation', allocation);
  await page.fill('#setup-password', password);
  await page.fill('#setup-confirm', confirm);
  await page.setChecked('#saved-words', saved);
  if (await page.isVisible('#consent')) await page.setChecked('#consent', consent);
}
const startEnabled = (page) => page.isEnabled('#start-node');

test('setup: what the start button waits for', async () => {
  const page = await open({ GetState: { value: SETUP }, GenerateWallet: { value: WALLET } });
  assert.equal((await calls(page, 'GenerateWallet')).length, 1);
  assert.equal(await page.inputValue('#setup-address'), 'ekv1newwallet');
  assert.equal(await shows(page, '#phrase-list'), false, 'the phrase starts hidden');
  await fillSetup(page, { reveal: false });
  assert.equal(await startEnabled(page), false, 'not revealed yet');
  await page.click('#reveal-phrase');
  assert.equal(await textOf(page, '#reveal-phrase'), 'Hide recovery phrase');
  assert.deepEqual(await page.$$eval('#phrase-list li', (l) => l.map((i) => i.textContent)), PHRASE.split(' '));
  assert.equal(await startEnabled(page), true);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await shows(page, '#phrase-list'), false, 'losing focus hides the phrase');
  assert.equal(await startEnabled(page), true, 'revealed once is enough');
  const rows = [
    [{ password: 'elevenchars' }, false, 'Selected: 50 GB. This reserves real disk space.'],
    [{ password: 'twelve chars' }, true, null],
    [{ password: 'twelve chars', confirm: 'twelve charz' }, false, null],
    [{ saved: false }, false, null],
    [{ allocation: '100000' }, false, 'Enter a whole number from 5 to 250 GB.'],
    [{ allocation: '12.5' }, false, 'Enter a whole number from 5 to 250 GB.'],
    [{ allocation: '4' }, false, null],
    [{ allocation: '251' }, false, null],
    [{ allocation: '250' }, true, 'Selected: 250 GB. This reserves real disk space.'],
    [{ allocation: '5' }, true, null],
  ];
  for (const [row, enabled, line] of rows) {
    await fillSetup(page, row);
    assert.equal(await startEnabled(page), enabled, JSON.stringify(row));
    if (line) assert.equal(await textOf(page, '#allocation-line'), line, JSON.stringify(row));
  }
  const presets = await page.$$eval('#allocation-presets .preset', (all) => all.map((p) => [p.textContent, p.disabled]));
  assert.deepEqual(presets, [['5 GB', false], ['50 GB', false], ['100 GB', false], ['500 GB', true], ['1 TB', true]]);
  await page.click('#allocation-presets [data-gb="100"]');
  assert.equal(await page.inputValue('#allocation'), '100');
  assert.equal(await page.inputValue('#allocation-slider'), '100');
  await page.$eval('#allocation-slider', (s) => {
    s.value = '42';
    s.dispatchEvent(new Event('input'));
  });
  assert.equal(await page.inputValue('#allocation'), '42');
  assert.equal(await textOf(page, '#allocation-ceiling'), '250 GB');

  // Restore: the word count is checked before anything is asked.
  await page.click('#toggle-restore');
  for (const count of [11, 13]) {
    await page.fill('#restore-phrase', Array(count).fill('word').join(' '));
    await page.click('#restore-button');
    assert.equal(await textOf(page, '#setup-error'), 'Enter exactly 12 recovery words. The backend verifies the checksum.');
  }
  assert.equal((await calls(page, 'RestoreWallet')).length, 0);
  const restored = 'zoo '.repeat(11) + 'wrong';
  await answer(page, 'RestoreWallet', { value: { mnemonic: restored, address: 'ekv1restored' } });
  await page.fill('#restore-phrase', `  ${restored}\n`);
  await page.click('#restore-button');
  await settle(page);
  assert.deepEqual((await calls(page, 'RestoreWallet')).map((c) => c.args), [[restored]]);
  assert.ok((await toasts(page)).some((t) => t.text === 'Wallet restored. Confirm your saved phrase before starting.'));
  assert.equal(await page.inputValue('#setup-address'), 'ekv1restored');
  assert.equal(await page.inputValue('#restore-phrase'), '');
  assert.equal(await shows(page, '#restore-form'), false);
  assert.equal(await shows(page, '#setup-error'), false);
  assert.equal(await page.isChecked('#saved-words'), false, 'a new phrase clears the confirmation');
  assert.equal(await startEnabled(page), false, 'the restored phrase must be revealed too');

  // Copying the public address.
  await page.click('#copy-setup-address');
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'Public value copied.' && !t.error));
  await page.evaluate(() => { window.__fake.copy = false; });
  await page.click('#copy-setup-address');
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'Could not copy to clipboard.' && t.error));
});

test('setup on a rotating network: the 10 GB floor and consent', async () => {
  const rotating = { ...SETUP, rotating: true, allocationMinGB: 10 };
  const page = await open({ GetState: { value: rotating }, GenerateWallet: { value: WALLET } });
  assert.equal(await page.inputValue('#allocation'), '10', 'the first state raises the field to the floor');
  assert.equal(await shows(page, '#consent-section'), true);
  await fillSetup(page, { allocation: '9', consent: true });
  assert.equal(await startEnabled(page), false);
  assert.equal(await textOf(page, '#allocation-line'), 'Enter a whole number from 10 to 250 GB.');
  assert.equal(await page.isDisabled('#allocation-presets [data-gb="5"]'), true);
  await fillSetup(page, { allocation: '10', consent: false });
  assert.equal(await startEnabled(page), false, 'consent is needed');
  await fillSetup(page, { allocation: '10', consent: true });
  assert.equal(await startEnabled(page), true);
  assert.equal(await textOf(page, '#network-box-help'), 'Reserve at least 10 GB. Verified space earns rewards even when empty. Two validators must confirm the first block. Eligible hosts can join the validator group automatically.');
  await answer(page, 'GetState', { value: { ...rotating, genesisID: 'f'.repeat(64) } });
  await poll(page);
  assert.equal(await page.isChecked('#consent'), false, 'another genesis clears the consent');

  const small = await open({ GetState: { value: { ...rotating, allocationMaxGB: 8 } }, GenerateWallet: { value: WALLET } });
  assert.equal(await textOf(small, '#allocation-line'), 'This volume cannot reserve the 10 GB minimum.');
  assert.equal(await small.isDisabled('#allocation-slider'), true);
});

test('setup: the network box', async () => {
  const rows = [
    [{ hourlyPayouts: true, genesisID: 'ab'.repeat(32) }, 'Kestrowin community network', 'Your vault hosts and shares encrypted pieces within your allocation. Two of three designated validators must confirm blocks. Regular rewards require verified storage under paid contracts.', true],
    [{ publicTestnet: true, automaticWelcome: true }, 'Public test network', 'Create your wallet and choose how much disk space to share. Your node connects to the public test network automatically. The first 100,000 wallet addresses each receive 1 EKV when the network confirms activation.', false],
    [{ hourlyPayouts: true, rotating: true, allocationMinGB: 10 }, 'Kestrowin community network', 'Reserve at least 10 GB. Verified space earns rewards even when empty. Two validators must confirm the first block. Eligible hosts can join the validator group automatically.', false],
    [{}, 'Shared test network', 'This wallet belongs to this computer. Use the network invitation to connect another computer.', false],
  ];
  for (const [change, label, help, genesis] of rows) {
    const page = await open({ GetState: { value: { ...SETUP, ...change } }, GenerateWallet: { value: WALLET } });
    assert.equal(await textOf(page, '#network-box-label'), label);
    assert.equal(await textOf(page, '#network-box-help'), help);
    assert.equal(await shows(page, '#network-box-genesis'), genesis);
    if (genesis) assert.equal(await textOf(page, '#network-box-genesis-id'), change.genesisID);
  }
});

test('starting: success, and failures that land on unlock or stay on setup', async () => {
  const page = await open({ GetState: { value: SETUP }, GenerateWallet: { value: WALLET },
    StartNode: { value: DASHBOARD } });
  await fillSetup(page);
  await page.click('#start-node');
  await settle(page);
  assert.deepEqual((await calls(page, 'StartNode')).map((c) => c.args), [['correct horse', 50, '', '']]);
  assert.equal(await screen(page), 'dashboard');
  assert.ok((await toasts(page)).some((t) => t.text === 'Your local node is ready.'));
  assert.equal(await page.inputValue('#setup-password'), '', 'secrets are cleared');
  assert.equal(await page.$$eval('#phrase-list li', (l) => l.length), 0);

  const toUnlock = await open({ GetState: { value: SETUP }, GenerateWallet: { value: WALLET },
    StartNode: { error: 'could not reserve the vault' } });
  await fillSetup(toUnlock);
  await answer(toUnlock, 'GetState', { value: { ...UNLOCK, startupError: undefined } });
  await toUnlock.click('#start-node');
  await settle(toUnlock);
  assert.equal(await screen(toUnlock), 'unlock');
  assert.equal(await textOf(toUnlock, '#unlock-error'), 'could not reserve the vault');

  const stays = await open({ GetState: { value: SETUP }, GenerateWallet: { value: WALLET },
    StartNode: { error: 'could not reserve the vault' } });
  await fillSetup(stays, { allocation: '77' });
  await stays.click('#start-node');
  await settle(stays);
  assert.equal(await screen(stays), 'setup');
  assert.equal(await textOf(stays, '#setup-error'), 'could not reserve the vault');
  assert.equal(await stays.$$eval('#phrase-list li', (l) => l.length), 12, 'the phrase is kept');
  assert.equal(await stays.inputValue('#allocation'), '77');
  assert.equal(await stays.inputValue('#setup-password'), 'correct horse');
  assert.equal(await stays.inputValue('#setup-confirm'), 'correct horse');
  assert.equal((await calls(stays, 'GenerateWallet')).length, 1, 'no second wallet');
  assert.equal(await startEnabled(stays), true, 'ready for another try');
});

test('network choice: create, back, and a cancelled invitation', async () => {
  const page = await open({ GetState: { value: NETWORK }, GenerateWallet: { value: WALLET },
    JoinTestNetwork: { value: NETWORK }, CreateTestNetwork: { value: { ...DASHBOARD, canExportInvite: true } } });
  assert.equal((await calls(page, 'GenerateWallet')).length, 0, 'no phrase before a choice');
  await page.click('#join-network');
  await settle(page);
  assert.equal(await screen(page), 'network', 'a cancelled picker changes nothing');
  assert.equal(await shows(page, '#network-error'), false);
  await page.click('#create-network');
  await settle(page);
  assert.equal(await screen(page), 'setup');
  assert.equal(await textOf(page, '#crumb-current'), 'Set up your node');
  assert.equal(await textOf(page, '#network-box-label'), 'First computer');
  assert.equal(await textOf(page, '#start-node'), 'Create network and start node');
  await page.click('#back-to-network');
  assert.equal(await screen(page), 'network');
  await page.click('#create-network');
  await settle(page);
  assert.equal((await calls(page, 'GenerateWallet')).length, 1, 'the pending phrase is shown again');
  await fillSetup(page, { allocation: '40' });
  await page.click('#start-node');
  await settle(page);
  assert.deepEqual((await calls(page, 'CreateTestNetwork')).map((c) => c.args), [['correct horse', 40]]);
  assert.equal(await shows(page, '#invite-notice'), true, 'the new network offers its invitation');
  await answer(page, 'ExportNetworkInvite', { value: '/tmp/kestrowin-network.json' });
  await page.click('#save-invite');
  await settle(page);
  assert.equal(await shows(page, '#invite-notice'), false);
});

test('the Mac starter card and the invitation controls', async () => {
  const FIRST = 'First Mac on this network? Choose private-test-seat.json from your Mac M2 kit. Your wallet and files stay on this computer.';
  const LOCKED = { ...UNLOCK, hourlyPayouts: false, startupError: undefined };
  const rows = [
    [{ ...SETUP, starterAvailable: true }, '#setup-starter', FIRST, true],
    [{ ...SETUP, starterReady: true }, '#setup-starter', 'Mac starter ready. Continue with wallet setup.', false],
    [{ ...LOCKED, starterReady: true }, '#unlock-starter', 'Mac starter ready. Unlock your existing wallet.', false],
    [{ ...LOCKED, starterAvailable: true }, '#unlock-starter', FIRST, true],
    [{ ...LOCKED, starterAvailable: true, hourlyPayouts: true }, '#unlock-starter', null, false],
    [LOCKED, '#unlock-starter', null, false],
  ];
  for (const [state, card, note, button] of rows) {
    const page = await open({ GetState: { value: state }, GenerateWallet: { value: WALLET } });
    assert.equal(await shows(page, card), note !== null, JSON.stringify(state.starterReady));
    if (note) assert.equal(await textOf(page, `${card} .starter-note`), note);
    assert.equal(await shows(page, `${card} .starter-button`), button);
    assert.equal(await page.evaluate(() => !document.getElementById('network-starter-note').hidden), button);
  }
  const page = await open({ GetState: { value: { ...LOCKED, starterAvailable: true, canExportInvite: true } },
    ImportTestStarter: { error: 'could not open the file picker' } });
  assert.equal(await shows(page, '#unlock-invite'), true);
  assert.equal(await page.evaluate(() => !document.getElementById('network-invite').hidden), true);
  assert.equal(await shows(page, '#invite-notice'), false, 'the dashboard notice needs a network made here');
  await page.click('#unlock-starter-button');
  await settle(page);
  assert.equal(await textOf(page, '#unlock-error'), 'could not open the file picker');
  await answer(page, 'ImportTestStarter', { value: { ...LOCKED, starterReady: true } });
  await page.click('#unlock-starter-button');
  await settle(page);
  assert.equal(await textOf(page, '#unlock-starter .starter-note'), 'Mac starter ready. Unlock your existing wallet.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-password');

  // Joining by invitation lands on setup with a fresh phrase.
  const join = await open({ GetState: { value: NETWORK }, JoinTestNetwork: { value: SETUP },
    GenerateWallet: { value: WALLET } });
  await join.click('#join-network');
  await settle(join);
  assert.equal(await screen(join), 'setup');
  assert.equal((await calls(join, 'GenerateWallet')).length, 1);
  const failing = await open({ GetState: { value: NETWORK }, JoinTestNetwork: { error: 'invalid network invitation' } });
  await failing.click('#join-network');
  await settle(failing);
  assert.equal(await textOf(failing, '#network-error'), 'invalid network invitation');
});

test('unlock: verifying, the fast poll after a starting answer, failures under the field', async () => {
  const page = await open({ GetState: { value: { ...UNLOCK, startupError: undefined } }, Unlock: { hold: true } });
  await page.fill('#unlock-password', 'wrong one');
  await page.click('#unlock-button');
  assert.equal(await textOf(page, '#unlock-button'), 'Verifying wallet…');
  assert.equal(await page.isDisabled('#unlock-password'), true);
  await release(page, 'Unlock', { error: 'wrong password' });
  await settle(page);
  assert.equal(await textOf(page, '#unlock-error'), 'wrong password');
  assert.equal(await page.inputValue('#unlock-password'), '');
  assert.equal(await textOf(page, '#unlock-button'), 'Unlock & start node');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'unlock-password');

  await answer(page, 'Unlock', { value: PROVISIONAL });
  await answer(page, 'GetState', { value: PROVISIONAL });
  await page.fill('#unlock-password', 'right one');
  await page.click('#unlock-button');
  await settle(page);
  assert.equal(await screen(page), 'dashboard');
  const at = await now(page);
  const count = (await calls(page, 'GetState')).length;
  await page.clock.runFor(349);
  assert.equal((await calls(page, 'GetState')).length, count);
  await page.clock.runFor(1);
  assert.equal((await calls(page, 'GetState')).length, count + 1, `350 ms after the answer at ${at}`);
  await settle(page);
  // The background start fails: back on unlock with its failure under the field.
  await answer(page, 'GetState', { value: UNLOCK });
  await poll(page);
  assert.equal(await screen(page), 'unlock');
  assert.equal(await textOf(page, '#unlock-error'), UNLOCK.startupError);
});

test('file drops', async () => {
  const page = await open({ GetState: { value: DASHBOARD }, QuoteDroppedFile: { error: 'no quote here' } });
  const zone = async () => page.evaluate(() => {
    const r = document.getElementById('upload-zone').getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  });
  const drop = (x, y, paths) => page.evaluate(([a, b, p]) => window.__fake.drop(a, b, p), [x, y, paths]);
  await page.click('#tab-files');
  const [x, y] = await zone();
  await drop(x, y, ['/home/u/a.txt', '/home/u/b.txt']);
  await settle(page);
  assert.deepEqual(await toasts(page), [{ text: 'Please upload one file at a time so you can review its cost.', error: true }]);
  await drop(1, 1, ['/home/u/a.txt']);
  await drop(x, y, []);
  await settle(page);
  assert.equal((await calls(page, 'QuoteDroppedFile')).length, 0, 'off the zone or empty: nothing');
  await drop(x, y, ['/home/u/a.txt']);
  await settle(page);
  assert.deepEqual((await calls(page, 'QuoteDroppedFile')).map((c) => c.args), [['/home/u/a.txt']]);
  await page.click('#tab-host');
  await drop(x, y, ['/home/u/a.txt']);
  await settle(page);
  assert.equal((await calls(page, 'QuoteDroppedFile')).length, 1, 'not on the files tab: nothing');

  // Without the runtime the browser's own drop handling is cancelled.
  const preview = await open({}, { native: false });
  assert.equal(await shows(preview, '#preview-banner'), true);
  assert.equal(await screen(preview), 'dashboard');
  const cancelled = await preview.evaluate(() => ['dragover', 'drop'].map((type) => {
    const data = new DataTransfer();
    data.items.add(new File(['x'], 'x.txt'));
    const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }));
  assert.deepEqual(cancelled, [true, true]);
  assert.deepEqual(await toasts(preview), []);
  const stub = await open({}, { native: false, before: () => { window.webkit = { messageHandlers: {} }; } });
  assert.deepEqual(await toasts(stub), [{ text: 'The desktop runtime is present, but App bindings are unavailable. Check the desktop build.', error: true }]);
});

let failed = false;
const only = process.env.EKV_FRONTEND_CASE || '';
try {
  for (const { name, fn } of cases) {
    if (only && !name.includes(only)) continue;
    const began = Date.now();
    try {
      await fn();
      for (const { page, faults } of pages) {
        assert.deepEqual(faults, [], `${name}: page faults`);
        if (!page.isClosed()) assert.deepEqual(await page.evaluate(() => window.__csp), [], `${name}: CSP`);
      }
      console.log(`ok - ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed = true;
      console.error(`FAILED - ${name}`);
      console.error(e);
    } finally {
      for (const { context } of pages.splice(0)) await context.close();
    }
  }
  if (!failed) console.log('webview frontend test passed');
} finally {
  await browser.close();
  peer.child.kill('SIGKILL');
}
process.exit(failed ? 1 : 0);

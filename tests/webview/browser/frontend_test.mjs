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
      'network-dialog', 'removal-dialog', 'retry-dialog', 'overview-dialog', 'about-dialog', 'devnet-dialog'],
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
    [{ used: -1 }, '#vault-used', '— GB'],
    [{ used: 1.5 }, '#vault-used', '— GB'],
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

// --- My Files and Provide Space --------------------------------------------------

const QUOTE = { untilDeleted: false, token: '0123456789abcdef0123456789abcdef', name: 'report.pdf', size: 1000,
  price: '1.50000000', balance: '1.50000000' };
const FILE = { untilDeleted: false, id: 'a'.repeat(32), name: 'report.pdf', size: 1000, price: '0.00000100',
  created: '2026-12-01T10:00:00Z', status: '' };
const noRaw = (s) => ({ ...s, files: [], payouts: null, logs: null });
const uploadError = (page) => page.evaluate(() => {
  const e = document.getElementById('upload-error');
  return e.hidden ? '' : e.textContent;
});

test('the upload dialog: approval by balance and sync, plan changes, confirming without an overlay', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, ChooseUpload: { value: QUOTE } });
  await page.click('#tab-files');
  assert.equal(await textOf(page, '#price-line'), '0.00002500 EKV / 100 GB · 30 days · 10× for permanent');
  assert.equal(await textOf(page, '#price-head'), 'STORAGE FEE');
  await page.click('#upload-zone');
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById('upload-dialog').open), true, 'shown at once');
  assert.equal(await textOf(page, '#quote-name'), 'report.pdf');
  assert.equal(await textOf(page, '#quote-route'), 'Automatic storage placement');
  assert.equal(await textOf(page, '#quote-term'), 'This payment covers 30 days of storage. Payment settles after storage verification.');
  assert.equal(await textOf(page, '#quote-fee-label'), 'Monthly storage cost');
  assert.equal(await page.isChecked('#plan-monthly'), true);
  const rows = [
    [{ balance: '1.50000000' }, true, '', 'Your confirmed balance'],
    [{ balance: '1.5' }, true, '', 'Your confirmed balance'],
    [{ balance: '1.49999999' }, false, 'Your balance is below this quote. Choose another plan or receive EKV before uploading.', 'Your confirmed balance'],
    [{ balance: 'x' }, true, '', 'Your confirmed balance'],
    [{ syncPending: true }, false, 'Waiting for ledger synchronization. No payment has been signed.', 'Local balance · syncing'],
    [{ syncPending: true, balance: '9' }, false, 'Waiting for ledger synchronization. No payment has been signed.', 'Local balance · syncing'],
  ];
  for (const [change, enabled, error, label] of rows) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    const row = JSON.stringify(change);
    assert.equal(await page.isEnabled('#confirm-upload'), enabled, row);
    assert.equal(await uploadError(page), error, row);
    assert.equal(await textOf(page, '#quote-balance-label'), label, row);
  }
  await answer(page, 'GetState', { value: base });
  await poll(page);

  // A plan answer with the other plan is a failure; the quote is gone.
  await answer(page, 'RequoteStorage', { value: { ...QUOTE, untilDeleted: false } });
  await page.check('#plan-permanent');
  await settle(page);
  assert.deepEqual((await calls(page, 'RequoteStorage')).map((c) => c.args), [[QUOTE.token, true]]);
  assert.equal(await uploadError(page), 'The requested plan is unavailable. Select your file again.');
  assert.equal(await textOf(page, '#quote-price'), '—');
  assert.equal(await page.isEnabled('#confirm-upload'), false);
  await poll(page);
  assert.equal(await page.isEnabled('#confirm-upload'), false, 'the next pass keeps it closed');
  await page.click('#upload-dialog [data-close="upload-dialog"]');

  // A plan answer that matches replaces the quote; a held answer shows "…".
  await page.click('#upload-zone');
  await settle(page);
  await answer(page, 'RequoteStorage', { hold: true });
  await page.check('#plan-permanent');
  assert.equal(await textOf(page, '#quote-price'), '…');
  assert.equal(await page.isEnabled('#confirm-upload'), false);
  await release(page, 'RequoteStorage', { value: { ...QUOTE, untilDeleted: true, price: '1.00000000' } });
  await settle(page);
  assert.equal(await textOf(page, '#quote-price'), '1.00000000');
  assert.equal(await textOf(page, '#quote-fee-label'), 'One-time storage fee');
  assert.equal(await textOf(page, '#quote-term'), 'Pay once. The contract lasts until you delete the file. Availability depends on the hosts keeping their copies. Payment settles after storage verification.');
  assert.equal(await page.isEnabled('#confirm-upload'), true);

  await answer(page, 'Upload', { hold: true });
  await page.click('#confirm-upload');
  await settle(page);
  assert.deepEqual((await calls(page, 'Upload')).map((c) => c.args), [[QUOTE.token]]);
  assert.equal(await page.evaluate(() => document.getElementById('upload-dialog').open), false);
  assert.equal(await shows(page, '#busy-overlay'), false, 'no busy overlay');
  assert.ok((await toasts(page)).some((t) => t.text === 'Upload started · report.pdf'));
  await release(page, 'Upload', { value: { ...FILE, status: 'Stored · payment confirmed' } });
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'report.pdf · Stored · payment confirmed'));
});

test('a quote chosen while the node starts waits; a malformed quote is refused', async () => {
  const starting = { ...noRaw(DASHBOARD), running: false, starting: true };
  const page = await open({ GetState: { value: starting }, ChooseUpload: { value: QUOTE } });
  await page.click('#tab-files');
  await page.click('#upload-zone');
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById('upload-dialog').open), false);
  assert.equal(await textOf(page, '#review-quote'), 'Review selected file · report.pdf');
  assert.equal(await page.isDisabled('#review-quote'), true);
  assert.equal(await page.getAttribute('#upload-zone', 'aria-disabled'), 'true', 'one waiting quote at a time');
  await answer(page, 'GetState', { value: noRaw(DASHBOARD) });
  await poll(page);
  await page.click('#review-quote');
  assert.equal(await page.evaluate(() => document.getElementById('upload-dialog').open), true);
  assert.equal(await shows(page, '#review-quote'), false);
  await page.click('#upload-dialog [data-close="upload-dialog"]');

  for (const bad of [{ price: '1e3' }, { balance: undefined }, { token: '' }]) {
    await answer(page, 'ChooseUpload', { value: { ...QUOTE, ...bad } });
    await page.click('#upload-zone');
    await settle(page);
    const shown = await toasts(page);
    if (bad.token === '') {
      assert.equal(await shows(page, '#review-quote'), false, 'an answer without a token is dropped');
      continue;
    }
    assert.equal(shown[shown.length - 1].text, 'Invalid storage quote. Select the file again.', JSON.stringify(bad));
    assert.equal(await page.evaluate(() => document.getElementById('upload-dialog').open), false);
  }
  await answer(page, 'ChooseUpload', { error: 'file selection cancelled' });
  await page.click('#upload-zone');
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'file selection cancelled', error: true });
});

test('file rows: status notes, resume, download and delete', async () => {
  const rows = [
    ['Upload pending · encrypted staging saved', 'Upload pending · encrypted staging saved', true, 'Retry now', true],
    ['Upload pending · PAUSED for relay', 'Upload pending · PAUSED for relay', false, 'Retry now', true],
    ['Stored · awaiting payment submission', 'Stored · awaiting payment submission', false, 'Resume payment', false],
    ['', 'Stored', false, null, false],
    ['Deletion pending · 3 outstanding', 'Deletion pending · 3 outstanding', false, null, null],
  ];
  for (const [status, shown, note, resume, downloadOff] of rows) {
    const page = await open({ GetState: { value: { ...noRaw(DASHBOARD), files: [{ ...FILE, status }] } } });
    const row = await page.evaluate(() => {
      const r = document.querySelector('#file-list .file-row');
      const q = (sel) => r.querySelector(sel);
      return {
        status: q('.status-line') && q('.status-line').textContent,
        note: !!q('.retry-note'),
        resume: q('.resume-button') && q('.resume-button').textContent,
        download: q('.download-button') ? q('.download-button').disabled : null,
        actions: q('.file-actions').textContent,
        meta: q('.file-meta').textContent,
      };
    });
    assert.equal(row.status, shown, status);
    assert.equal(row.note, note, status);
    assert.equal(row.resume, resume, status);
    assert.equal(row.download, downloadOff, status);
    if (downloadOff === null) assert.equal(row.actions, 'Automatic retry', status);
    assert.equal(row.meta, 'Dec 1 · Monthly');
  }

  const page = await open({ GetState: { value: { ...noRaw(DASHBOARD),
    files: [{ ...FILE, status: 'Upload pending · encrypted staging saved' }, { ...FILE, id: 'b'.repeat(32), name: '' }] } },
  RetryStorage: { value: '' }, DeleteFile: { value: 'Deleted from My Files. All known storage replicas acknowledged release.' },
  Download: { hold: true } });
  await page.click('#tab-files');
  assert.equal(await textOf(page, '#file-count'), '2');
  await page.click('#file-list .resume-button');
  assert.equal(await textOf(page, '#retry-title'), 'Resume upload or payment');
  assert.equal(await textOf(page, '#retry-fee-label'), 'Monthly storage cost');
  await page.click('#retry-confirm');
  await settle(page);
  assert.deepEqual((await calls(page, 'RetryStorage')).map((c) => c.args), [[FILE.id]]);
  assert.ok((await toasts(page)).some((t) => t.text === 'Payment submitted for confirmation.'));

  const second = '#file-list .file-row:nth-child(2)';
  assert.equal(await textOf(page, `${second} .file-name strong`), 'Unnamed file');
  await page.click(`${second} .download-button`);
  await settle(page);
  assert.equal(await page.isDisabled(`${second} .download-button`), true, 'one download per file');
  assert.equal(await page.isDisabled(`${second} .delete-button`), true, 'no delete while it downloads');
  await release(page, 'Download', { value: '/home/u/report.pdf' });
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === 'File downloaded and verified.'));
  assert.equal(await page.isEnabled(`${second} .download-button`), true);

  await page.click(`${second} .delete-button`);
  assert.equal(await textOf(page, '#removal-title'), 'Delete this file?');
  assert.equal(await textOf(page, '#removal-target'), 'Unnamed file');
  assert.equal(await textOf(page, '#removal-confirm'), 'Delete file');
  await page.click('#removal-confirm');
  // The dialog's close event, which answers the question, is a task of its own.
  await until('the deletion call', async () => (await calls(page, 'DeleteFile')).length > 0);
  await settle(page);
  assert.deepEqual((await calls(page, 'DeleteFile')).map((c) => c.args), [['b'.repeat(32)]]);
  assert.ok((await toasts(page)).some((t) => t.text === 'Deleted from My Files. All known storage replicas acknowledged release.'));
});

test('the progress block of a transfer', async () => {
  const rows = [
    [{ direction: 'upload', bytes: 100, total: 100, rate: 10 }, 'Awaiting receipts · 99%', 'Sending 10 B/s'],
    [{ direction: 'upload', bytes: 10000, total: 100000, rate: 1000 }, 'Uploading · 10%', 'Sending 1 kB/s · ~2 min left'],
    [{ direction: 'upload', bytes: 70000, total: 100000, rate: 1000 }, 'Uploading · 70%', 'Sending 1 kB/s · ~30 s left'],
    [{ direction: 'upload', bytes: 40000, total: 100000, rate: 1000 }, 'Uploading · 40%', 'Sending 1 kB/s · ~60 s left'],
    [{ direction: 'upload', bytes: 39000, total: 100000, rate: 1000 }, 'Uploading · 39%', 'Sending 1 kB/s · ~2 min left'],
    [{ direction: 'download', bytes: 5, total: 10, rate: 0 }, 'Downloading · 50%', 'Measuring speed…'],
    [{ direction: 'download', bytes: 10, total: 10, rate: 1 }, 'Verifying · 99%', 'Receiving 1 B/s'],
    [{ direction: 'download', bytes: 'x', total: 0, rate: -1 }, 'Downloading · 0%', 'Measuring speed…'],
  ];
  const base = { ...noRaw(DASHBOARD), files: [FILE] };
  const page = await open({ GetState: { value: base } });
  for (const [flow, phase, speed] of rows) {
    await answer(page, 'GetState', { value: { ...base, transfers: { [FILE.id]: flow } } });
    await poll(page);
    assert.equal(await textOf(page, '.progress-phase'), phase, JSON.stringify(flow));
    assert.equal(await textOf(page, '.progress-speed'), speed, JSON.stringify(flow));
  }
  const upload = { transport: 'tor', hosts: 3, acknowledged: 1048576, receiptRate: 65536, direction: 'upload',
    bytes: 2097152, total: 4194304, rate: 131072, target: 262144 };
  for (const [change, route, saved] of [
    [{}, 'Tor · 3 hosts', '1.05 MB / 4.19 MB saved on hosts · 65.5 kB/s avg'],
    [{ hosts: 1, transport: undefined, receiptRate: 0, acknowledged: 9e6 }, '1 host', '4.19 MB / 4.19 MB saved on hosts'],
  ]) {
    await answer(page, 'GetState', { value: { ...base, transfers: { [FILE.id]: { ...upload, ...change } } } });
    await poll(page);
    assert.equal(await textOf(page, '.progress-route'), route);
    assert.equal(await textOf(page, '.progress-saved'), saved);
  }
  assert.equal(await page.getAttribute('.progress-block', 'title'), 'Sending counts encrypted bytes sent. Saved counts only pieces acknowledged by hosts. File traffic yields to rewards, messages and EKV transfers. Recent target (262.1 kB/s). Some time may be needed for verification.');
  assert.equal(await page.isDisabled('.download-button'), true, 'no download while it transfers');
  // A deletion shows its status, not the transfer.
  await answer(page, 'GetState', { value: { ...base, files: [{ ...FILE, status: 'Deletion pending · 1 outstanding' }],
    transfers: { [FILE.id]: upload } } });
  await poll(page);
  assert.equal(await page.$$eval('.progress-block', (b) => b.length), 0);
});

test('node status, network label, strip and the rewards block', async () => {
  const base = noRaw(DASHBOARD);
  const rows = [
    [{ starting: true, running: false, status: 'Checking local ledger' }, 'Checking local ledger', false, true],
    [{ running: false, status: 'Online' }, 'Offline', false, false],
    [{ status: 'Online · solo' }, 'Online · solo', true, false],
    [{ status: 'Online · initial wallet' }, 'Online · initial wallet', true, false],
    [{ status: 'Checking Tor connection' }, 'Checking Tor connection', false, true],
    [{ status: 'Peer connected · ledger sync pending' }, 'Peer connected · ledger sync pending', false, true],
    [{ status: 'Online · something new' }, 'Waiting for connection', false, true],
  ];
  const page = await open({ GetState: { value: base } });
  for (const [change, shown, online, waiting] of rows) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    const look = await page.evaluate(() => ['node-status', 'host-pill'].map((id) => {
      const el = document.getElementById(id);
      return [el.classList.contains('online'), el.classList.contains('waiting')];
    }));
    assert.equal(await textOf(page, '#node-status-text'), shown, JSON.stringify(change));
    assert.equal(await textOf(page, '#host-status-text'), shown);
    assert.deepEqual(look, [[online, waiting], [online, waiting]], JSON.stringify(change));
  }
  const preview = await open({}, { native: false });
  assert.equal(await textOf(preview, '#node-status-text'), 'Not connected');

  for (const [change, label] of [
    [{ hourlyPayouts: true, publicTestnet: true }, 'COMMUNITY · 1.0.0'],
    [{ publicTestnet: true }, 'PUBLIC TEST NETWORK'],
    [{}, 'ACCELERATED TEST NETWORK'],
    [{ lab: false }, 'TEST NETWORK'],
  ]) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await textOf(page, '#network-label'), label);
  }
  await page.click('#network-label');
  assert.equal(await textOf(page, '#about-title'), 'KESTROWIN 1.0.0 · PROTOCOL 6');
  await page.click('#about-dialog .primary');
  assert.equal(await page.evaluate(() => document.getElementById('about-dialog').open), false, 'Understood closes it');

  await answer(page, 'GetState', { value: { ...base, status: 'Waiting for peers', overview: { ...base.overview, height: '0' } } });
  await poll(page);
  assert.deepEqual([await textOf(page, '#supply-remaining'), await textOf(page, '#welcome-remaining')], ['—', '—']);
  assert.equal(await shows(page, '#welcome-meter'), false);

  const blocks = [
    [{}, 'Hourly budget in 10-second slots', 'Eligible reserved space can earn even when empty. After the second activation, solo rewards wait for a second validator to confirm them.', '10-second settlement slots'],
    [{ storageChoice: false }, '10-second virtual reward windows', 'Storage rewards appear after the network confirms your proofs.', '10-second virtual proof hours'],
    [{ storageChoice: false, lab: false, rotating: true }, 'Hourly reward windows', 'Verified reservations earn even when empty. 30% follows reserved space and 70% follows paid storage. If all hosts are empty, 100% follows reserved space.', 'Storage proof verification'],
    [{ hourlyPayouts: true, launchHours: 3, launchPending: '0.30000000' }, 'Hourly payouts · UTC', 'Provisional EKV cannot be spent before confirmation.', '10-second storage checks'],
    [{ soloSlots: 1, soloPending: '0.20000000' }, 'Hourly budget in 10-second slots', 'Wallets that claim the same slot share its reward. Slots already settled earn no additional EKV.', '10-second settlement slots'],
  ];
  for (const [change, label, condition, proof] of blocks) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await textOf(page, '#window-label'), label, JSON.stringify(change));
    assert.equal(await textOf(page, '#condition-line'), condition, JSON.stringify(change));
    assert.equal(await textOf(page, '#proof-line'), proof);
  }
  assert.deepEqual([await textOf(page, '#solo-counter'), await textOf(page, '#solo-amount')], ['1 slot', '0.20000000 EKV estimated']);
  await answer(page, 'GetState', { value: { ...base, hourlyPayouts: true, launchHours: 3, launchPending: '0.3', accrued: '2.5' } });
  await poll(page);
  assert.deepEqual([await textOf(page, '#solo-counter'), await textOf(page, '#solo-amount'), await textOf(page, '#accrued-value')],
    ['3 h', '0.3 EKV provisional', '2.5 EKV']);

  for (const [change, percent, caption] of [
    [{}, '0.3% occupied', '12.6 MB stored · 5 GB allocated'],
    [{ occupied: undefined }, '0.3% occupied', '12.6 MB stored · 5 GB allocated'],
    [{ capacity: 0 }, '—', 'Allocation will appear when the node starts'],
    [{ occupied: 9e9 }, '100.0% occupied', '9 GB stored · 5 GB allocated'],
  ]) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await textOf(page, '#occupancy-percent'), percent, JSON.stringify(change));
    assert.equal(await textOf(page, '#occupancy-caption'), caption, JSON.stringify(change));
  }
});

test('the welcome grant: labels, the busy claim, automatic welcome', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, ClaimWelcomeBonus: { hold: true } });
  assert.equal(await textOf(page, '#claim-welcome'), 'Claim 10 test EKV');
  assert.equal(await textOf(page, '#welcome-note'), 'One confirmed grant per wallet address.');
  await page.click('#claim-welcome');
  assert.equal(await textOf(page, '#busy-title'), 'Claiming experimental EKV');
  assert.equal(await textOf(page, '#busy-detail'), 'Confirming the one-time grant for this address.');
  await answer(page, 'GetState', { value: { ...base, welcomeClaimed: true } });
  await release(page, 'ClaimWelcomeBonus', { value: '10 experimental EKV confirmed for this wallet.' });
  await settle(page);
  assert.ok((await toasts(page)).some((t) => t.text === '10 experimental EKV confirmed for this wallet.'));
  assert.equal(await textOf(page, '#claim-welcome'), 'Welcome credit claimed', 'the state was refreshed');
  assert.equal(await page.isDisabled('#claim-welcome'), true);
  await page.click('#tab-files');
  assert.equal(await textOf(page, '#welcome-title'), 'Test credit');
  assert.equal(await textOf(page, '#welcome-text'), '10 experimental EKV claimed.');

  for (const [change, button, title, note] of [
    [{ lab: false }, 'Claim 1 EKV welcome bonus', 'Welcome storage credit', 'Open Provide Space to claim 1 EKV for this wallet.'],
    [{ automaticWelcome: true }, null, 'Wallet activation bonus', 'The welcome pool has been fully claimed.'],
  ]) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await shows(page, '#claim-welcome'), false, 'files tab');
    assert.equal(await textOf(page, '#welcome-title'), title);
    assert.equal(await textOf(page, '#welcome-text'), note);
    await page.click('#tab-host');
    assert.equal(await shows(page, '#claim-welcome'), button !== null);
    if (button) assert.equal(await textOf(page, '#claim-welcome'), button);
    else assert.equal(await textOf(page, '#welcome-note'), 'The welcome pool has been fully claimed.');
    await page.click('#tab-files');
  }
  const failing = await open({ GetState: { value: { ...base, lab: false } }, ClaimWelcomeBonus: { error: 'grant not confirmed yet; retry after synchronization' } });
  await failing.click('#claim-welcome');
  await settle(failing);
  assert.deepEqual((await toasts(failing)).pop(), { text: 'grant not confirmed yet; retry after synchronization', error: true });
});

test('payouts, the local log and node usage', async () => {
  const payouts = (n) => Array.from({ length: n }, (_, i) => ({ time: '2026-12-19 12:00:00', amount: `0.${String(i).padStart(8, '0')}`, detail: i % 2 ? 'Proof reward' : '' }));
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base } });
  assert.equal(await textOf(page, '#payout-count'), 'No payouts yet');
  assert.equal(await shows(page, '#payout-empty'), true);
  assert.equal(await shows(page, '#log-empty'), true);
  for (const [count, shown] of [[150, 150], [250, 200]]) {
    await answer(page, 'GetState', { value: { ...base, payouts: payouts(count), logs: Array.from({ length: count }, (_, i) => `line ${i}`) } });
    await poll(page);
    assert.equal(await textOf(page, '#payout-count'), `${count} recorded`);
    const items = await page.$$eval('#payout-list li', (all) => all.map((li) => li.textContent));
    assert.equal(items.length, shown);
    assert.ok(items[0].endsWith(`+0.${String(count - 1).padStart(8, '0')} EKV`), 'newest first');
    assert.ok(items[0].includes('Proof reward') && items[1].includes('Confirmed storage reward'));
    const logs = await page.$$eval('#log-list li', (all) => all.map((li) => li.textContent));
    assert.equal(logs.length, 100);
    assert.equal(logs[0], `line ${count - 1}`);
  }
  assert.equal(await page.getAttribute('#payout-list time', 'datetime'), '2026-12-19 12:00:00');

  const nowMs = await now(page);
  const hour = Math.floor(nowMs / 3600000) * 3600;
  const day = Math.floor(nowMs / 86400000) * 86400;
  const usage = { since: 1766000000, runningSeconds: 2 * 86400 + 3 * 3600 + 4 * 60 + 59, received: 1500, sent: 2500,
    hours: [{ start: hour, received: 1000, sent: 2000 }, { start: day - 29 * 86400, received: 500, sent: 0 },
      { start: day - 30 * 86400, received: 9e9, sent: 9e9 }] };
  await answer(page, 'GetState', { value: { ...base, usage } });
  await poll(page);
  assert.equal(await textOf(page, '#usage-running'), '2d 3h 4m');
  assert.equal(await textOf(page, '#usage-received'), '1.5 kB');
  const bars = () => page.$$eval('#usage-chart g.bar', (all) => all.map((g) => [g.querySelector('title').textContent,
    g.querySelectorAll('rect')[0].getAttribute('height'), g.querySelectorAll('rect')[1].getAttribute('height')]));
  const utc = (seconds, withHour) => new Date(seconds * 1000).toLocaleString('en-US', { timeZone: 'UTC', month: 'short',
    day: 'numeric', ...(withHour ? { hour: '2-digit', hourCycle: 'h23' } : {}) });
  let shown = await bars();
  assert.equal(shown.length, 24);
  assert.deepEqual(shown[23], [`${utc(hour, true)} UTC · 1 kB received, 2 kB sent`, '66.66666666666666', '33.33333333333333']);
  assert.equal(await textOf(page, '#usage-peak'), 'Peak 3 kB');
  await page.click('#usage-periods [data-hours="720"]');
  shown = await bars();
  assert.equal(shown.length, 30);
  assert.equal(shown[29][0], `${utc(day)} UTC · 1 kB received, 2 kB sent`, 'the last bar is today in UTC');
  assert.equal(shown[0][0], `${utc(day - 29 * 86400)} UTC · 500 B received, 0 B sent`, 'the day 30 days ago is left out');
  assert.equal(await textOf(page, '#usage-last'), `${utc(day)} UTC`);
  await page.click('#usage-periods [data-hours="168"]');
  assert.equal((await bars()).length, 7);
  await answer(page, 'GetState', { value: { ...base, usage: { ...usage, hours: null } } });
  await poll(page);
  assert.equal(await textOf(page, '#usage-peak'), 'No recorded traffic');
  assert.ok((await bars()).every(([, a, b]) => a === '0' && b === '0'));
});

test('adjust shared space and the ledger overview', async () => {
  const base = { ...noRaw(DASHBOARD), capacity: 10999999999 };
  const page = await open({ GetState: { value: base }, ResizeAllocation: { error: 'cannot shrink below hosted data' } });
  await page.click('#edit-space');
  assert.equal(await page.inputValue('#space-field'), '10');
  assert.equal(await textOf(page, '#space-range'), 'Available range: 5–77 GB. The minimum protects hosted data. You can reserve up to half this volume.');
  await page.fill('#space-field', '12');
  await page.click('#space-save');
  await settle(page);
  assert.deepEqual((await calls(page, 'ResizeAllocation')).map((c) => c.args), [[12]]);
  assert.equal(await textOf(page, '#space-message'), 'cannot shrink below hosted data');
  assert.equal(await page.evaluate(() => document.getElementById('space-dialog').open), true);
  assert.equal(await page.isEnabled('#space-save'), true);
  await answer(page, 'ResizeAllocation', { value: { ...base, capacity: 12000000000 } });
  await page.click('#space-save');
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById('space-dialog').open), false);
  assert.ok((await toasts(page)).some((t) => t.text === 'Storage allocation updated.'));
  assert.equal(await textOf(page, '#vault-capacity'), '12 GB');

  await page.click('#open-overview');
  const values = await page.$$eval('#overview-dialog dd', (all) => all.map((d) => d.textContent));
  assert.deepEqual(values, ['75,000,000 EKV', '20.00000000 EKV', '19.99999995 EKV', '0.00000005 EKV',
    '0.50000000 EKV', '74999980.00000000 EKV', '42', 'ab'.repeat(32), 'Local signing node']);
  assert.equal(await textOf(page, '#ov-welcome-label'), 'Test faucet pool remaining');
});

test('file-transfer mode panels', async () => {
  const pub = { ...noRaw(DASHBOARD), publicTestnet: true };
  const page = await open({ GetState: { value: pub }, GetFileTransport: { value: 'tor' }, SetFileTransport: { value: undefined },
    ChooseUpload: { value: QUOTE } });
  await page.click('#tab-files');
  const panel = '[data-transport-slot="files"] .transport-panel';
  const pressed = () => page.$$eval(`${panel} .mode-button`, (all) => all.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.mode));
  assert.equal(await shows(page, panel), true);
  assert.deepEqual(await pressed(), ['tor']);
  assert.equal(await textOf(page, `${panel} .transport-status`), 'Transfers use Tor. Relay-only uploads stay paused in this mode.');
  assert.equal(await textOf(page, '[data-transport-slot="network"] .transport-status'), 'Transfers use Tor. Relay-only uploads stay paused in this mode. Messages and payments always use Tor.');
  await page.click(`${panel} [data-mode="relay"]`);
  await settle(page);
  assert.deepEqual((await calls(page, 'SetFileTransport')).map((c) => c.args), [['relay']]);
  assert.equal(await textOf(page, `${panel} .transport-error`), 'Mode did not change. Check your node connection.');
  assert.deepEqual(await pressed(), ['tor']);

  await answer(page, 'GetFileTransport', { value: 'sideways' });
  await page.click(`${panel} [data-mode="auto"]`);
  await settle(page);
  assert.equal(await textOf(page, `${panel} .transport-error`), 'Could not verify the file transfer mode. Unknown file transfer mode.');
  assert.equal(await shows(page, `${panel} .transport-check`), true);
  assert.equal(await page.isDisabled(`${panel} [data-mode="tor"]`), true);
  assert.equal(await page.getAttribute('#upload-zone', 'aria-disabled'), 'true', 'not transfer ready');
  await page.click('#upload-zone', { force: true });
  await settle(page);
  assert.equal((await calls(page, 'ChooseUpload')).length, 0);

  await answer(page, 'GetFileTransport', { hold: true });
  await page.click(`${panel} .transport-check`);
  assert.equal(await textOf(page, `${panel} .transport-status`), 'Checking file transfer mode…');
  await release(page, 'GetFileTransport', { value: 'auto' });
  await settle(page);
  assert.deepEqual(await pressed(), ['auto']);
  assert.equal(await shows(page, `${panel} .transport-error`), false);
  assert.equal(await page.getAttribute('#upload-zone', 'aria-disabled'), 'false');
  await page.click('#upload-zone');
  await settle(page);
  assert.equal(await textOf(page, '#quote-route'), 'Auto · Encrypted pieces');

  // Another node: the answer for the old one is dropped.
  await page.click('#upload-dialog [data-close="upload-dialog"]');
  await answer(page, 'GetFileTransport', { hold: true });
  await answer(page, 'GetState', { value: { ...pub, peerID: '12D3KooWOther' } });
  await poll(page);
  await answer(page, 'GetState', { value: { ...pub, peerID: '12D3KooWThird' } });
  await poll(page);
  await release(page, 'GetFileTransport', { value: 'relay' });
  await settle(page);
  assert.equal(await textOf(page, `${panel} .transport-status`), 'Checking file transfer mode…', 'still the third node\'s read');
  await release(page, 'GetFileTransport', { value: 'unsupported' });
  await settle(page);
  assert.equal(await shows(page, panel), false, 'hidden for unsupported');
});

test('catalog backup and restore; what needs a running node', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, BackupCatalog: { hold: true },
    ImportCatalog: { value: 'Encrypted recovery catalog restored.' } });
  await page.click('#backup-catalog');
  await page.click('#tab-files');
  await page.click('#backup-catalog-tab');
  await settle(page);
  assert.equal((await calls(page, 'BackupCatalog')).length, 1, 'one backup at a time');
  assert.equal(await shows(page, '#busy-overlay'), false, 'no busy overlay');
  await release(page, 'BackupCatalog', { value: '/home/u/kestrowin-catalog.enc' });
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'Encrypted recovery catalog saved. Keep the original files and your recovery backup.', error: false });
  await answer(page, 'BackupCatalog', { error: 'backup cancelled' });
  await page.click('#backup-catalog-tab');
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'backup cancelled', error: true });

  await page.click('#tab-host');
  await answer(page, 'ImportCatalog', { hold: true });
  await page.click('#restore-catalog');
  assert.equal(await textOf(page, '#busy-title'), 'Restoring your catalog');
  assert.equal(await textOf(page, '#busy-detail'), 'Select an encrypted catalog backup. Your wallet verifies it before importing file manifests.');
  await release(page, 'ImportCatalog', { value: 'Encrypted recovery catalog restored.' });
  await settle(page);
  assert.equal(await textOf(page, '#crumb-current'), 'My Files');
  assert.deepEqual((await toasts(page)).pop(), { text: 'Encrypted recovery catalog restored.', error: false });

  const controls = ['#open-overview', '#open-network', '#backup-catalog', '#restore-catalog', '#edit-space',
    '#open-compose', '#balance-chip'];
  const enabled = (p) => p.evaluate((ids) => ids.map((id) => !document.querySelector(id).disabled), controls);
  assert.deepEqual(await enabled(page), [true, true, true, true, true, true, true]);
  for (const [change, expected] of [
    [{ running: false, starting: true }, [false, false, false, false, false, true, true]],
    [{ running: false, address: '' }, [false, false, false, false, false, false, false]],
  ]) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.deepEqual(await enabled(page), expected, JSON.stringify(change));
  }
});

// --- wallet, price voting and network settings ------------------------------------

const REFUSED = {
  address: 'Enter a valid EKV public address. Its checksum is verified by the backend.',
  amount: 'Enter a positive EKV amount with at most 8 decimal places.',
  cap: 'An amount cannot exceed the 75,000,000 EKV supply cap.',
  balance: 'This amount exceeds your confirmed balance.',
};

test('wallet send: the refusals in order before any call, then the result line', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, Send: { value: { status: 'Queued', txid: '' } } });
  await page.click('#wallet-send');
  assert.equal(await textOf(page, '#wallet-title'), 'Send EKV');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send-recipient');
  assert.equal(await textOf(page, '#send-balance'), 'Confirmed: 1.50000000 EKV');
  const good = 'ekv1abcxyz234567';
  for (const [recipient, value, why] of [
    ['ekv1Abcd', '1', 'address'],
    ['ekv1ab1c', '1', 'address'],
    ['ekv1', '1', 'address'],
    ['kev1abcd', '1', 'address'],
    ['ekv1Abcd', '0.000000001', 'address'],
    [good, '0', 'amount'],
    [good, '0.00000000', 'amount'],
    [good, '0.000000001', 'amount'],
    [good, '1,5', 'amount'],
    [good, '-1', 'amount'],
    [good, '75000000.00000001', 'cap'],
    [good, '1.50000001', 'balance'],
  ]) {
    await page.fill('#send-recipient', recipient);
    await page.fill('#send-amount', value);
    await page.click('#approve-transfer');
    await settle(page);
    assert.equal(await textOf(page, '#wallet-error'), REFUSED[why], `${recipient} ${value}`);
  }
  assert.equal((await calls(page, 'Send')).length, 0, 'no call for a refused transfer');

  await page.fill('#send-recipient', `  ${good} `);
  await page.fill('#send-amount', ' 1.5 ');
  await page.click('#approve-transfer');
  await settle(page);
  assert.deepEqual((await calls(page, 'Send')).map((c) => c.args), [[good, '1.5']]);
  assert.equal(await shows(page, '#wallet-error'), false);
  assert.equal(await textOf(page, '#wallet-result'), 'Queued');
  assert.equal(await page.inputValue('#send-amount'), '', 'the amount empties');
  assert.equal(await page.inputValue('#send-recipient'), good, 'the address stays');

  for (const [plan, result, error] of [
    [{ value: { status: '', txid: 'ab12' } }, 'Submitted · ab12', null],
    [{ value: { status: 'Queued behind an earlier payment', txid: 'cd34' } }, 'Queued behind an earlier payment · cd34', null],
    [{ error: 'recipient checksum mismatch' }, null, 'recipient checksum mismatch'],
  ]) {
    await answer(page, 'Send', plan);
    await page.fill('#send-amount', '0.5');
    await page.click('#approve-transfer');
    await settle(page);
    assert.equal(await shows(page, '#wallet-result'), result !== null);
    if (result) assert.equal(await textOf(page, '#wallet-result'), result);
    assert.equal(await shows(page, '#wallet-error'), error !== null);
    if (error) assert.equal(await textOf(page, '#wallet-error'), error);
    assert.equal(await page.isEnabled('#approve-transfer'), true);
  }

  // One send in flight: the second press does nothing.
  await answer(page, 'Send', { hold: true });
  const sent = (await calls(page, 'Send')).length;
  await page.fill('#send-amount', '0.5');
  await page.click('#approve-transfer');
  await page.evaluate(() => document.getElementById('send-form').requestSubmit());
  await settle(page);
  assert.equal((await calls(page, 'Send')).length, sent + 1);
  assert.equal(await page.isDisabled('#approve-transfer'), true);
  await release(page, 'Send', { value: { status: 'Queued', txid: '' } });
  await settle(page);
  assert.equal(await page.isEnabled('#approve-transfer'), true);

  await answer(page, 'GetState', { value: { ...base, syncPending: true } });
  await poll(page);
  assert.equal(await textOf(page, '#send-balance'), 'Local · syncing  1.50000000 EKV');
  assert.equal(await page.isDisabled('#approve-transfer'), true, 'not spend ready');
  await page.click('#wallet-tab-receive');
  assert.equal(await textOf(page, '#wallet-title'), 'Receive EKV');
  assert.equal(await page.inputValue('#wallet-address'), 'ekv1golden');
});

test('wallet: pending transfers, Cancel only before a transaction ID', async () => {
  const transfers = [
    { id: 't1', recipient: 'ekv1aaaa', amount: '2.5', status: 'Waiting for an earlier payment', txid: '' },
    { id: 't2', recipient: 'ekv1bbbb', amount: '1', status: 'Submitted', txid: 'ff00' },
  ];
  const base = { ...noRaw(DASHBOARD), pendingTransfers: transfers };
  const page = await open({ GetState: { value: base }, CancelQueuedTransfer: { error: 'transfer already submitted' } });
  await page.click('#balance-chip');
  assert.equal(await textOf(page, '#wallet-title'), 'Receive EKV');
  await page.click('#wallet-tab-send');
  const rows = () => page.$$eval('#pending-list li', (all) => all.map((li) => [li.querySelector('span').textContent,
    li.querySelector('.pending-recipient').textContent, li.querySelector('button') && li.querySelector('button').textContent]));
  assert.deepEqual(await rows(), [['2.5 EKV · Waiting for an earlier payment', 'ekv1aaaa', 'Cancel'],
    ['1 EKV · Submitted', 'ekv1bbbb', null]]);
  await page.click('#pending-list button');
  await settle(page);
  assert.deepEqual((await calls(page, 'CancelQueuedTransfer')).map((c) => c.args), [['t1']]);
  assert.equal(await textOf(page, '#wallet-error'), 'transfer already submitted');
  assert.equal(await page.isEnabled('#pending-list button'), true, 'enabled again after a failure');
  await answer(page, 'CancelQueuedTransfer', { value: null });
  await answer(page, 'GetState', { value: { ...base, pendingTransfers: [] } });
  await page.click('#pending-list button');
  await settle(page);
  assert.equal(await shows(page, '#pending-transfers'), false, 'an empty queue hides the section');
});

const GOVERNANCE = {
  currentPrice: '0.50000000', proposedPrice: '0.60000000', previousPrice: '0.40000000', previousWindowStartSlot: 6,
  previousVoters: 3, previousEligibleHosts: 7, previousParticipationBps: 4200, previousProposedPrice: '0.45000000',
  result: 'Adopted', status: 'Open', eligible: true, voted: false, windowStartSlot: 12, windowEndSlot: 15,
  windowOpensAt: '2026-12-19T10:00:00Z', windowClosesAt: '2026-12-19T10:00:30Z', confirmedSlot: 13,
  secondsRemaining: 3661, participationBps: 6789, voters: 2, eligibleHosts: 5, minPrice: '0.25000000',
  maxPrice: '1.00000000', activationSlot: 0, accelerated: true,
};
const governanceRows = (page) => page.$$eval('#governance-list div', (all) => all.map((d) =>
  [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));

test('price voting: the view, its formats and what enables a vote', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, GetPriceGovernance: { value: GOVERNANCE } });
  await page.click('#open-governance');
  await settle(page);
  assert.equal(await textOf(page, '#governance-term'),
    'Vote on the 30-day price per 100 GB. Permanent storage costs ten times the monthly quote.');
  assert.deepEqual(await governanceRows(page), [
    ['Current price', '0.50000000 EKV'], ['Voting', 'Open'], ['Voting opens', '2026-12-19 10:00:00 UTC'],
    ['Voting closes', '2026-12-19 10:00:30 UTC'], ['Time remaining in confirmed slots', '1h 1m 1s'],
    ['Your wallet', 'Eligible'], ['Confirmed votes', '2 of 5 eligible wallets'],
    ['Participation by voting power', '67.89%'], ['Proposed price (weighted median)', '0.60000000 EKV'],
    ['Allowed price range', '0.25000000 EKV to 1.00000000 EKV'], ['Previous result', 'Adopted'],
    ['Previous confirmed votes', '3 of 7 eligible wallets'], ['Previous participation by voting power', '42.00%'],
    ['Previous weighted median', '0.45000000 EKV'], ['Price before previous decision', '0.40000000 EKV'],
  ]);
  assert.equal(await page.isEnabled('#vote-button'), true);

  // Every render pass reloads the view.
  for (const [change, label, shown] of [
    [{ secondsRemaining: 86400 }, 'Time remaining in confirmed slots', '1d 0h 0m 0s'],
    [{ secondsRemaining: 0 }, 'Time remaining in confirmed slots', '0s'],
    [{ secondsRemaining: 31536061 }, 'Time remaining in confirmed slots', '1y 0d 0h 1m 1s'],
    [{ secondsRemaining: -1 }, 'Time remaining in confirmed slots', '—'],
    [{ secondsRemaining: 1.5 }, 'Time remaining in confirmed slots', '—'],
    [{ participationBps: 5 }, 'Participation by voting power', '0.05%'],
    [{ participationBps: 10000 }, 'Participation by voting power', '100.00%'],
    [{ participationBps: 12.5 }, 'Participation by voting power', '—'],
    [{ currentPrice: '' }, 'Current price', '—'],
    [{ currentPrice: '1.123456789' }, 'Current price', '—'],
    [{ windowOpensAt: 'soon' }, 'Voting opens', '—'],
    [{ voted: true }, 'Your wallet', 'Voted'],
    [{ eligible: false }, 'Your wallet', 'Ineligible'],
  ]) {
    await answer(page, 'GetPriceGovernance', { value: { ...GOVERNANCE, ...change } });
    await poll(page);
    const rows = Object.fromEntries(await governanceRows(page));
    assert.equal(rows[label], shown, JSON.stringify(change));
    assert.equal(await page.isEnabled('#vote-button'), !('voted' in change || 'eligible' in change), JSON.stringify(change));
  }

  await answer(page, 'GetPriceGovernance', { value: { ...GOVERNANCE, status: 'Closed', previousWindowStartSlot: 0 } });
  await poll(page);
  assert.deepEqual((await governanceRows(page)).map(([label]) => label), ['Current price', 'Voting', 'Next vote opens',
    'Next vote closes', 'Time remaining in confirmed slots', 'Your wallet']);
  assert.equal(Object.fromEntries(await governanceRows(page))['Your wallet'], 'Evaluated when voting opens');
  assert.equal(await page.isDisabled('#vote-button'), true);
  assert.equal(await page.isDisabled('#vote-price'), true);

  await answer(page, 'GetPriceGovernance', { error: 'ledger unavailable' });
  await poll(page);
  assert.deepEqual(await governanceRows(page), []);
  assert.equal(await textOf(page, '#governance-result'), 'ledger unavailable');
  await answer(page, 'GetPriceGovernance', { value: GOVERNANCE });
  await poll(page);
  assert.equal(await shows(page, '#governance-result'), false, 'a later view clears the failure');
  await answer(page, 'GetState', { value: { ...base, syncPending: true } });
  await poll(page);
  assert.equal(await page.isDisabled('#vote-button'), true, 'not spend ready');

  for (const [change, term] of [
    [{ storageChoice: false, oneTimeStorage: true }, 'Vote on the one-time storage price per 100 GB.'],
    [{ storageChoice: false, oneTimeStorage: false }, 'Vote on the storage price per 100 GB for 30 days.'],
  ]) {
    await answer(page, 'GetState', { value: { ...base, ...change } });
    await poll(page);
    assert.equal(await textOf(page, '#governance-term'), term);
  }
});

test('price voting: a refused price, one vote per window, a failed vote tried again', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, GetPriceGovernance: { value: GOVERNANCE },
    VoteStoragePrice: { hold: true } });
  await page.click('#open-governance');
  await settle(page);
  for (const price of ['0', '0.00000000', '0.000000001', 'cheap']) {
    await page.fill('#vote-price', price);
    await page.click('#vote-button');
    await settle(page);
    assert.equal(await textOf(page, '#governance-result'), 'Enter a positive EKV amount with up to eight decimal places.');
  }
  assert.equal((await calls(page, 'VoteStoragePrice')).length, 0);
  await page.fill('#vote-price', ' 0.55 ');
  await page.click('#vote-button');
  await page.evaluate(() => document.getElementById('vote-form').requestSubmit());
  await settle(page);
  assert.deepEqual((await calls(page, 'VoteStoragePrice')).map((c) => c.args), [['0.55', 12]]);
  await release(page, 'VoteStoragePrice', { value: 'tx-7f3a' });
  await settle(page);
  assert.equal(await textOf(page, '#governance-result'), 'Vote submitted. Transaction tx-7f3a');
  // The node's view still says "not voted": the page knows better for this window.
  await poll(page);
  assert.equal(await page.isDisabled('#vote-button'), true, 'no second vote in the window');
  await page.evaluate(() => document.getElementById('vote-form').requestSubmit());
  await settle(page);
  assert.equal((await calls(page, 'VoteStoragePrice')).length, 1);
  await answer(page, 'GetPriceGovernance', { value: { ...GOVERNANCE, windowStartSlot: 18 } });
  await poll(page);
  assert.equal(await page.isEnabled('#vote-button'), true, 'the next window');

  await page.fill('#vote-price', '0.6');
  await page.click('#vote-button');
  await settle(page);
  await release(page, 'VoteStoragePrice', { error: 'wallet is ineligible, already voted, or this window has closed' });
  await settle(page);
  assert.equal(await textOf(page, '#governance-result'), 'wallet is ineligible, already voted, or this window has closed');
  assert.equal(await page.isEnabled('#vote-button'), true, 'a failed vote can be tried again');
});

const MONITOR_BASE = { ...noRaw(DASHBOARD), publicTestnet: true, hourlyPayouts: false };

test('network settings: the monitor panel by status, changes, stale answers', async () => {
  const page = await open({ GetState: { value: MONITOR_BASE }, MonitorStatus: { value: 'off' } });
  await page.click('#open-network');
  await settle(page);
  const panel = () => page.evaluate(() => ({
    shown: !document.getElementById('net-monitor').hidden,
    label: document.getElementById('monitor-status').textContent,
    connect: !document.getElementById('monitor-connect').hidden,
    disconnect: !document.getElementById('monitor-disconnect').hidden,
    help: !document.getElementById('monitor-help').hidden,
  }));
  for (const [plan, expected] of [
    [{ value: 'off' }, { shown: true, label: 'Optional · Off', connect: true, disconnect: false, help: true }],
    [{ value: 'connecting' }, { shown: true, label: 'Connecting via Tor…', connect: false, disconnect: true, help: false }],
    [{ value: 'waiting' }, { shown: true, label: 'Waiting for the node…', connect: false, disconnect: true, help: false }],
    [{ value: 'online' }, { shown: true, label: 'Connected via Tor', connect: false, disconnect: true, help: false }],
    [{ value: 'retry' }, { shown: true, label: 'Reconnecting automatically…', connect: false, disconnect: true, help: false }],
    [{ error: 'node stopped' }, { shown: true, label: 'Status unavailable', connect: false, disconnect: false, help: false }],
    [{ value: 'unsupported' }, { shown: false }],
    [{ value: 'sideways' }, { shown: false }],
  ]) {
    await answer(page, 'MonitorStatus', plan);
    await poll(page);
    const now = await panel();
    assert.deepEqual(now.shown ? now : { shown: false }, expected, JSON.stringify(plan));
  }

  await answer(page, 'MonitorStatus', { value: 'off' });
  await poll(page);
  await answer(page, 'ImportMonitor', { error: 'could not read the server profile. Choose Kestrowin-Server.json' });
  await page.click('#monitor-connect');
  await settle(page);
  assert.equal((await calls(page, 'ImportMonitor')).length, 1);
  assert.equal(await textOf(page, '#monitor-error'), 'could not read the server profile. Choose Kestrowin-Server.json');
  assert.equal(await page.isEnabled('#monitor-connect'), true);
  await answer(page, 'ImportMonitor', { value: null });
  await answer(page, 'MonitorStatus', { value: 'connecting' });
  await page.click('#monitor-connect');
  await settle(page);
  assert.equal(await shows(page, '#monitor-error'), false);
  assert.equal((await panel()).label, 'Connecting via Tor…', 'loaded again after the change');
  await answer(page, 'RemoveMonitor', { value: null });
  await answer(page, 'MonitorStatus', { value: 'off' });
  await page.click('#monitor-disconnect');
  await settle(page);
  assert.equal((await calls(page, 'RemoveMonitor')).length, 1);
  assert.equal((await panel()).label, 'Optional · Off');

  // An answer that arrives after the dialog closed is dropped.
  await answer(page, 'MonitorStatus', { hold: true });
  await poll(page);
  await page.click('#network-dialog [data-close="network-dialog"]');
  // The dialog's close event is a task of its own, which a loaded browser may
  // run after the message round trips of settle: the answer comes after it.
  await until('the dialog\'s close event', () => page.evaluate(() => document.getElementById('net-monitor').hidden));
  await release(page, 'MonitorStatus', { value: 'online' });
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById('net-monitor').hidden), true);

  // Neither on hourly networks nor on other test networks.
  for (const change of [{ hourlyPayouts: true }, { publicTestnet: false }]) {
    const other = await open({ GetState: { value: { ...MONITOR_BASE, ...change } }, MonitorStatus: { value: 'online' } });
    await other.click('#open-network');
    await settle(other);
    assert.equal((await calls(other, 'MonitorStatus')).length, 0, JSON.stringify(change));
    assert.equal(await shows(other, '#net-monitor'), false);
  }
});

test('network settings: role, block confirmation, contact export, stopping the node', async () => {
  const rotating = { ...noRaw(DASHBOARD), rotating: true, isValidator: false, validatorStatus: 'active',
    validatorCount: 4, validatorQuorum: 3, validatorRounds: 42, validatorSpan: 200, validatorRecent: true };
  const page = await open({ GetState: { value: rotating }, ExportPeerHints: { value: '/home/u/kestrowin-peers.json' } });
  assert.equal(await textOf(page, '#host-validator-label'), 'Active validator');
  assert.equal(await page.getAttribute('#host-validator-label', 'class'), 'validator-badge active');
  assert.equal(await textOf(page, '#host-validator-group'), 'Original validators still required · 3 of 4 signatures');
  await page.click('#view-validation');
  await settle(page);
  const view = () => page.evaluate(() => ['net-role', 'net-chain', 'net-validator-label', 'net-validator-text',
    'net-rounds', 'net-span', 'net-recent'].map((id) => document.getElementById(id).textContent));
  assert.deepEqual(await view(), ['Storage / client node', 'ekv-lab-golden', 'Active validator',
    'Original validators still required · 3 of 4 signatures. Four eligible wallets must sign the handover before ' +
    'the network can proceed without the launch group. Active validator. This wallet signs blocks automatically. ' +
    'Keep this node online and use only one signing copy.', '42 / 60', '33 / 60 min', 'Yes']);
  assert.equal(await page.inputValue('#net-genesis'), DASHBOARD.genesisID);
  assert.equal(await page.inputValue('#net-peer'), '12D3KooWGolden');
  for (const [change, role, label, group, figures] of [
    [{ isValidator: true, hourlyPayouts: true }, 'Validator + storage node', 'Active validator', 'Original', '42 / 60'],
    [{ isValidator: true, communityIndependent: true, validatorStatus: 'banned' }, 'Test validator + storage node',
      'Banned', 'Community validators · 3 of 4 signatures. The launch group has been replaced.', '42 / 60'],
    [{ syncPending: true }, 'Storage / client node', 'Checking status', 'Checking the current signing group…', '—'],
    [{ validatorQuorum: 5 }, 'Storage / client node', 'Checking status', 'Checking the current signing group…', '—'],
    [{ validatorStatus: 'unknown' }, 'Storage / client node', 'Checking status', 'Original', '42 / 60'],
  ]) {
    await answer(page, 'GetState', { value: { ...rotating, ...change } });
    await poll(page);
    const [shownRole, , shownLabel, line, rounds] = await view();
    assert.equal(shownRole, role, JSON.stringify(change));
    assert.equal(shownLabel, label, JSON.stringify(change));
    assert.ok(line.startsWith(group), `${JSON.stringify(change)}: ${line}`);
    assert.equal(rounds, figures, JSON.stringify(change));
  }
  await answer(page, 'GetState', { value: rotating });
  await poll(page);

  for (const [plan, result, error] of [
    [{ value: '/home/u/kestrowin-peers.json' }, 'Contact saved. Share the file only if you want others to find this node.', null],
    [{ value: '' }, null, null],
    [{ error: 'file exists' }, null, 'file exists'],
  ]) {
    await answer(page, 'ExportPeerHints', plan);
    await page.click('#export-contact');
    await settle(page);
    assert.equal(await shows(page, '#contact-result'), result !== null, JSON.stringify(plan));
    if (result) assert.equal(await textOf(page, '#contact-result'), result);
    assert.equal(await shows(page, '#contact-error'), error !== null);
    if (error) assert.equal(await textOf(page, '#contact-error'), error);
  }
  const fixed = await open({ GetState: { value: noRaw(DASHBOARD) } });
  await fixed.click('#open-network');
  assert.equal(await shows(fixed, '#net-validation'), false, 'fixed networks have no rotation panel');
  assert.equal(await shows(fixed, '#net-contact'), false);
  assert.equal(await fixed.evaluate(() => document.getElementById('validation-summary').hidden), true);

  await answer(page, 'ShutdownNode', { hold: true });
  await page.click('#stop-node');
  assert.equal(await page.evaluate(() => document.getElementById('network-dialog').open), false);
  assert.equal(await textOf(page, '#busy-title'), 'Stopping your local node');
  assert.equal(await textOf(page, '#busy-detail'), 'Closing peer connections and syncing your encrypted storage.');
  await answer(page, 'GetState', { value: { ...rotating, running: false } });
  await release(page, 'ShutdownNode', { value: null });
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'Node stopped. Rewards are paused.', error: false });
  assert.equal(await page.isDisabled('#stop-node'), true, 'no running node');
  await answer(page, 'GetState', { value: rotating });
  await poll(page);
  await answer(page, 'ShutdownNode', { error: 'node is busy' });
  await page.click('#open-network');
  await page.click('#stop-node');
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'node is busy', error: true });
});

// --- messages and parcels ----------------------------------------------------------

const PARCEL_QUOTE = { token: 'q1', recipient: 'ekv1friend', fee: '0.00100000', gift: '0.5', total: '0.50100000',
  size: 2500 };

test('compose: a quote for this draft only, pay once, keep the recipient', async () => {
  const base = noRaw(DASHBOARD);
  const page = await open({ GetState: { value: base }, PickParcelAttachment: { value: '/home/u/docs/plan.pdf' },
    PrepareParcel: { value: PARCEL_QUOTE }, PayParcel: { hold: true }, ParcelOutbox: { value: [] },
    ParcelInbox: { value: [] } });
  await page.click('#open-compose');
  assert.equal(await textOf(page, '#parcel-title'), 'New Message / File');
  assert.equal(await textOf(page, '#parcel-file'), 'No file selected');
  assert.equal(await shows(page, '#parcel-sync-note'), false);
  await page.fill('#parcel-recipient', ' ekv1friend ');
  await page.fill('#parcel-text', 'hello\nthere');
  await page.click('#parcel-choose');
  await settle(page);
  assert.equal(await textOf(page, '#parcel-file'), 'plan.pdf');
  await page.fill('#parcel-gift', '0.5');
  await page.click('#parcel-quote');
  await settle(page);
  assert.deepEqual((await calls(page, 'PrepareParcel')).map((c) => c.args),
    [['ekv1friend', 'hello\nthere', '/home/u/docs/plan.pdf', '0.5']]);
  assert.deepEqual(await page.evaluate(() => ['parcel-fee', 'parcel-gift-shown', 'parcel-total', 'parcel-pay-line']
    .map((id) => document.getElementById(id).textContent)),
  ['0.00100000 EKV', '0.5 EKV', '0.50100000 EKV', 'Pay for encrypted delivery to ekv1friend · 2.5 kB']);

  // An edit voids the quote: nothing left to pay.
  await page.type('#parcel-text', '!');
  assert.equal(await shows(page, '#parcel-review'), false);
  await page.evaluate(() => document.getElementById('parcel-pay').click());
  await settle(page);
  assert.equal((await calls(page, 'PayParcel')).length, 0);

  // A quote asked before an edit never shows.
  await answer(page, 'PrepareParcel', { hold: true });
  await page.click('#parcel-quote');
  await page.type('#parcel-text', '?');
  await release(page, 'PrepareParcel', { value: PARCEL_QUOTE });
  await settle(page);
  assert.equal(await shows(page, '#parcel-review'), false);

  await answer(page, 'PrepareParcel', { value: PARCEL_QUOTE });
  await page.click('#parcel-quote');
  await settle(page);
  await page.click('#parcel-pay');
  await page.evaluate(() => document.getElementById('parcel-pay').click());
  await settle(page);
  assert.deepEqual((await calls(page, 'PayParcel')).map((c) => c.args), [['q1']], 'paid once');
  await release(page, 'PayParcel', { value: { status: 'Payment submitted', txid: 'aa' } });
  await settle(page);
  assert.deepEqual((await toasts(page)).pop(), { text: 'Payment submitted', error: false });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('parcel-recipient').value,
    document.getElementById('parcel-text').value, document.getElementById('parcel-gift').value,
    document.getElementById('parcel-file').textContent]), [' ekv1friend ', '', '0', 'No file selected']);

  // A cancelled picker changes nothing; Remove empties; closing empties the draft.
  await page.click('#parcel-choose');
  await settle(page);
  await answer(page, 'PickParcelAttachment', { value: '' });
  await page.click('#parcel-choose');
  await settle(page);
  assert.equal(await textOf(page, '#parcel-file'), 'plan.pdf');
  await page.click('#parcel-remove');
  assert.equal(await textOf(page, '#parcel-file'), 'No file selected');
  await page.fill('#parcel-text', 'draft');
  await page.click('#parcel-dialog [data-close="parcel-dialog"]');
  await page.click('#open-compose');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('parcel-recipient').value,
    document.getElementById('parcel-text').value, document.getElementById('parcel-gift').value]), ['', '', '0']);

  await answer(page, 'GetState', { value: { ...base, syncPending: true } });
  await poll(page);
  assert.equal(await page.isDisabled('#parcel-quote'), true);
  assert.equal(await textOf(page, '#parcel-sync-note'), 'Write your draft now. You can request a quote after the ledger syncs.');
  assert.equal(await shows(page, '#parcel-sync-note'), true);
});

const PARCEL_ID = (c) => c.repeat(32);
// The removal dialog answers on its close event, a task of its own.
async function confirmed(page, method) {
  const before = (await calls(page, method)).length;
  await page.click('#removal-confirm');
  await until(`the ${method} call`, async () => (await calls(page, method)).length > before);
  await settle(page);
}

test('outbox: the actions a sent parcel offers, recall and its confirmation', async () => {
  const outbox = [
    { id: PARCEL_ID('a'), recipient: 'ekv1friend', status: 'Queued for delivery', recallPending: false },
    { id: PARCEL_ID('b'), recipient: '', status: 'Nonce conflict — not delivered', recallPending: false },
    { id: PARCEL_ID('c'), recipient: 'ekv1friend', status: 'Delivered', recallPending: false },
    { id: PARCEL_ID('d'), recipient: 'ekv1friend', status: 'Recall requested', recallPending: true },
  ];
  const page = await open({ GetState: { value: noRaw(DASHBOARD) }, ParcelOutbox: { value: outbox },
    ParcelInbox: { value: [] }, RecallParcel: { value: 'Recall requested' }, RetryParcel: { value: 'Delivery queued' },
    DeleteOutboxParcel: { value: null } });
  await page.click('#open-outbox');
  await settle(page);
  assert.equal(await textOf(page, '#parcel-title'), 'Outbox');
  const rows = await page.$$eval('#outbox-list > div', (all) => all.map((row) => [
    Array.from(row.querySelectorAll('.parcel-line span')).map((s) => s.textContent),
    Array.from(row.querySelectorAll('button')).map((b) => b.textContent)]));
  assert.deepEqual(rows, [
    [['aaaaaaaaaaaa… · Queued for delivery', 'To ekv1friend'], ['Retry / deliver', 'Recall']],
    [['bbbbbbbbbbbb… · Nonce conflict — not delivered'], ['Recall']],
    [['cccccccccccc… · Delivered', 'To ekv1friend'], ['Recall', 'Delete sent copy']],
    [['dddddddddddd… · Recall requested', 'To ekv1friend'], ['Check recall']],
  ]);
  const row = (n) => `#outbox-list > div:nth-child(${n})`;
  await page.click(`${row(1)} button:text-is("Retry / deliver")`);
  await settle(page);
  assert.deepEqual((await calls(page, 'RetryParcel')).map((c) => c.args), [[PARCEL_ID('a')]]);
  assert.deepEqual((await toasts(page)).pop(), { text: 'Delivery queued', error: false });

  await page.click(`${row(1)} button:text-is("Recall")`);
  assert.deepEqual(await page.evaluate(() => ['removal-title', 'removal-target', 'removal-detail', 'removal-confirm']
    .map((id) => document.getElementById(id).textContent)), ['Recall this delivery?',
    `To ekv1friend · ${PARCEL_ID('a')}`, 'This removes the message and attachment from Kestrowin when the recipient ' +
    'acknowledges your request. Copies already exported or backed up remain with their holder. Confirmed fees and ' +
    'gifts stay on the ledger.', 'Recall delivery']);
  await page.click('#removal-cancel');
  await until('the question closes', async () => !(await page.evaluate(() => document.getElementById('removal-dialog').open)));
  await settle(page);
  assert.equal((await calls(page, 'RecallParcel')).length, 0, 'declined');
  await page.click(`${row(2)} button:text-is("Recall")`);
  assert.equal(await textOf(page, '#removal-target'), PARCEL_ID('b'), 'the ID alone without a recipient');
  await confirmed(page, 'RecallParcel');
  assert.deepEqual((await calls(page, 'RecallParcel')).map((c) => c.args), [[PARCEL_ID('b')]]);
  assert.equal(await textOf(page, '#parcel-result'), 'Recall requested');
  await page.click(`${row(4)} button:text-is("Check recall")`);
  await settle(page);
  assert.equal(await page.evaluate(() => document.getElementById('removal-dialog').open), false, 'no question');
  assert.deepEqual((await calls(page, 'RecallParcel')).map((c) => c.args).pop(), [PARCEL_ID('d')]);

  await page.click(`${row(3)} button:text-is("Delete sent copy")`);
  assert.equal(await textOf(page, '#removal-title'), 'Delete sent copy?');
  assert.equal(await textOf(page, '#removal-detail'), 'This removes your sent copy and its Recall button. The recipient keeps the message and attachment.');
  await answer(page, 'ParcelOutbox', { value: [] });
  await confirmed(page, 'DeleteOutboxParcel');
  assert.deepEqual((await calls(page, 'DeleteOutboxParcel')).map((c) => c.args), [[PARCEL_ID('c')]]);
  assert.equal(await textOf(page, '#outbox-list'), 'No outgoing deliveries.');
});

test('inbox: only the newest opened parcel shows, deleting it closes it, bulk delete', async () => {
  const [a, b] = [PARCEL_ID('1'), PARCEL_ID('2')];
  const inbox = [{ id: a, sender: 'ekv1alice' }, { id: b, sender: 'ekv1bob' }];
  const page = await open({ GetState: { value: noRaw(DASHBOARD) }, ParcelOutbox: { value: [] },
    ParcelInbox: { value: inbox }, ReadParcel: { hold: true }, DeleteInboxParcel: { value: null },
    SaveParcelAttachment: { value: '/home/u/photo.jpg' } });
  await page.click('#open-inbox');
  await settle(page);
  assert.equal(await textOf(page, '#unread-badge'), '2');
  const buttons = () => page.$$eval('#inbox-list button', (all) => all.map((x) => x.textContent));
  assert.deepEqual(await buttons(), ['Delete all from Inbox', 'Decrypt', 'Delete from Inbox', 'Decrypt',
    'Delete from Inbox']);
  await page.click('#inbox-list > div:nth-of-type(1) button:text-is("Decrypt")');
  await page.click('#inbox-list > div:nth-of-type(2) button:text-is("Decrypt")');
  await release(page, 'ReadParcel', { value: { text: 'from alice', name: '', size: 0 } });
  await settle(page);
  assert.equal(await shows(page, '#parcel-message'), false, 'A answered after B was opened');
  await release(page, 'ReadParcel', { value: { text: 'from bob\nsecond line', name: 'photos/photo.jpg', size: 1200 } });
  await settle(page);
  assert.equal(await textOf(page, '#parcel-message-text'), 'from bob\nsecond line');
  assert.equal(await textOf(page, '#parcel-message-file'), 'photos/photo.jpg · 1.2 kB');
  assert.equal(await textOf(page, '#unread-badge'), '1', 'B is read');
  await page.click('#parcel-save');
  await settle(page);
  assert.deepEqual((await calls(page, 'SaveParcelAttachment')).map((c) => c.args), [[b]]);
  assert.deepEqual((await toasts(page)).pop(), { text: 'Attachment saved. It has not been opened.', error: false });

  await answer(page, 'ParcelInbox', { value: [inbox[0]] });
  await page.click('#inbox-list > div:nth-of-type(2) button:text-is("Delete from Inbox")');
  assert.deepEqual(await page.evaluate(() => ['removal-title', 'removal-target', 'removal-detail', 'removal-confirm']
    .map((id) => document.getElementById(id).textContent)), ['Delete from Inbox?', b, 'This removes the selected ' +
    'messages and their attachments from your Inbox. Saved files and the sender’s copies are kept.', 'Delete']);
  await confirmed(page, 'DeleteInboxParcel');
  assert.deepEqual((await calls(page, 'DeleteInboxParcel')).map((c) => c.args), [[b]]);
  assert.equal(await shows(page, '#parcel-message'), false, 'the shown parcel closed with its deletion');
  assert.deepEqual(await buttons(), ['Decrypt', 'Delete from Inbox'], 'one parcel: no bulk delete');

  // Bulk: the first failure stops the run.
  await answer(page, 'ParcelInbox', { value: inbox });
  await page.click('#parcel-dialog [data-close="parcel-dialog"]');
  await page.click('#open-inbox');
  await settle(page);
  await answer(page, 'DeleteInboxParcel', { error: 'parcel store busy' });
  await page.click('#inbox-list button:text-is("Delete all from Inbox")');
  assert.equal(await textOf(page, '#removal-target'), '2 received messages');
  await confirmed(page, 'DeleteInboxParcel');
  assert.deepEqual((await calls(page, 'DeleteInboxParcel')).map((c) => c.args), [[b], [a]]);
  assert.equal(await textOf(page, '#parcel-error'), 'parcel store busy');
  await answer(page, 'ParcelInbox', { value: [] });
  await page.click('#parcel-dialog [data-close="parcel-dialog"]');
  await page.click('#open-inbox');
  await settle(page);
  assert.equal(await textOf(page, '#inbox-list'), 'No received deliveries.');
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

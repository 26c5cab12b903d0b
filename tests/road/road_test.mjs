// The whole user road over onion services, through the real front end: a
// private Tor network on 127.0.0.1, a pair chain made here, the two seats
// and two users as node processes with their own Tor participants, one
// chromium with a context per node. Every step is timed; a failing step
// names itself, the page's last toast and its status line. Whatever happens,
// every process started here is killed by its PID and the root is removed.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statfsSync, writeFileSync,
} from 'node:fs';
import { cpus } from 'node:os';
import { basename, join } from 'node:path';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { launch, watch, CSP_WATCH, until } from '../webview/browser/chromium.mjs';
import { COIN, coins, dropOnUploadZone, fileRowId, rowStatus, sha256, TOASTS } from '../webview/browser/lab.mjs';

const [peerPath, profilePath, tornetPath, scanPath, frontendDir] = process.argv.slice(2);
const PASSWORD = 'road password 2026';
const GB = 10;
const FILE = 32 << 20;
const MESSAGE = 'Minutes of the road meeting, with the figures attached.';
const RECALLED = 'This one goes back before it arrives.';
const DELETED = 'Deleted from My Files. All known storage replicas acknowledged release.';
// Four vaults of 10 GB each, zero-filled at creation, and room for the rest.
const NEED = 45 * 1e9;
const ONLINE = 180000;
const began = Date.now();
const timings = [];

const secs = (ms) => (ms / 1000).toFixed(1);
function note(what, ms) {
  timings.push([what, ms]);
  console.log(`road ${what}: ${secs(ms)} s`);
}

// --- the root: a real disk, never /dev/shm ----------------------------------

// First: a missing browser skips the test by exiting, which must come before
// anything here needs its teardown.
const browser = await launch();
const base = process.env.EKV_ROAD_DIR || '/var/tmp';
const root = mkdtempSync(join(base, 'ekv-road-'));
const mounted = { dir: null };

function freeBytes(dir) {
  const s = statfsSync(dir);
  return s.bavail * s.bsize;
}

function have(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The vaults are written as zeros: on a compressed btrfs image they cost
// about a thirtieth of their size, so the test does not fill a shared disk.
// Without root (or the tools) it takes the disk as it is, if it has room.
function dataDisk() {
  const isRoot = process.getuid && process.getuid() === 0;
  if (isRoot && have('mkfs.btrfs') && have('losetup')) {
    const image = join(root, 'disk.img');
    const dir = join(root, 'disk');
    try {
      mkdirSync(dir);
      execFileSync('truncate', ['-s', '64G', image]);
      execFileSync('mkfs.btrfs', ['-q', image]);
      execFileSync('mount', ['-o', 'loop,compress=zstd', image, dir]);
      mounted.dir = dir;
      return dir;
    } catch (e) {
      // A container may refuse loop devices even to root.
      console.log(`road: no compressed image (${e.message.split('\n')[0]}); using the disk itself`);
      rmSync(image, { force: true });
    }
  }
  const free = freeBytes(root);
  if (free < NEED) {
    throw new Error(`the road needs 45 GB free on a real disk for four 10 GB vaults; ${root} has ` +
      `${(free / 1e9).toFixed(1)} GB (set EKV_ROAD_DIR, or run as root with btrfs-progs for a compressed image)`);
  }
  return root;
}

// --- processes, each killed by its PID at the end ----------------------------

const children = [];

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '';
  }
}

// A tor a node started names its data folder under the root; a PID alone
// is no identity, so its command line must say so.
function strays() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const line = cmdline(entry);
    if (line.includes(root + '/')) found.push(Number(entry));
  }
  return found;
}

function kill(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

function startChild(path, args, env, what) {
  const child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const lines = [];
  const errors = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  createInterface({ input: child.stderr }).on('line', (l) => {
    errors.push(l);
    if (errors.length > 200) errors.shift();
  });
  const p = { child, exited, lines, errors, what };
  p.seen = (name, test, ms) => until(name, () => lines.find(test), ms);
  p.field = (key) => {
    const l = lines.find((x) => x.startsWith(key + ' '));
    return l ? l.slice(key.length + 1) : undefined;
  };
  children.push(p);
  return p;
}

async function ready(p, ms) {
  const ok = await until(`${p.what} ready`, () => p.lines.includes('ready') || p.child.exitCode !== null, ms)
    .catch(() => false);
  if (!ok || !p.lines.includes('ready')) {
    throw new Error(`${p.what} did not start:\n${p.lines.join('\n')}\n${p.errors.slice(-30).join('\n')}`);
  }
}

// --- the network and the chain ---------------------------------------------

function makeChain() {
  const out = execFileSync(profilePath, [String(Math.floor(began / 1000)), root], { encoding: 'utf8' });
  const chain = { founders: [], phrases: [] };
  for (const line of out.split('\n')) {
    const [key, ...rest] = line.split(' ');
    if (key === 'founder') chain.founders[Number(rest[0]) - 1] = rest[1];
    if (key === 'phrase') chain.phrases[Number(rest[0]) - 1] = rest.slice(1).join(' ');
    if (key === 'chain' || key === 'genesis') chain[key] = rest[0];
    if (key === 'time') chain.time = Number(rest[0]);
  }
  if (chain.founders.length !== 2 || !chain.chain) throw new Error(`the chain was not made:\n${out}`);
  return chain;
}

// --- nodes and their pages --------------------------------------------------

const nodes = {};
let torArgsFile;

function nodeEnv(name, disk) {
  const home = join(disk, name, 'home');
  mkdirSync(join(home, '.config'), { recursive: true, mode: 0o700 });
  mkdirSync(join(disk, name, 'tmp'), { recursive: true, mode: 0o700 });
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    TMPDIR: join(disk, name, 'tmp'),
    EKV_LISTEN: '/ip4/127.0.0.1/tcp/0',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
  };
}

// A seat's node also takes its founder phrase as its validator identity, as
// a seat of the community does, and so meets at its pinned meeting point.
async function startNode(name, env, disk, phrase) {
  const args = [frontendDir, join(disk, name, 'data'), join(root, 'profile.json'), torArgsFile];
  if (phrase) {
    const seatFile = join(root, `${name}.seat`);
    writeFileSync(seatFile, phrase + '\n', { mode: 0o600 });
    args.push(seatFile);
  }
  const p = startChild(peerPath, args, env, `node ${name}`);
  await ready(p, 120000);
  return p;
}

// Sends a command on the node's stdin and answers the lines it printed up to
// the one that ends its answer.
async function ask(p, command, last) {
  const from = p.lines.length;
  p.child.stdin.write(command + '\n');
  let seen = from;
  const at = await until(`the answer to "${command}"`, () => {
    for (; seen < p.lines.length; seen += 1) if (last(p.lines[seen])) return seen + 1;
    return 0;
  }, 30000);
  return p.lines.slice(from, at);
}

const peerId = async (p) => (await ask(p, 'peer', (l) => l.startsWith('peer ')))
  .find((l) => l.startsWith('peer ')).slice(5);

// Every copy of every lease as the node's engine records it.
async function leases(p) {
  const lines = await ask(p, 'leases', (l) => l === 'leases end' || l === 'leases none');
  return lines.filter((l) => l.startsWith('lease ')).map((l) => {
    const [, id, revision, piece, peer] = l.split(' ');
    return { id, revision: Number(revision), piece, peer };
  });
}

// The nodes' tors must carry the private network's options: without them a
// tor would look for the public network. Checked every second while the
// road runs.
const torFaults = [];
function watchTors(folders, args) {
  const timer = setInterval(() => {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      let argv;
      try {
        argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      } catch {
        continue;
      }
      if (basename(argv[0]) !== 'tor' || !argv.some((a) => folders.some((f) => a.startsWith(f)))) continue;
      const missing = args.filter((a) => !argv.includes(a));
      if (missing.length && torFaults.length < 5) torFaults.push(`tor ${entry} without ${missing.join(' ')}`);
    }
  }, 1000);
  timer.unref();
  return timer;
}

async function openPage(browser, name, peer) {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(CSP_WATCH);
  await context.addInitScript(TOASTS);
  const page = await context.newPage();
  const url = peer.field('url');
  const c = { name, page, context, peer, faults: watch(page, new URL(url).origin) };
  c.visible = (selector) => page.isVisible(selector);
  c.toasts = () => page.evaluate(() => window.__toasts || []);
  c.balance = async () => coins(await page.textContent('#balance-value'));
  c.status = () => page.textContent('#node-status-text');
  c.online = () => page.evaluate(() => document.getElementById('node-status').classList.contains('online'));
  c.step = async (what, body) => {
    const started = Date.now();
    try {
      await body();
    } catch (e) {
      const shown = await c.toasts().catch(() => []);
      const last = shown.length ? shown[shown.length - 1].text : '(none)';
      const status = (await c.status().catch(() => '')) || '(none)';
      const banner = await page.textContent('#sync-banner').catch(() => '');
      throw new Error(`step "${name}: ${what}" failed: ${e.message}\n  last toast: ${last}\n  status line: ${status}` +
        (banner ? `\n  sync banner: ${banner}` : '') +
        `\n  node's last errors:\n    ${peer.errors.slice(-15).join('\n    ')}`);
    }
    note(`${name}: ${what}`, Date.now() - started);
  };
  await page.goto(url);
  return c;
}

async function setupScreen(c) {
  await until('the setup screen', async () => (await c.visible('#screen-setup')) &&
    !(await c.visible('#busy-overlay')), 60000);
}

// The rest of the setup form, the same for a restored and a new wallet.
async function finishSetup(c) {
  const { page } = c;
  await page.fill('#allocation', String(GB));
  if (await c.visible('#consent')) await page.check('#consent');
  await page.fill('#setup-password', PASSWORD);
  await page.fill('#setup-confirm', PASSWORD);
  await until('the start button', () => page.isEnabled('#start-node'), 10000)
    .catch(async () => { throw new Error(`start disabled: ${await page.textContent('#allocation-line')}`); });
  if ((await page.textContent('#start-node')) !== 'Start my node') throw new Error('the start label');
  await page.click('#start-node');
  await until('the dashboard', async () => (await c.visible('#screen-dashboard')) &&
    !(await c.visible('#busy-overlay')), 300000);
}

async function seat(c, phrase, address) {
  const { page } = c;
  await setupScreen(c);
  await page.click('#toggle-restore');
  await page.fill('#restore-phrase', phrase);
  await page.click('#restore-button');
  await until('the restored address', async () => (await page.inputValue('#setup-address')) === address &&
    !(await c.visible('#busy-overlay')), 60000);
  if (!(await page.isEnabled('#reveal-phrase'))) throw new Error('reveal is disabled after the restore');
  await page.click('#reveal-phrase');
  await page.check('#saved-words');
  await finishSetup(c);
}

async function user(c) {
  const { page } = c;
  await until('the phrase', async () => (await c.visible('#screen-setup')) &&
    (await page.$$eval('#phrase-list li', (l) => l.length)) === 12 && !(await c.visible('#busy-overlay')), 60000);
  c.address = await page.inputValue('#setup-address');
  if (!/^ekv1[a-z2-7]{40}$/.test(c.address)) throw new Error(`the new address ${c.address}`);
  await page.click('#reveal-phrase');
  await page.check('#saved-words');
  await finishSetup(c);
}

const online = (c, ms = ONLINE) => until(`${c.name} online`, () => c.online(), ms);

// The next save or open dialog of the node answers with path.
async function answer(c, kind, path) {
  const ack = `queued ${kind}`;
  const before = c.peer.lines.filter((l) => l === ack).length;
  c.peer.child.stdin.write(`${kind} ${path}\n`);
  await until(`the scripted ${kind}`, () => c.peer.lines.filter((l) => l === ack).length > before, 10000);
}

const shown = async (page, selector) => (await page.isVisible(selector)) ? page.textContent(selector) : '';

// Drops the file on My Files and confirms its quote; answers the row's ID.
async function dropAndConfirm(c, path, name) {
  const { page } = c;
  await dropOnUploadZone(page, path, 60000, 180000);
  if ((await page.textContent('#quote-name')) !== name) throw new Error('the quoted name');
  await until('the confirm button', () => page.isEnabled('#confirm-upload'), 60000);
  const price = coins(await page.textContent('#quote-price'));
  if (price <= 0n) throw new Error('the quoted price');
  await page.click('#confirm-upload');
  const id = await until('the file row', () => fileRowId(page, name), 60000);
  return { id, price };
}

const STORED = 'Stored · payment confirmed';
// The row shows a transfer's bytes while they move, else its acknowledged copies.
const percent = (status) => {
  const m = / · (\d+)%$/.exec(status);
  if (m) return Number(m[1]);
  const copies = /(\d+) of (\d+) fragment copies acknowledged/.exec(status);
  return copies ? (100 * Number(copies[1])) / Number(copies[2]) : -1;
};

async function untilStored(c, id, ms) {
  let last = '';
  await until(STORED, async () => {
    last = await rowStatus(c.page, id);
    return last.startsWith(STORED);
  }, ms).catch((e) => { throw new Error(`${e.message}; the row reads "${last}"`); });
}

const mbps = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(2);

// Composes, quotes and pays a parcel; answers the payment's toast.
async function sendParcel(c, to, text, attachment) {
  const { page } = c;
  const toasts = (await c.toasts()).length;
  await page.click('#open-compose');
  await until('the compose view', () => page.isVisible('#parcel-compose'), 10000);
  await page.fill('#parcel-recipient', to);
  await page.fill('#parcel-text', text);
  if (attachment) {
    await answer(c, 'open', attachment);
    await page.click('#parcel-choose');
    const name = attachment.slice(attachment.lastIndexOf('/') + 1);
    await until('the chosen attachment', async () => (await page.textContent('#parcel-file')) === name, 10000);
  }
  await until('the quote button', () => page.isEnabled('#parcel-quote'), 30000);
  await page.click('#parcel-quote');
  await until('the review', () => page.isVisible('#parcel-review'), 120000);
  await until('the pay button', () => page.isEnabled('#parcel-pay'), 30000);
  await page.click('#parcel-pay');
  const paid = await until('the payment answer', async () => (await c.toasts()).slice(toasts).find((t) => !t.error), 120000);
  const error = await shown(page, '#parcel-error');
  if (error) throw new Error(error);
  return paid.text;
}

// "Stop local node" from Network settings.
async function stopNode(c) {
  const { page } = c;
  await page.click('#open-network');
  await until('the stop button', () => page.isEnabled('#stop-node'), 30000);
  await page.click('#stop-node');
  await until('the stopped node', async () => (await c.toasts()).find((t) => t.text === 'Node stopped. Rewards are paused.'), 300000);
}

async function unlock(c) {
  const { page } = c;
  await until('the unlock screen', () => c.visible('#screen-unlock'), 60000);
  await page.fill('#unlock-password', PASSWORD);
  await page.click('#unlock-button');
  await until('the dashboard', async () => (await c.visible('#screen-dashboard')) &&
    !(await c.visible('#busy-overlay')), 300000);
  await online(c, 600000);
}

// TCP sockets by inode, from the system's table.
function tcpTable() {
  const table = new Map();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const port = (hexEndpoint) => parseInt(hexEndpoint.split(':')[1], 16);
      table.set(f[9], { local: port(f[1]), remote: port(f[2]), state: f[3] });
    }
  }
  return table;
}

function socketInodes(pid) {
  const out = [];
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) out.push(m[1]);
      } catch {
        // Closed meanwhile.
      }
    }
  } catch {
    // Gone.
  }
  return out;
}

// Connections from one node process to another's listening port: the nodes
// must meet only through their onion services.
function directLinks() {
  const table = tcpTable();
  const own = Object.entries(nodes).map(([name, p]) => ({
    name, sockets: socketInodes(p.child.pid).map((i) => table.get(i)).filter(Boolean),
  }));
  const links = [];
  for (const a of own) {
    for (const b of own) {
      if (a === b) continue;
      const listening = new Set(b.sockets.filter((x) => x.state === '0A').map((x) => x.local));
      for (const x of a.sockets) {
        if (x.state === '01' && listening.has(x.remote)) links.push(`${a.name} -> ${b.name}:${x.remote}`);
      }
    }
  }
  return links;
}

// --- the onion stream rate: the anchor of the upload and download figures ---

// A socket read as bytes or CRLF lines.
function reader(sock) {
  let buf = Buffer.alloc(0);
  let wake = null;
  let closed = false;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    wake?.();
  });
  sock.on('close', () => {
    closed = true;
    wake?.();
  });
  sock.on('error', () => {});
  const take = async (size) => {
    for (;;) {
      const n = size(buf);
      if (n >= 0) {
        const out = buf.subarray(0, n);
        buf = buf.subarray(n);
        return out;
      }
      if (closed) throw new Error('the connection closed');
      await new Promise((r) => { wake = r; });
      wake = null;
    }
  };
  return {
    bytes: (n) => take((b) => (b.length >= n ? n : -1)),
    line: async () => (await take((b) => {
      const i = b.indexOf('\r\n');
      return i < 0 ? -1 : i + 2;
    })).toString().trimEnd(),
  };
}

const tcp = (port) => new Promise((resolve, reject) => {
  const sock = connect(port, '127.0.0.1');
  sock.once('connect', () => resolve(sock));
  sock.once('error', reject);
});

// The control port of the tor a node started, authenticated by its cookie.
async function torControl(folder) {
  const argv = strays().map((pid) => readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'))
    .find((a) => basename(a[0]) === 'tor' && a.some((x) => x.startsWith(folder)));
  if (!argv) throw new Error(`no tor of ${folder}`);
  const at = (key) => argv[argv.indexOf(key) + 1];
  const port = Number(/PORT=127\.0\.0\.1:(\d+)/.exec(readFileSync(at('--ControlPortWriteToFile'), 'utf8'))[1]);
  const sock = await tcp(port);
  const r = reader(sock);
  const send = async (command) => {
    sock.write(command + '\r\n');
    const lines = [];
    do lines.push(await r.line()); while (!/^\d{3} /.test(lines[lines.length - 1]));
    if (!lines[lines.length - 1].startsWith('250')) throw new Error(`tor ${command.split(' ')[0]}: ${lines.join(' | ')}`);
    return lines.join('\n');
  };
  await send(`AUTHENTICATE ${readFileSync(at('--CookieAuthFile')).toString('hex')}`);
  return { send, close: () => sock.destroy() };
}

async function socks(port, host, target) {
  const sock = await tcp(port);
  const r = reader(sock);
  sock.write(Buffer.from([5, 1, 0]));
  if ((await r.bytes(2))[1] !== 0) throw new Error('socks method');
  sock.write(Buffer.concat([Buffer.from([5, 1, 0, 3, host.length]), Buffer.from(host),
    Buffer.from([target >> 8, target & 0xff])]));
  const reply = await r.bytes(10);
  if (reply[1] !== 0) {
    sock.destroy();
    throw new Error(`socks reply ${reply[1]}`);
  }
  return { sock, r };
}

// One stream through an onion circuit from the client node's tor to a
// service the test adds to the server node's tor: the median of three 4 MiB
// writes, each until the far end has read it all, in MB/s.
async function onionStreamRate(serverFolder, clientFolder) {
  const size = 4 << 20;
  const sink = createServer((sock) => {
    let got = 0;
    sock.on('error', () => {});
    sock.on('data', (d) => {
      got += d.length;
      if (got >= size) {
        got -= size;
        sock.write(Buffer.from([1]));
      }
    });
  });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  const server = await torControl(serverFolder);
  const client = await torControl(clientFolder).catch((e) => {
    server.close();
    throw e;
  });
  let stream;
  try {
    const added = await server.send(`ADD_ONION NEW:ED25519-V3 Flags=DiscardPK Port=80,127.0.0.1:${sink.address().port}`);
    const host = `${/ServiceID=([a-z2-7]+)/.exec(added)[1]}.onion`;
    const socksPort = Number(/127\.0\.0\.1:(\d+)/.exec(await client.send('GETINFO net/listeners/socks'))[1]);
    stream = await until('the onion stream', () => socks(socksPort, host, 80).catch(() => null), 300000);
    const rates = [];
    for (let round = 0; round < 3; round += 1) {
      const started = Date.now();
      stream.sock.write(randomBytes(size));
      await stream.r.bytes(1);
      rates.push(size / 1e6 / ((Date.now() - started) / 1000));
    }
    return rates.sort((a, b) => a - b)[1];
  } finally {
    stream?.sock.destroy();
    server.close();
    client.close();
    sink.close();
  }
}

// --- the road ----------------------------------------------------------------

let failed = false;
let torWatch;
let tornet;
try {
  const disk = dataDisk();
  const chain = makeChain();
  console.log(`road chain ${chain.chain} genesis ${chain.genesis} on ${disk}`);

  mkdirSync(join(root, 'tornet'), { mode: 0o700 });
  tornet = startChild(tornetPath, [join(root, 'tornet')], process.env, 'the private Tor network');
  await ready(tornet, 360000);
  note('private Tor network', Date.now() - began);
  torArgsFile = join(root, 'tornet', 'tor-args');
  const names = ['S1', 'S2', 'U1', 'U2'];
  torWatch = watchTors(names.map((n) => join(disk, n) + '/'),
    readFileSync(torArgsFile, 'utf8').split('\n').filter(Boolean));
  for (const [i, name] of names.entries()) {
    nodes[name] = await startNode(name, nodeEnv(name, disk), disk, chain.phrases[i]);
  }
  const pages = {};
  for (const name of names) pages[name] = await openPage(browser, name, nodes[name]);

  // 1. The seats restore their founder phrases and start.
  await Promise.all([0, 1].map((i) => pages[`S${i + 1}`].step('restore the founder phrase and start',
    () => seat(pages[`S${i + 1}`], chain.phrases[i], chain.founders[i]))));
  await Promise.all(['S1', 'S2'].map((n) => pages[n].step('online', () => online(pages[n]))));
  note('time to first mesh', Date.now() - began);

  // 2. The users make new wallets and start.
  await Promise.all(['U1', 'U2'].map((n) => pages[n].step('new wallet and start', () => user(pages[n]))));
  await Promise.all(['U1', 'U2'].map((n) => pages[n].step('online', () => online(pages[n]))));

  // 3. The welcome comes by itself on this chain: no claim button.
  await Promise.all(['U1', 'U2'].map((n) => pages[n].step('welcome', async () => {
    const c = pages[n];
    await c.page.click('#tab-host');
    if (await c.visible('#claim-welcome')) throw new Error('a claim button on an automatic welcome');
    await c.page.click('#tab-files').catch(() => {});
    await until('the welcome notice', async () => (await c.visible('#welcome-notice')) &&
      (await c.page.textContent('#welcome-title')) === 'Wallet activation bonus' &&
      (await c.page.textContent('#welcome-text')).trim() !== '', 60000);
    await until('the balance of 1.00000000 EKV', async () => (await c.balance()) === COIN, 300000);
    console.log(`road ${n} welcome: ${(await c.page.textContent('#welcome-text')).trim()}`);
  })));

  // 4. A 32 MiB upload; S2 killed at 30 % and, 10 s later, restarted and
  // unlocked through its page. Then a second one without a fault.
  const files = join(root, 'files');
  mkdirSync(files, { mode: 0o700 });
  const first = join(files, 'road-first.bin');
  const second = join(files, 'road-second.bin');
  writeFileSync(first, randomBytes(FILE));
  writeFileSync(second, randomBytes(FILE));
  const u1 = pages.U1;
  let firstRow;
  await u1.step('drop the first file and confirm', async () => {
    firstRow = await dropAndConfirm(u1, first, 'road-first.bin');
  });
  await u1.step('S2 killed at 30 %', async () => {
    let last = '';
    const seen = [];
    const t0 = Date.now();
    await until('30 % uploaded', async () => {
      last = await rowStatus(u1.page, firstRow.id);
      if (seen[seen.length - 1]?.[1] !== last) seen.push([Date.now() - t0, last]);
      if (last.startsWith(STORED)) {
        throw new Error(`stored before 30 %: ${seen.map(([t, x]) => `${secs(t)} s ${x}`).join(' | ')}`);
      }
      return percent(last) >= 30;
    }, 600000);
    console.log(`road S2 killed at "${last}"`);
    kill(nodes.S2.child.pid);
    await nodes.S2.exited;
  });
  const s2Folder = join(disk, 'S2') + '/';
  await Promise.all([
    u1.step('first file stored', () => untilStored(u1, firstRow.id, 900000)),
    (async () => {
      await until('S2\'s tor gone', () => !strays().some((pid) => cmdline(pid).includes(s2Folder)), 30000);
      await new Promise((r) => setTimeout(r, 10000));
      const restarted = Date.now();
      nodes.S2 = await startNode('S2', nodeEnv('S2', disk), disk, chain.phrases[1]);
      await pages.S2.context.close();
      pages.S2 = await openPage(browser, 'S2', nodes.S2);
      await pages.S2.step('unlock after the restart', () => unlock(pages.S2));
      note('S2 restart to caught up', Date.now() - restarted);
    })(),
  ]);
  let secondRow;
  let upMs = 0;
  let downMs = 0;
  await u1.step('second file stored', async () => {
    const started = Date.now();
    secondRow = await dropAndConfirm(u1, second, 'road-second.bin');
    await untilStored(u1, secondRow.id, 900000);
    upMs = Date.now() - started;
  });
  console.log(`road upload of 32 MiB: ${mbps(FILE, upMs)} MB/s (drop to stored)`);

  // 5. The second file back to a scripted path.
  await u1.step('download the second file', async () => {
    const target = join(files, 'road-second.down');
    await answer(u1, 'save', target);
    const button = `.file-row[data-id="${secondRow.id}"] .download-button`;
    await until('the download button', () => u1.page.isEnabled(button), 60000);
    const started = Date.now();
    await u1.page.click(button);
    await until('the download', async () => (await u1.toasts()).find((t) => t.text === 'File downloaded and verified.'), 600000);
    downMs = Date.now() - started;
    console.log(`road download of 32 MiB: ${mbps(FILE, downMs)} MB/s`);
    if ((await sha256(target)) !== (await sha256(second))) throw new Error('the downloaded bytes differ');
  });

  // The anchor: one onion stream between two of the same participants.
  // A figure only: its failure is printed, not the road's.
  const streamRate = await onionStreamRate(join(disk, 'S1') + '/', join(disk, 'U1') + '/').catch((e) => {
    console.error(`road onion stream: ${e.message}`);
    return NaN;
  });
  console.log(`road onion stream U1 -> S1: ${streamRate.toFixed(2)} MB/s`);

  // Every node meets the others through onion services only.
  const links = directLinks();
  if (links.length) throw new Error(`direct TCP connections between nodes: ${links.join(', ')}`);

  // 6. A host killed after storing: U2 gone, the first file still comes back
  // from the others' pieces. These are puzzle uploads, which no repair takes
  // and which on four nodes have no spread seat to gain a second holder, so
  // where U2's pieces are is recorded, not required.
  const nameOf = {};
  for (const n of names) nameOf[await peerId(nodes[n])] = n;
  const u2Peer = Object.keys(nameOf).find((id) => nameOf[id] === 'U2');
  const live = new Set(Object.keys(nameOf).filter((id) => id !== u2Peer));
  const where = (list) => [...new Set(list.map((c) => nameOf[c.peer] || c.peer.slice(0, 12)))].join(', ');
  const before = await leases(nodes.S1);
  const held = before.filter((c) => c.peer === u2Peer);
  const revisions = (list) => Object.fromEntries(list.map((c) => [c.id, c.revision]));
  console.log(`road copies on ${where(before)}; U2 held ${held.length} of ${before.length} in ` +
    `${new Set(held.map((c) => c.id)).size} leases (revisions ${JSON.stringify(revisions(before))})`);
  await u1.step('U2 killed, the first file downloaded', async () => {
    kill(nodes.U2.child.pid);
    await nodes.U2.exited;
    const target = join(files, 'road-first.down');
    await answer(u1, 'save', target);
    await u1.page.click('#tab-files');
    const button = `.file-row[data-id="${firstRow.id}"] .download-button`;
    await until('the download button', () => u1.page.isEnabled(button), 60000);
    const toasts = (await u1.toasts()).length;
    await u1.page.click(button);
    await until('the download', async () =>
      (await u1.toasts()).slice(toasts).find((t) => t.text === 'File downloaded and verified.'), 600000);
    if ((await sha256(target)) !== (await sha256(first))) throw new Error('the downloaded bytes differ');
  });
  const repairLog = async () => {
    try {
      return (await u1.page.evaluate(async () => (await window.App.GetState()).logs))
        .filter((l) => /repair|replica|standby/i.test(l));
    } catch (e) {
      return [`(the page did not answer: ${e.message.split('\n')[0]})`];
    }
  };
  {
    const now = await leases(nodes.S1);
    const orphans = held.filter((c) =>
      !now.some((x) => x.id === c.id && x.piece === c.piece && live.has(x.peer)));
    console.log(`road after the kill: ${orphans.length} of ${held.length} pieces U2 held have no live holder; ` +
      `revisions ${JSON.stringify(revisions(before))} -> ${JSON.stringify(revisions(now))}`);
  }
  const u2Folder = join(disk, 'U2') + '/';
  await until('U2\'s tor gone', () => !strays().some((pid) => cmdline(pid).includes(u2Folder)), 30000);
  nodes.U2 = await startNode('U2', nodeEnv('U2', disk), disk);
  await pages.U2.context.close();
  const u2Address = pages.U2.address;
  pages.U2 = await openPage(browser, 'U2', nodes.U2);
  pages.U2.address = u2Address;
  await pages.U2.step('unlock after the kill', () => unlock(pages.U2));

  // 7. The first file deleted.
  await u1.step('delete the first file', async () => {
    const { page } = u1;
    await page.click('#tab-files');
    await page.click(`.file-row[data-id="${firstRow.id}"] .delete-button`);
    await until('the removal dialog', () => page.evaluate(() => document.getElementById('removal-dialog').open), 10000);
    await page.click('#removal-confirm');
    await until('the deletion', async () => (await u1.toasts()).find((t) => t.text === DELETED), 300000);
    await until('the row gone', async () => (await page.$(`.file-row[data-id="${firstRow.id}"]`)) === null, 30000);
  });

  // 8. Coins from U1 to U2.
  const u2 = pages.U2;
  await u1.step('send 0.25 EKV to U2', async () => {
    const { page } = u1;
    const before = await u2.balance();
    await page.click('#balance-chip');
    await page.click('#wallet-tab-send');
    await page.fill('#send-recipient', u2.address);
    await page.fill('#send-amount', '0.25');
    await until('the approve button', () => page.isEnabled('#approve-transfer'), 30000);
    await page.click('#approve-transfer');
    const result = await until('the transfer result', () => shown(page, '#wallet-result'), 120000);
    console.log(`road transfer: ${result}`);
    await until('U2\'s confirmed balance', async () => (await u2.balance()) === before + COIN / 4n, 300000);
    await page.click('[data-close="wallet-dialog"]');
  });

  // 9. A parcel with a 1 MiB attachment from U1 to U2.
  const attachment = join(files, 'road-figures.bin');
  writeFileSync(attachment, randomBytes(1 << 20));
  await u1.step('parcel with a 1 MiB attachment', async () => {
    console.log(`road parcel: ${await sendParcel(u1, u2.address, MESSAGE, attachment)}`);
    await u1.page.click('[data-close="parcel-dialog"]');
  });
  await u2.step('badge', async () => {
    // The inbox is polled every 5 s once delivered: two polls after delivery.
    await until('the unread badge', async () => (await shown(u2.page, '#unread-badge')) === '1', 300000);
  });
  await u2.step('decrypt and save', async () => {
    const { page } = u2;
    await page.click('#open-inbox');
    const decrypt = page.locator('#inbox-list button', { hasText: 'Decrypt' });
    await until('one received parcel', async () => (await decrypt.count()) === 1, 60000);
    await decrypt.click();
    await until('the decrypted message', () => page.isVisible('#parcel-message'), 120000);
    if ((await page.textContent('#parcel-message-text')) !== MESSAGE) throw new Error('the decrypted text');
    const target = join(files, 'road-figures.saved');
    await answer(u2, 'save', target);
    await page.click('#parcel-save');
    await until('the saved attachment', async () =>
      (await u2.toasts()).find((t) => t.text === 'Attachment saved. It has not been opened.'), 120000);
    if ((await sha256(target)) !== (await sha256(attachment))) throw new Error('the saved attachment differs');
    await page.click('[data-close="parcel-dialog"]');
  });

  // 10. U2 stopped; a second parcel paid and recalled; U2 back: only the
  // first parcel in its inbox.
  await u2.step('stop the node', () => stopNode(u2));
  await u1.step('pay a second parcel and recall it', async () => {
    const { page } = u1;
    const heads = () => page.locator('#outbox-list .parcel-line > span:first-child').allTextContents();
    const idOf = (head) => head.slice(0, head.indexOf('…'));
    await page.click('#open-outbox');
    await until('the outbox', async () => (await heads()).length >= 1, 30000);
    const known = new Set((await heads()).map(idOf));
    await page.click('[data-close="parcel-dialog"]');
    console.log(`road recalled parcel: ${await sendParcel(u1, u2.address, RECALLED, '')}`);
    await page.click('[data-close="parcel-dialog"]');
    await page.click('#open-outbox');
    const head = await until('the new outbox row', async () => (await heads()).find((h) => !known.has(idOf(h))), 30000);
    const row = page.locator('#outbox-list > div').filter({ hasText: idOf(head) });
    await row.locator('button', { hasText: /^Recall$/ }).click();
    await until('the recall confirmation', () => page.evaluate(() => document.getElementById('removal-dialog').open), 10000);
    await page.click('#removal-confirm');
    const result = await until('the recall answer', async () =>
      (await shown(page, '#parcel-result')) || (await shown(page, '#parcel-error')), 120000);
    if (await page.isVisible('#parcel-error')) throw new Error(result);
    const final = await until('the recall\'s final status', async () => {
      const now = (await heads()).find((h) => idOf(h) === idOf(head));
      if (now === undefined) return 'no longer listed';
      return /· (Recalled|Cancelled before delivery|Queued message cancelled|Mailbox copies removed)/.test(now) && now;
    }, 300000);
    console.log(`road recall: ${result}; outbox: ${final}`);
    await page.click('[data-close="parcel-dialog"]');
  });
  await u2.step('unlock and find only the first parcel', async () => {
    await unlock(u2);
    // Longer than a slot and two inbox polls.
    await new Promise((r) => setTimeout(r, 15000));
    const { page } = u2;
    await page.click('#open-inbox');
    const decrypt = page.locator('#inbox-list button', { hasText: 'Decrypt' });
    await until('the inbox', async () => (await decrypt.count()) >= 1, 60000);
    const held = await decrypt.count();
    if (held !== 1) throw new Error(`the inbox holds ${held} parcels`);
    await page.click('[data-close="parcel-dialog"]');
  });

  // 11. Storage price voting is locked for the chain's first 87,600 hours.
  await u1.step('storage price voting locked', async () => {
    const { page } = u1;
    await page.click('#tab-host');
    await page.click('#open-governance');
    // The window opens with the slot that starts then, or at most a slot later.
    const utc = (t) => new Date(t * 1000).toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
    const opensAt = chain.time + 87600 * 3600;
    const rows = () => page.$$eval('#governance-list > div', (all) =>
      Object.fromEntries(all.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])));
    await until('the locked view', async () => (await rows())['Voting'] === 'Locked', 60000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await rows())}`); });
    const shownRows = await rows();
    const next = shownRows['Next vote opens'];
    if (next !== utc(opensAt) && next !== utc(opensAt + 10)) throw new Error(`next vote opens ${next}, not ${utc(opensAt)}`);
    console.log(`road next vote opens ${next}`);
    if (await page.isEnabled('#vote-button')) throw new Error('the vote button is enabled');
    const refused = await page.evaluate(async () => {
      const view = await window.App.GetPriceGovernance();
      try {
        await window.App.VoteStoragePrice('1', view.windowStartSlot);
        return 'accepted';
      } catch (e) {
        return String(e && e.message ? e.message : e);
      }
    });
    if (!refused.includes('wallet is ineligible, already voted, or this window has closed')) {
      throw new Error(`the vote: ${refused}`);
    }
    await page.click('[data-close="governance-dialog"]');
  });

  console.log(`road U1's repair log: ${(await repairLog()).join(' | ') || '(nothing)'}`);

  // 12. Every node stopped through its page; the four ledgers agree.
  await Promise.all(names.map((n) => pages[n].step('stop', async () => {
    if (await pages[n].visible('#screen-unlock')) return;
    await stopNode(pages[n]);
  })));
  const ledgers = await Promise.all(names.map((n) => sha256(join(disk, n, 'data', 'ledger.json'))));
  if (new Set(ledgers).size !== 1) {
    throw new Error(`the ledger files differ: ${names.map((n, i) => `${n} ${ledgers[i].slice(0, 16)}`).join(', ')}`);
  }
  // Both seats' valid signatures on every block, and no seat that signed two
  // blocks at one height and ballot, in the ledgers or the seats' vote records.
  try {
    const scanned = execFileSync(scanPath, [join(root, 'profile.json'), ...names.map((n) => join(disk, n, 'data'))],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    console.log(`road ${scanned.trim()}; the four ledger files agree`);
  } catch (e) {
    throw new Error(`the signature scan: ${(e.stderr || e.message).trim()}`);
  }

  for (const name of names) {
    const faults = pages[name].faults.filter((f) => !f.startsWith('foreign request about:'));
    if (faults.length) throw new Error(`${name}'s page: ${faults.join('; ')}`);
  }
  note('the whole road', Date.now() - began);
  console.log(`road figures on ${cpus().length} cores:`);
  for (const [what, ms] of timings) console.log(`  ${what}: ${secs(ms)} s`);
  const ratio = (ms) => (FILE / 1e6 / (ms / 1000) / streamRate).toFixed(2);
  console.log(`  clean 32 MiB file: upload ${mbps(FILE, upMs)} MB/s, download ${mbps(FILE, downMs)} MB/s; ` +
    `one onion stream ${streamRate.toFixed(2)} MB/s: ratios ${ratio(upMs)} and ${ratio(downMs)}`);
  console.log('tornet road passed');
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
} finally {
  clearInterval(torWatch);
  if (torFaults.length) {
    failed = true;
    console.error(`a node's tor without the private network: ${torFaults.join('; ')}`);
  }
  await browser?.close().catch(() => {});
  for (const p of children) {
    if (p !== tornet && p.child.exitCode === null) kill(p.child.pid);
  }
  const torPids = tornet ? tornet.lines.filter((l) => l.startsWith('tor ')).map((l) => Number(l.slice(4))) : [];
  if (tornet && tornet.child.exitCode === null) {
    tornet.child.stdin.end();
    await Promise.race([tornet.exited, new Promise((r) => setTimeout(r, 30000))]);
    if (tornet.child.exitCode === null) kill(tornet.child.pid);
  }
  for (const pid of torPids) if (cmdline(pid).includes(root + '/')) kill(pid);
  await Promise.all(children.map((p) => Promise.race([p.exited, new Promise((r) => setTimeout(r, 10000))])));
  // The nodes' own tors die with their node; any left is killed here.
  for (let round = 0; round < 20; round += 1) {
    const left = strays();
    if (!left.length) break;
    for (const pid of left) kill(pid);
    await new Promise((r) => setTimeout(r, 250));
  }
  const alive = strays();
  if (alive.length) {
    failed = true;
    console.error(`still alive after teardown: ${alive.map((p) => `${p} ${cmdline(p)}`).join('; ')}`);
  }
  if (mounted.dir) {
    try {
      execFileSync('umount', [mounted.dir]);
    } catch (e) {
      failed = true;
      console.error(`umount ${mounted.dir}: ${e.message}`);
    }
  }
  rmSync(root, { recursive: true, force: true });
  if (existsSync(root)) {
    failed = true;
    console.error(`the root ${root} is still there`);
  }
  console.log(`road total: ${secs(Date.now() - began)} s`);
}
process.exit(failed ? 1 : 0);

// What the lab-network browser tests share: the lab peer child with its
// scripted dialogs, one page per client that records its toasts, and steps
// whose failures carry the page's last toast and status line; the road takes
// the toast record and the upload's drop and file row from here too.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launch, watch, CSP_WATCH, until } from './chromium.mjs';

export const COIN = 100000000n;

// The peer's lines; `seen` waits for one, `send` scripts a dialog.
export async function startLab(peerPath, frontendDir, env, clients, readyMs = 120000) {
  const child = spawn(peerPath, [frontendDir, String(clients)], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  const seen = (what, test, ms) => until(what, () => lines.find(test), ms);
  const send = (line) => child.stdin.write(line + '\n');
  const lab = { child, exited, lines, seen, send };
  const ready = await seen('the lab network', (l) => l === 'ready', readyMs).catch(() => null);
  if (!ready) {
    if (child.exitCode === null) child.kill('SIGKILL');
    throw new Error(`the lab peer did not start:\n${lines.join('\n')}`);
  }
  lab.field = (i, key) => {
    const head = `client ${i} ${key} `;
    return lines.find((l) => l.startsWith(head)).slice(head.length);
  };
  // The next save or open dialog of client i answers with path.
  lab.answer = async (kind, i, path) => {
    const ack = `queued ${kind} ${i}`;
    const before = lines.filter((l) => l === ack).length;
    send(`${kind} ${i} ${path}`);
    await until(`the scripted ${kind}`, () => lines.filter((l) => l === ack).length > before, 10000);
  };
  return lab;
}

// Runs body({ lab, browser, home }) over a lab peer started as startLab does,
// in a home folder of its own, removed after, and one chromium. A failure is
// printed with the peer's dialog lines; the process ends with the outcome.
export async function runLab(peerPath, frontendDir, prefix, clients, body, readyMs) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: home,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
  };
  const browser = await launch();
  let lab = null;
  let failed = false;
  try {
    lab = await startLab(peerPath, frontendDir, env, clients, readyMs);
    await body({ lab, browser, home });
  } catch (e) {
    failed = true;
    console.error(e.message || e);
    const dialogs = lab ? lab.lines.filter((l) => l.startsWith('dialog ')) : [];
    if (dialogs.length) console.error(dialogs.join('\n'));
  } finally {
    await browser.close();
    if (lab && lab.child.exitCode === null) lab.child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

// An init script: the page's toasts, as they are shown, in window.__toasts.
export const TOASTS = () => {
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const region = document.getElementById('toasts');
    if (!region) return;
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.nodeType === 1) window.__toasts.push({ text: n.textContent, error: n.classList.contains('error') });
        }
      }
    }).observe(region, { childList: true });
  });
};

// Drops the file at path on My Files' upload zone as a user's drag does, then
// waits for its quote.
export async function dropOnUploadZone(page, path, zoneMs, quoteMs) {
  await page.click('#tab-files');
  await until('the open upload zone', async () =>
    (await page.getAttribute('#upload-zone', 'aria-disabled')) === 'false', zoneMs);
  const input = await page.evaluateHandle(() => {
    const i = document.createElement('input');
    i.type = 'file';
    i.hidden = true;
    document.body.append(i);
    return i;
  });
  await input.setInputFiles(path);
  await page.evaluate((i) => {
    const zone = document.getElementById('upload-zone');
    const box = zone.getBoundingClientRect();
    const dataTransfer = new DataTransfer();
    dataTransfer.items.add(i.files[0]);
    const at = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
    for (const type of ['dragover', 'drop']) {
      zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer, ...at }));
    }
    i.remove();
  }, input);
  await until('the quote', () => page.evaluate(() => document.getElementById('upload-dialog').open), quoteMs);
}

// The ID of My Files' row named name, or '' while there is none.
export const fileRowId = (page, name) => page.evaluate((n) => {
  const row = [...document.querySelectorAll('#file-list .file-row')]
    .find((r) => r.querySelector('.file-name strong')?.textContent === n);
  return row ? row.dataset.id : '';
}, name);

// The status line of the file row with that ID, with its progress; '' without one.
export const rowStatus = (page, id) => page.evaluate((fileId) => {
  const row = fileId ? document.querySelector(`.file-row[data-id="${fileId}"]`) : null;
  if (!row) return '';
  const status = row.querySelector('.file-status');
  const phase = status.querySelector('.progress-phase');
  return phase ? phase.textContent : (status.querySelector('.status-line') || status).textContent;
}, id);

export function coins(text) {
  const m = /^(\d+)\.(\d{8})$/.exec(String(text).trim());
  return m ? BigInt(m[1]) * COIN + BigInt(m[2]) : -1n;
}

export async function sha256(path) {
  const h = createHash('sha256');
  for await (const chunk of createReadStream(path)) h.update(chunk);
  return h.digest('hex');
}

// Client i's page in a context of its own, on the dashboard. `status` gives
// the line a failing step reports (the node's status unless told otherwise).
export async function openClient(browser, lab, i, name) {
  const url = lab.field(i, 'url');
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(CSP_WATCH);
  await context.addInitScript(TOASTS);
  const page = await context.newPage();
  const c = { page, name, address: lab.field(i, 'address'), faults: watch(page, new URL(url).origin) };
  c.visible = (selector) => page.isVisible(selector);
  c.toasts = () => page.evaluate(() => window.__toasts || []);
  c.toasted = async (want) => (await c.toasts()).find((t) => t.text === want);
  c.errors = async () => (await c.toasts()).filter((t) => t.error).map((t) => t.text);
  c.balance = async () => coins(await page.textContent('#balance-value'));
  c.status = async () => page.textContent('#node-status-text');
  c.step = async (what, body) => {
    const started = Date.now();
    try {
      await body();
      console.log(`step ${name}: ${what}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    } catch (e) {
      const shown = await c.toasts().catch(() => []);
      const last = shown.length ? shown[shown.length - 1].text : '(none)';
      const status = (await c.status().catch(() => '')) || '(none)';
      const banner = await page.textContent('#sync-banner').catch(() => '');
      throw new Error(`step "${name}: ${what}" failed: ${e.message}\n  last toast: ${last}\n  status line: ${status}` +
        (banner ? `\n  sync banner: ${banner}` : ''));
    }
  };
  await c.step('dashboard', async () => {
    await page.goto(url);
    await until('the dashboard', async () => (await c.visible('#screen-dashboard')) &&
      !(await c.visible('#busy-overlay')), 60000);
  });
  // The lab chain grants on request; the balance shows the grant once its
  // block is confirmed.
  c.claimWelcome = () => c.step('welcome', async () => {
    await page.click('#tab-host');
    await until('the claim button', async () => (await c.visible('#claim-welcome')) &&
      (await page.isEnabled('#claim-welcome')), 60000);
    if ((await page.textContent('#claim-welcome')) !== 'Claim 10 test EKV') throw new Error('the lab claim label');
    const before = await c.balance();
    await page.click('#claim-welcome');
    await until('the grant confirmed', () => c.toasted('10 experimental EKV confirmed for this wallet.'), 90000);
    await until('the balance after the grant', async () => (await c.balance()) === before + 10n * COIN, 30000);
    await until('the claimed label', async () =>
      (await page.textContent('#claim-welcome')) === 'Welcome credit claimed' &&
      !(await page.isEnabled('#claim-welcome')), 30000);
  });
  c.quit = () => c.step('quit', async () => {
    await page.click('#open-network');
    await page.click('#portable-quit');
    await until('the blank page', () => page.url() === 'about:blank', 60000);
    const code = await Promise.race([lab.exited, new Promise((r) => setTimeout(() => r('timeout'), 60000))]);
    if (code !== 0) throw new Error(`the peer ended with ${code}`);
    if (!lab.lines.includes('closed running=false')) throw new Error(lab.lines.join('\n'));
  });
  return c;
}

// The front end in chromium over a loopback lab network (a pinned validator,
// three hosts and a client node behind the loopback host): the welcome grant
// claimed from Provide Space, then a 100 MiB file dropped in My Files,
// confirmed and followed to "Stored · payment confirmed", downloaded to a
// scripted path and compared, and deleted. A failing step names itself with
// the page's last toast and status line.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { launch, watch, CSP_WATCH, until } from './chromium.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const STORED = 'Stored · payment confirmed';
const DELETED = 'Deleted from My Files. All known storage replicas acknowledged release.';
const DOWNLOADED = 'File downloaded and verified.';
const SIZE = 100 << 20;

const home = mkdtempSync(join(tmpdir(), 'ekv-frontend-lab-'));
const env = {
  PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: home,
  ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
};

// The peer's lines; `seen` waits for one.
function startLab(clients) {
  const child = spawn(peerPath, [frontendDir, String(clients)], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  const seen = (what, test, ms) => until(what, () => lines.find(test), ms);
  const send = (line) => child.stdin.write(line + '\n');
  return { child, exited, lines, seen, send };
}

const TOASTS = () => {
  window.__toasts = [];
  const start = () => {
    const region = document.getElementById('toasts');
    if (!region) return;
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.nodeType === 1) window.__toasts.push({ text: n.textContent, error: n.classList.contains('error') });
        }
      }
    }).observe(region, { childList: true });
  };
  document.addEventListener('DOMContentLoaded', start);
};

async function sha256(path) {
  const h = createHash('sha256');
  for await (const chunk of createReadStream(path)) h.update(chunk);
  return h.digest('hex');
}

const browser = await launch();
let lab = null;
let failed = false;

try {
  lab = startLab(1);
  const ready = await lab.seen('the lab network', (l) => l === 'ready', 120000).catch(() => null);
  if (!ready) throw new Error(`the lab peer did not start:\n${lab.lines.join('\n')}`);
  const field = (key) => lab.lines.find((l) => l.startsWith(`client 0 ${key} `)).slice(`client 0 ${key} `.length);
  const url = field('url');
  const origin = new URL(url).origin;

  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(CSP_WATCH);
  await context.addInitScript(TOASTS);
  const page = await context.newPage();
  const faults = watch(page, origin);
  const visible = (selector) => page.isVisible(selector);
  const toasts = () => page.evaluate(() => window.__toasts || []);
  const toasted = async (want) => (await toasts()).find((t) => t.text === want);
  let fileId = '';
  const rowStatus = () => page.evaluate((id) => {
    const row = id ? document.querySelector(`.file-row[data-id="${id}"]`) : null;
    if (!row) return '';
    const status = row.querySelector('.file-status');
    const phase = status.querySelector('.progress-phase');
    return phase ? phase.textContent : (status.querySelector('.status-line') || status).textContent;
  }, fileId);

  // Each step's failure carries what the page showed last.
  const step = async (name, body) => {
    const started = Date.now();
    try {
      await body();
      console.log(`step ${name}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    } catch (e) {
      const shown = await toasts().catch(() => []);
      const last = shown.length ? shown[shown.length - 1].text : '(none)';
      const status = (await rowStatus().catch(() => '')) ||
        (await page.textContent('#node-status-text').catch(() => '')) || '(none)';
      const banner = await page.textContent('#sync-banner').catch(() => '');
      throw new Error(`step "${name}" failed: ${e.message}\n  last toast: ${last}\n  status line: ${status}` +
        (banner ? `\n  sync banner: ${banner}` : ''));
    }
  };

  await step('dashboard', async () => {
    await page.goto(url);
    await until('the dashboard', async () => (await visible('#screen-dashboard')) &&
      !(await visible('#busy-overlay')), 60000);
  });

  // The lab chain grants on request; the balance shows the grant once its
  // block is confirmed.
  let before = 0n;
  await step('welcome', async () => {
    await page.click('#tab-host');
    await until('the claim button', async () => (await visible('#claim-welcome')) &&
      (await page.isEnabled('#claim-welcome')), 60000);
    assert.equal(await page.textContent('#claim-welcome'), 'Claim 10 test EKV');
    before = coins(await page.textContent('#balance-value'));
    await page.click('#claim-welcome');
    await until('the grant confirmed', () => toasted('10 experimental EKV confirmed for this wallet.'), 90000);
    await until('the balance after the grant', async () =>
      coins(await page.textContent('#balance-value')) === before + 10n * 100000000n, 30000);
    await until('the claimed label', async () =>
      (await page.textContent('#claim-welcome')) === 'Welcome credit claimed' &&
      !(await page.isEnabled('#claim-welcome')), 30000);
  });

  const original = join(home, 'lab-100mib.bin');
  writeFileSync(original, randomBytes(SIZE));
  const want = await sha256(original);
  const phases = new Set();
  let price = 0n;

  await step('drop and confirm', async () => {
    await page.click('#tab-files');
    await until('the open upload zone', async () =>
      (await page.getAttribute('#upload-zone', 'aria-disabled')) === 'false', 30000);
    const input = await page.evaluateHandle(() => {
      const i = document.createElement('input');
      i.type = 'file';
      i.hidden = true;
      document.body.append(i);
      return i;
    });
    await input.setInputFiles(original);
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
    await until('the quote', () => page.evaluate(() => document.getElementById('upload-dialog').open), 120000);
    assert.equal(await page.textContent('#quote-name'), 'lab-100mib.bin');
    await until('the confirm button', () => page.isEnabled('#confirm-upload'), 30000);
    price = coins(await page.textContent('#quote-price'));
    assert.ok(price > 0n, 'the quoted price');
    await page.click('#confirm-upload');
    await until('the upload started', () => toasted('Upload started · lab-100mib.bin'), 10000);
    fileId = await until('the file row', () => page.evaluate(() => {
      const row = [...document.querySelectorAll('#file-list .file-row')]
        .find((r) => r.querySelector('.file-name strong')?.textContent === 'lab-100mib.bin');
      return row ? row.dataset.id : '';
    }), 60000);
  });

  await step('stored', async () => {
    await until(STORED, async () => {
      const status = await rowStatus();
      if (status) phases.add(status.replace(/ · \d+%$/, ''));
      return status.startsWith(STORED);
    }, 200000);
    const seen = [...phases];
    console.log(`row statuses seen: ${seen.length}, from "${seen[0]}" to "${seen[seen.length - 1]}"`);
    // The row's progress: acknowledged copies rising (or the progress block).
    const counts = seen.map((p) => /^Upload pending · (\d+) of \d+ /.exec(p)).filter(Boolean).map((m) => Number(m[1]));
    assert.ok(seen.some((p) => p === 'Uploading' || p === 'Awaiting receipts') ||
      (counts.length >= 2 && Math.max(...counts) > Math.min(...counts)), `no progress shown: ${seen.join(' | ')}`);
    await until('the balance after the payment', async () =>
      coins(await page.textContent('#balance-value')) === before + 10n * 100000000n - price, 30000);
  });

  await step('download', async () => {
    const target = join(home, 'downloaded.bin');
    lab.send(`save 0 ${target}`);
    await lab.seen('the scripted save', (l) => l === 'queued save 0', 10000);
    const button = `.file-row[data-id="${fileId}"] .download-button`;
    await until('the download button', () => page.isEnabled(button), 30000);
    await page.click(button);
    await until('the download', () => toasted(DOWNLOADED), 180000);
    assert.equal(await sha256(target), want, 'the downloaded bytes');
  });

  await step('delete', async () => {
    await page.click(`.file-row[data-id="${fileId}"] .delete-button`);
    await until('the removal dialog', () => page.evaluate(() => document.getElementById('removal-dialog').open), 10000);
    assert.equal(await page.textContent('#removal-title'), 'Delete this file?');
    await page.click('#removal-confirm');
    await until('the deletion', () => toasted(DELETED), 60000);
    await until('the row gone', async () => (await page.$(`.file-row[data-id="${fileId}"]`)) === null, 30000);
  });

  const errors = (await toasts()).filter((t) => t.error).map((t) => t.text);
  assert.deepEqual(errors, [], 'error toasts');

  await step('quit', async () => {
    await page.click('#open-network');
    await page.click('#portable-quit');
    await until('the blank page', () => page.url() === 'about:blank', 60000);
    const code = await Promise.race([lab.exited, new Promise((r) => setTimeout(() => r('timeout'), 60000))]);
    assert.equal(code, 0, 'the peer ends after quit');
    assert.ok(lab.lines.includes('closed running=false'), lab.lines.join('\n'));
  });
  assert.deepEqual(faults.filter((f) => !f.startsWith('foreign request about:')), []);
  console.log('webview lab test passed');
} catch (e) {
  failed = true;
  console.error(e.message || e);
  if (lab) console.error(lab.lines.filter((l) => l.startsWith('dialog ')).join('\n'));
} finally {
  await browser.close();
  if (lab && lab.child.exitCode === null) lab.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

function coins(text) {
  const m = /^(\d+)\.(\d{8})$/.exec(String(text).trim());
  return m ? BigInt(m[1]) * 100000000n + BigInt(m[2]) : -1n;
}

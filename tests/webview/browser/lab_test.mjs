// The front end in chromium over a loopback lab network (a pinned validator,
// three hosts and a client node behind the loopback host): the welcome grant
// claimed from Provide Space, then a 100 MiB file dropped in My Files,
// confirmed and followed to "Stored · payment confirmed", downloaded to a
// scripted path and compared, and deleted. A failing step names itself with
// the page's last toast and status line.
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, until } from './chromium.mjs';
import { coins, openClient, sha256, startLab } from './lab.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const STORED = 'Stored · payment confirmed';
const DELETED = 'Deleted from My Files. All known storage replicas acknowledged release.';
const DOWNLOADED = 'File downloaded and verified.';
const NAME = 'lab-100mib.bin';
const SIZE = 100 << 20;

const home = mkdtempSync(join(tmpdir(), 'ekv-frontend-lab-'));
const env = {
  PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: home,
  ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
};
const browser = await launch();
let lab = null;
let failed = false;

try {
  lab = await startLab(peerPath, frontendDir, env, 1);
  const c = await openClient(browser, lab, 0, 'client');
  const { page } = c;
  let fileId = '';
  // A failing step's status line is the file's row once there is one.
  const rowStatus = () => page.evaluate((id) => {
    const row = id ? document.querySelector(`.file-row[data-id="${id}"]`) : null;
    if (!row) return '';
    const status = row.querySelector('.file-status');
    const phase = status.querySelector('.progress-phase');
    return phase ? phase.textContent : (status.querySelector('.status-line') || status).textContent;
  }, fileId);
  const nodeStatus = c.status;
  c.status = async () => (await rowStatus()) || nodeStatus();

  await c.claimWelcome();
  const funded = await c.balance();

  const original = join(home, NAME);
  writeFileSync(original, randomBytes(SIZE));
  const want = await sha256(original);
  const phases = new Set();
  let price = 0n;

  await c.step('drop and confirm', async () => {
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
    assert.equal(await page.textContent('#quote-name'), NAME);
    await until('the confirm button', () => page.isEnabled('#confirm-upload'), 30000);
    price = coins(await page.textContent('#quote-price'));
    assert.ok(price > 0n, 'the quoted price');
    await page.click('#confirm-upload');
    await until('the upload started', () => c.toasted(`Upload started · ${NAME}`), 10000);
    fileId = await until('the file row', () => page.evaluate((name) => {
      const row = [...document.querySelectorAll('#file-list .file-row')]
        .find((r) => r.querySelector('.file-name strong')?.textContent === name);
      return row ? row.dataset.id : '';
    }, NAME), 60000);
  });

  await c.step('stored', async () => {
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
    await until('the balance after the payment', async () => (await c.balance()) === funded - price, 30000);
  });

  await c.step('download', async () => {
    const target = join(home, 'downloaded.bin');
    await lab.answer('save', 0, target);
    const button = `.file-row[data-id="${fileId}"] .download-button`;
    await until('the download button', () => page.isEnabled(button), 30000);
    await page.click(button);
    await until('the download', () => c.toasted(DOWNLOADED), 180000);
    assert.equal(await sha256(target), want, 'the downloaded bytes');
  });

  await c.step('delete', async () => {
    await page.click(`.file-row[data-id="${fileId}"] .delete-button`);
    await until('the removal dialog', () => page.evaluate(() => document.getElementById('removal-dialog').open), 10000);
    assert.equal(await page.textContent('#removal-title'), 'Delete this file?');
    await page.click('#removal-confirm');
    await until('the deletion', () => c.toasted(DELETED), 60000);
    await until('the row gone', async () => (await page.$(`.file-row[data-id="${fileId}"]`)) === null, 30000);
  });
  assert.deepEqual(await c.errors(), [], 'error toasts');

  await c.quit();
  assert.deepEqual(c.faults.filter((f) => !f.startsWith('foreign request about:')), []);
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

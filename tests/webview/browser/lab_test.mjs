// The front end in chromium over a loopback lab network (a pinned validator,
// three hosts and a client node behind the loopback host): the welcome grant
// claimed from Provide Space, then a 100 MiB file dropped in My Files,
// confirmed and followed to "Stored · payment confirmed", downloaded to a
// scripted path and compared, and deleted. A failing step names itself with
// the page's last toast and status line.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { until } from './chromium.mjs';
import { coins, dropOnUploadZone, fileRowId, openClient, rowStatus, runLab, sha256 } from './lab.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const STORED = 'Stored · payment confirmed';
const DELETED = 'Deleted from My Files. All known storage replicas acknowledged release.';
const DOWNLOADED = 'File downloaded and verified.';
const NAME = 'lab-100mib.bin';
const SIZE = 100 << 20;

await runLab(peerPath, frontendDir, 'ekv-frontend-lab-', 1, async ({ lab, browser, home }) => {
  const c = await openClient(browser, lab, 0, 'client');
  const { page } = c;
  let fileId = '';
  // A failing step's status line is the file's row once there is one.
  const nodeStatus = c.status;
  c.status = async () => (await rowStatus(page, fileId)) || nodeStatus();

  await c.claimWelcome();
  const funded = await c.balance();

  const original = join(home, NAME);
  writeFileSync(original, randomBytes(SIZE));
  const want = await sha256(original);
  const phases = new Set();
  let price = 0n;

  await c.step('drop and confirm', async () => {
    await dropOnUploadZone(page, original, 30000, 120000);
    assert.equal(await page.textContent('#quote-name'), NAME);
    await until('the confirm button', () => page.isEnabled('#confirm-upload'), 30000);
    price = coins(await page.textContent('#quote-price'));
    assert.ok(price > 0n, 'the quoted price');
    await page.click('#confirm-upload');
    await until('the upload started', () => c.toasted(`Upload started · ${NAME}`), 10000);
    fileId = await until('the file row', () => fileRowId(page, NAME), 60000);
  });

  await c.step('stored', async () => {
    await until(STORED, async () => {
      const status = await rowStatus(page, fileId);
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
});

// Two client nodes on one loopback lab network, a chromium context each:
// coins sent from one page show on both balances, a second transfer queued
// behind the first is cancelled before submission; a parcel with an
// attachment raises the recipient's badge, is decrypted and its attachment
// saved to a scripted path byte-equal; a second parcel recalled before
// delivery shows its recall and never reaches the inbox. A failing step
// names itself with the page's last toast and status line.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { until } from './chromium.mjs';
import { COIN, openClient, runLab, sha256 } from './lab.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const MESSAGE = 'Minutes of the lab meeting, with the figures attached.';
const RECALLED_TEXT = 'This one goes back before it arrives.';
const ATTACHMENT = 'lab-figures.bin';

const dialogOpen = (page, id) => page.evaluate((d) => document.getElementById(d).open, id);
const shown = async (page, selector) => (await page.isVisible(selector)) ? page.textContent(selector) : '';

await runLab(peerPath, frontendDir, 'ekv-frontend-parcels-', 2, async ({ lab, browser, home }) => {
  const alice = await openClient(browser, lab, 0, 'sender');
  const bob = await openClient(browser, lab, 1, 'recipient');
  await alice.claimWelcome();

  // Each round sends 0.5 and queues 0.25 behind it on this device, to be
  // cancelled before submission. The first transfer can confirm (and the
  // queue sign the second) before the click lands: that round pays both and
  // another is tried.
  let sent = 0n;
  await alice.step('send coins and cancel a queued one', async () => {
    const { page } = alice;
    const before = await alice.balance();
    await page.click('#balance-chip');
    await page.click('#wallet-tab-send');
    await page.fill('#send-recipient', bob.address);
    const approve = async (amount) => {
      await page.fill('#send-amount', amount);
      await until('the approve button', () => page.isEnabled('#approve-transfer'), 30000);
      await page.click('#approve-transfer');
      return until('the transfer result', () => shown(page, '#wallet-result'), 60000);
    };
    let cancelled = false;
    for (let round = 1; round <= 3 && !cancelled; round++) {
      console.log(`transfer: ${await approve('0.5')}`);
      sent += COIN / 2n;
      const queued = await approve('0.25');
      assert.ok(queued.startsWith('Queued locally'), queued);
      const row = page.locator('#pending-list li').filter({ has: page.locator('button', { hasText: 'Cancel' }) });
      await until('the cancel button', async () => (await row.count()) >= 1, 10000);
      assert.match(await row.last().textContent(), /^0\.25000000 EKV · Queued/);
      const rows = await row.count();
      await row.last().locator('button', { hasText: 'Cancel' }).click();
      const error = await until('the cancel answer', async () =>
        (await row.count()) < rows ? 'none' : shown(page, '#wallet-error'), 30000);
      if (error === 'none') {
        cancelled = true;
      } else if (error === 'this transfer has already been signed') {
        console.log(`round ${round}: signed before the cancel`);
        sent += COIN / 4n;
      } else {
        throw new Error(error);
      }
    }
    assert.ok(cancelled, 'no queued transfer was cancelled in three rounds');
    await until('the recipient balance', async () => (await bob.balance()) === sent, 90000);
    await until('the sender balance', async () => (await alice.balance()) === before - sent, 60000);
    console.log(`balances: sender ${await alice.page.textContent('#balance-value')}, ` +
      `recipient ${await bob.page.textContent('#balance-value')}`);
    await page.click('[data-close="wallet-dialog"]');
  });

  // Compose, quote and pay; the payment's answer is toasted.
  const sendParcel = async (text, attachment) => {
    const { page } = alice;
    const toasts = (await alice.toasts()).length;
    await page.click('#open-compose');
    await until('the compose view', () => page.isVisible('#parcel-compose'), 10000);
    await page.fill('#parcel-recipient', bob.address);
    await page.fill('#parcel-text', text);
    if (attachment) {
      await lab.answer('open', 0, attachment);
      await page.click('#parcel-choose');
      await until('the chosen attachment', async () => (await page.textContent('#parcel-file')) === ATTACHMENT, 10000);
    } else {
      assert.equal(await page.textContent('#parcel-file'), 'No file selected');
    }
    await until('the quote button', () => page.isEnabled('#parcel-quote'), 30000);
    await page.click('#parcel-quote');
    await until('the review', () => page.isVisible('#parcel-review'), 60000);
    assert.match(await page.textContent('#parcel-pay-line'), new RegExp(`^Pay for encrypted delivery to ${bob.address} · `));
    await until('the pay button', () => page.isEnabled('#parcel-pay'), 30000);
    await page.click('#parcel-pay');
    const answer = await until('the payment answer', async () => (await alice.toasts()).slice(toasts).find((t) => !t.error), 60000);
    const error = await shown(page, '#parcel-error');
    if (error) throw new Error(error);
    return answer.text;
  };

  const original = join(home, ATTACHMENT);
  writeFileSync(original, randomBytes(300 * 1024 + 7));
  const want = await sha256(original);
  let first = '';
  await alice.step('parcel with an attachment', async () => {
    first = await sendParcel(MESSAGE, original);
    console.log(`first parcel: ${first}`);
    await alice.page.click('[data-close="parcel-dialog"]');
  });

  await bob.step('badge', async () => {
    // The inbox poll runs every 5 s once delivered: two polls after delivery.
    await until('the unread badge', async () => (await shown(bob.page, '#unread-badge')) === '1', 150000);
  });

  await bob.step('decrypt and save', async () => {
    const { page } = bob;
    await page.click('#open-inbox');
    const decrypt = page.locator('#inbox-list button', { hasText: 'Decrypt' });
    await until('one received parcel', async () => (await decrypt.count()) === 1, 30000);
    await decrypt.click();
    await until('the decrypted message', () => page.isVisible('#parcel-message'), 60000);
    assert.equal(await page.textContent('#parcel-message-text'), MESSAGE);
    assert.match(await page.textContent('#parcel-message-file'), new RegExp(`^${ATTACHMENT.replace('.', '\\.')} · `));
    const target = join(home, 'saved-figures.bin');
    await lab.answer('save', 1, target);
    await page.click('#parcel-save');
    await until('the saved attachment', () => bob.toasted('Attachment saved. It has not been opened.'), 60000);
    assert.equal(await sha256(target), want, 'the saved attachment');
    await until('the badge cleared', async () => !(await page.isVisible('#unread-badge')), 10000);
    await page.click('[data-close="parcel-dialog"]');
  });

  // A parcel's payment confirms within a slot and delivery follows, so the
  // recall is pressed while the new row still waits; one delivered before
  // the click counts as received and another is tried.
  let received = 1;
  await alice.step('recall before delivery', async () => {
    const { page } = alice;
    const heads = () => page.locator('#outbox-list .parcel-line > span:first-child').allTextContents();
    const idOf = (head) => head.slice(0, head.indexOf('…'));
    let recalled = false;
    for (let round = 1; round <= 3 && !recalled; round++) {
      await page.click('#open-outbox');
      await until('the outbox', async () => (await heads()).length >= 1, 30000);
      const known = new Set((await heads()).map(idOf));
      await page.click('[data-close="parcel-dialog"]');
      console.log(`recalled parcel: ${await sendParcel(RECALLED_TEXT, '')}`);
      await page.click('[data-close="parcel-dialog"]');
      await page.click('#open-outbox');
      const head = await until('the new outbox row', async () => (await heads()).find((h) => !known.has(idOf(h))), 30000);
      if (/· Delivered/.test(head)) {
        console.log(`round ${round}: delivered before the recall`);
        received++;
        await page.click('[data-close="parcel-dialog"]');
        continue;
      }
      console.log(`before the recall: ${head}`);
      const row = page.locator('#outbox-list > div').filter({ hasText: idOf(head) });
      await row.locator('button', { hasText: /^Recall$/ }).click();
      await until('the recall confirmation', () => dialogOpen(page, 'removal-dialog'), 10000);
      assert.equal(await page.textContent('#removal-title'), 'Recall this delivery?');
      assert.equal(await page.textContent('#removal-confirm'), 'Recall delivery');
      await page.click('#removal-confirm');
      const result = await until('the recall answer', async () =>
        (await shown(page, '#parcel-result')) || (await shown(page, '#parcel-error')), 60000);
      if (await page.isVisible('#parcel-error')) throw new Error(result);
      console.log(`recall: ${result}`);
      assert.match(result, /^(Recalled|Recall pending|Cancelled before delivery|Queued message cancelled|Mailbox copies removed|Recipient confirmed)/);
      // A parcel cancelled before its payment leaves the outbox.
      const after = await until('the recalled row', async () => {
        const now = (await heads()).find((h) => idOf(h) === idOf(head));
        if (now === undefined) return 'no longer listed';
        return /· (Recalled|Recall pending|Cancelled before delivery|Queued message cancelled|Mailbox copies removed|Recipient confirmed)/
          .test(now) && now;
      }, 30000);
      console.log(`after the recall: ${after}`);
      recalled = true;
      await page.click('[data-close="parcel-dialog"]');
    }
    assert.ok(recalled, 'every parcel was delivered before its recall');
  });

  await bob.step('recalled parcel never arrives', async () => {
    const { page } = bob;
    // Longer than a slot and two inbox polls.
    await new Promise((r) => setTimeout(r, 15000));
    await page.click('#open-inbox');
    const decrypt = page.locator('#inbox-list button', { hasText: 'Decrypt' });
    await until('the inbox list', async () => (await decrypt.count()) >= 1, 30000);
    assert.equal(await decrypt.count(), received, 'the recalled parcel was delivered');
    await page.click('[data-close="parcel-dialog"]');
  });

  assert.equal(await bob.balance(), sent, 'the cancelled transfer was never paid');
  for (const c of [alice, bob]) assert.deepEqual(await c.errors(), [], `error toasts of the ${c.name}`);
  await alice.quit();
  for (const c of [alice, bob]) {
    assert.deepEqual(c.faults.filter((f) => !f.startsWith('foreign request about:')), [], c.name);
  }
  console.log('webview lab parcels test passed');
});

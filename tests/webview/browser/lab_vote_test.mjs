// The storage price vote through the page, in chromium, of a lab host whose
// wallet a paid upload has made proven: "Storage price voting" opened, an
// open window awaited (the lab chain opens 3 of every 6 ten-second slots
// from slot 12), the current price voted, "Vote submitted. Transaction "
// shown, and the vote button and price field disabled for the rest of that
// window while the node refuses a second vote in it. A failing step names
// itself with the page's last toast and status line.
import assert from 'node:assert/strict';
import { until } from './chromium.mjs';
import { openClient, runLab } from './lab.mjs';

const [peerPath, frontendDir] = process.argv.slice(2);
const SUBMITTED = 'Vote submitted. Transaction ';
const REFUSALS = ['an earlier wallet payment is awaiting confirmation',
  'wallet is ineligible, already voted, or this window has closed'];

// The host is proven only once another node's upload is stored and checked.
await runLab(peerPath, frontendDir, 'ekv-frontend-vote-', 'host', async ({ lab, browser }) => {
  const c = await openClient(browser, lab, 0, 'host');
  const { page } = c;
  // The governance list as label -> value.
  const view = () => page.evaluate(() => {
    const out = {};
    for (const dt of document.querySelectorAll('#governance-list dt')) out[dt.textContent] = dt.nextElementSibling?.textContent;
    return out;
  });
  const result = () => page.evaluate(() => {
    const r = document.getElementById('governance-result');
    return r.hidden ? '' : r.textContent;
  });
  const disabled = () => page.evaluate(() =>
    document.getElementById('vote-button').disabled && document.getElementById('vote-price').disabled);
  // A failing step's status line: the window as the dialog shows it.
  const nodeStatus = c.status;
  c.status = async () => {
    const v = await view().catch(() => ({}));
    const shown = ['Voting', 'Time remaining in confirmed slots', 'Your wallet'].map((k) => `${k}: ${v[k] ?? '—'}`);
    return `${await nodeStatus()} | ${shown.join(' | ')} | result: ${(await result().catch(() => '')) || '(none)'}`;
  };

  await c.step('open the voting dialog', async () => {
    await page.click('#tab-host');
    await until('the voting button', () => page.isEnabled('#open-governance'), 60000);
    await page.click('#open-governance');
    await until('the dialog', () => page.evaluate(() => document.getElementById('governance-dialog').open), 10000);
    const v = await until('the view', async () => {
      const shown = await view();
      return shown['Current price'] ? shown : null;
    }, 30000);
    if (v['Voting'] !== 'Open' || v['Your wallet'] !== 'Eligible') assert.ok(await disabled(), 'the vote is closed');
  });

  // The window an eligible host can vote in; one it entered ineligible (its
  // proofs came after the window's lookback) is waited out.
  let opened = null;
  await c.step('an open window', async () => {
    await until('an open window with this wallet eligible', async () => {
      const v = await view();
      return v['Voting'] === 'Open' && v['Your wallet'] === 'Eligible' && !(await disabled());
    }, 150000);
    opened = await view();
    assert.equal(opened['Confirmed votes']?.startsWith('0 of '), true, opened['Confirmed votes']);
  });

  const price = opened['Current price'].replace(/ EKV$/, '');
  await c.step('vote', async () => {
    await page.fill('#vote-price', price);
    await page.click('#vote-button');
    const shown = await until('the vote result', async () => {
      const r = await result();
      return r && r !== '' ? r : null;
    }, 60000);
    assert.match(shown, /^Vote submitted\. Transaction [0-9a-f]{64}$/, shown);
    assert.ok(shown.startsWith(SUBMITTED));
  });

  await c.step('disabled for the rest of the window', async () => {
    // A direct second vote for the window this view names, as the page's
    // button would have sent it.
    const second = await page.evaluate(async (p) => {
      const g = await window.App.GetPriceGovernance();
      try {
        return { ok: await window.App.VoteStoragePrice(p, g.windowStartSlot) };
      } catch (e) {
        return { error: String(e && e.message ? e.message : e) };
      }
    }, price);
    assert.ok(second.error && REFUSALS.some((r) => second.error.includes(r)), `second vote: ${JSON.stringify(second)}`);
    // Counted only while the page is spend ready in the open window: then
    // nothing but the vote keeps the button disabled.
    let ready = 0;
    let voted = false;
    await until('the window closed', async () => {
      const v = await view();
      if (!(await disabled())) throw new Error(`the vote opened again: ${JSON.stringify(v)}`);
      const closed = v['Voting'] !== 'Open' || v['Voting closes'] !== opened['Voting closes'];
      if (!closed && await page.isHidden('#sync-banner')) ready++;
      voted = voted || v['Your wallet'] === 'Voted';
      return closed;
    }, 90000);
    console.log(`disabled through ${ready} spend-ready checks; confirmed in the window: ${voted}`);
    assert.ok(ready > 0, 'never spend ready in the rest of the window');
    assert.ok((await result()).startsWith(SUBMITTED), 'the result line kept');
    await page.click('[data-close="governance-dialog"]');
    await until('the dialog closed', () => page.evaluate(() => !document.getElementById('governance-dialog').open), 10000);
  });
  assert.deepEqual(await c.errors(), [], 'error toasts');

  await c.quit();
  assert.deepEqual(c.faults.filter((f) => !f.startsWith('foreign request about:')), []);
  console.log('webview lab vote test passed');
}, 180000);

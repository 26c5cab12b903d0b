// First paint, run by hand: from navigation to the first rendered state in
// chromium through the loopback host ("portable.js"), against the GetState
// call alone on the same page (one "/rpc" round trip). Medians of N rounds;
// each round starts a fresh host, since a start page's token is single-use.
//   node bench/frontend/first_paint.mjs build/release/tests/webview/ekv_webview_portable_peer [rounds]
import { fileURLToPath } from 'node:url';
import { launch, startPeer } from '../../tests/webview/browser/chromium.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const [peerPath, roundsText] = process.argv.slice(2);
if (!peerPath) {
  console.error('usage: first_paint.mjs <ekv_webview_portable_peer> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Notes the moment the dashboard is shown, in ms since navigation began.
const MARK = () => {
  new MutationObserver((_, observer) => {
    const dashboard = document.getElementById('screen-dashboard');
    if (dashboard && !dashboard.hidden && window.__painted === undefined) {
      window.__painted = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'], childList: true });
};

const browser = await launch();
const paints = [];
const calls = [];
try {
  for (let i = 0; i < rounds; i++) {
    const peer = await startPeer(peerPath, [`${root}frontend`, `${root}src/app/state/golden/dashboard.json`]);
    const context = await browser.newContext();
    await context.addInitScript(MARK);
    const page = await context.newPage();
    await page.goto(peer.url);
    await page.waitForFunction(() => window.__painted !== undefined);
    paints.push(await page.evaluate(() => window.__painted));
    calls.push(await page.evaluate(async () => {
      const began = performance.now();
      await window.App.GetState();
      return performance.now() - began;
    }));
    await context.close();
    peer.child.kill('SIGKILL');
    await peer.exited;
  }
} finally {
  await browser.close();
}
const paint = median(paints);
const call = median(calls);
console.log(`| first rendered state after navigation (median of ${rounds}) | GetState call alone | ` +
  `${(paint / call).toFixed(1)} (${paint.toFixed(1)} ms against ${call.toFixed(2)} ms) |`);

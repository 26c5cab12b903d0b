// The App behind the loopback host, called from Debian's chromium through
// playwright-core (the copy tests/webview/browser installs): the same
// GetState, GenerateWallet and StartNode as in the window, then quit, which
// closes the service as the window's shut-down hook does.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const [probePath, playwrightDir] = process.argv.slice(2);
const skip = (why) => {
  console.log(`desktop browser test skipped: ${why}`);
  process.exit(0);
};
const chromiumPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
if (!chromiumPath) skip('Debian\'s chromium is not installed (scripts/setup installs it)');
let chromium;
try {
  ({ chromium } = createRequire(join(resolve(playwrightDir), 'package.json'))('playwright-core'));
} catch {
  skip('playwright-core is not installed (scripts/setup runs npm ci in tests/webview/browser)');
}

const home = mkdtempSync(join(tmpdir(), 'ekv-desktop-browser-'));
const env = {
  PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TMPDIR: tmpdir(),
  EKV_DATA_DIR: join(home, 'data'), EKV_LISTEN: '/ip4/127.0.0.1/tcp/0',
  ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
};
const probe = spawn(probePath, ['loopback', 'devnet'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => probe.on('exit', (code) => resolve(code)));
const lines = createInterface({ input: probe.stdout });
const seen = [];
let url;
const reader = (async () => {
  for await (const line of lines) {
    seen.push(line);
    if (line.startsWith('url ')) url = url || line.slice(4);
  }
})();
for (let i = 0; i < 600 && !url; i++) await new Promise((r) => setTimeout(r, 50));
assert.ok(url, 'the probe printed no address');

const args = [
  '--disable-background-networking', '--disable-component-update', '--disable-default-apps',
  '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--disable-sync',
  '--disable-extensions', '--no-first-run', '--no-pings', '--metrics-recording-only',
  '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
let failed = false;
try {
  const page = await browser.newPage();
  const loaded = await page.goto(url);
  assert.equal(loaded.status(), 200);
  const out = await page.evaluate(async () => {
    const post = async (path, body, headers = {}) => {
      const r = await fetch(path, { method: 'POST', body, headers, cache: 'no-store' });
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    };
    const session = await post('/session', JSON.stringify({ token: location.hash.slice(1) }));
    const auth = { 'X-Kestrowin-Session': session.body.nonce };
    const call = (method, ...args) => post('/rpc', JSON.stringify({ method, args }), auth);
    const o = {};
    o.state = await call('GetState');
    o.wallet = await call('GenerateWallet');
    o.wrong = await call('StartNode', 'correct-pony', '5', '', '');
    o.start = await call('StartNode', 'correct-pony', 5, '', '');
    o.running = await call('GetState');
    o.unbound = await call('BootstrapDevnet');
    o.quit = (await fetch('/quit', { method: 'POST', headers: auth })).status;
    return o;
  });
  assert.equal(out.state.status, 200);
  assert.equal(out.state.body.value.screen, 'setup');
  const wallet = out.wallet.body.value;
  assert.equal(wallet.mnemonic.split(' ').length, 12);
  assert.deepEqual(out.wrong.body, { error: 'StartNode: argument 2 must be a whole number' });
  assert.equal(out.start.status, 200, JSON.stringify(out.start.body));
  assert.equal(out.start.body.value.screen, 'dashboard');
  assert.equal(out.start.body.value.address, wallet.address);
  assert.equal(out.running.body.value.running, true);
  assert.ok(out.unbound.body.error, JSON.stringify(out.unbound));
  assert.equal(out.quit, 204);
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 60000))]);
  await reader;
  assert.equal(code, 0, 'the probe ends after quit');
  assert.ok(seen.includes('closed running=false'), seen.join('\n'));
  console.log('desktop browser test passed');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  if (probe.exitCode === null) probe.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

// What the front-end browser tests share: the skip rule, chromium kept off the
// network, a loopback host child and small waits.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const skip = (why) => {
  console.log(`webview browser test skipped: ${why}`);
  process.exit(0);
};

// hostRules: chromium's --host-resolver-rules; by default every name but the
// loopback address fails to resolve.
export async function launch(hostRules = 'MAP * ~NOTFOUND, EXCLUDE 127.0.0.1') {
  const executablePath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
  if (!executablePath) skip('Debian\'s chromium is not installed (scripts/setup installs it)');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skip('playwright-core is not installed (scripts/setup runs npm ci in tests/webview/browser)');
  }
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-domain-reliability',
    '--disable-client-side-phishing-detection',
    '--disable-sync',
    '--disable-extensions',
    '--no-first-run',
    '--no-pings',
    '--metrics-recording-only',
    '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
    `--host-resolver-rules=${hostRules}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}

// Starts a loopback host program and reads the lines it prints first.
// Every later line is kept in `lines`.
export async function startPeer(path, args, env = process.env) {
  const child = spawn(path, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const info = {};
  const lines = [];
  const reader = createInterface({ input: child.stdout });
  let ready;
  const started = new Promise((resolve) => { ready = resolve; });
  reader.on('line', (line) => {
    lines.push(line);
    const space = line.indexOf(' ');
    if (!(line.slice(0, space) in info)) info[line.slice(0, space)] = line.slice(space + 1);
    if (info.url && info.drops) ready();
  });
  reader.on('close', () => ready());
  await started;
  if (!info.url) throw new Error(`${path} printed no start page`);
  return { child, exited, lines, url: info.url, drops: info.drops, origin: new URL(info.url).origin };
}

// Every request a page makes must stay on the host; CSP violations and page
// errors are faults of the page.
export function watch(page, origin) {
  const faults = [];
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(origin + '/') && !url.startsWith('data:') && url !== 'about:blank') {
      faults.push(`foreign request ${url}`);
    }
  });
  page.on('pageerror', (e) => faults.push(`page error ${e.message}`));
  page.on('console', (m) => {
    // A refused request is logged by chromium itself; the tests assert those.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      faults.push(`console error ${m.text()}`);
    }
  });
  return faults;
}

export const CSP_WATCH = () => {
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
};

export async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

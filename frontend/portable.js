'use strict';
// Runs the page in an ordinary browser: the bound object, file drop and the
// clipboard become requests to the page's own origin. Loaded before "app.js"
// only by a start page that wants it; the window never loads it.
(() => {
  const STORE = 'kestrowin.portable.session';
  const SESSION_FAILED = 'Close this tab and reopen the Kestrowin application to start a local session.';
  const REQUEST_FAILED = 'The local Kestrowin request failed.';
  const HEX64 = /^[0-9a-f]{64}$/;
  const HEARTBEAT_MS = 15000;
  const METHODS = [
    'GetState', 'GenerateWallet', 'RestoreWallet', 'StartNode', 'Unlock', 'ShutdownNode', 'ResizeAllocation',
    'CreateTestNetwork', 'JoinTestNetwork', 'ExportNetworkInvite', 'PickNetworkConfig', 'MonitorStatus',
    'ImportMonitor', 'RemoveMonitor', 'GetFileTransport', 'SetFileTransport', 'ChooseUpload', 'QuoteDroppedFile',
    'RequoteStorage', 'Upload', 'RetryStorage', 'Download', 'DeleteFile', 'BackupCatalog', 'ImportCatalog', 'Send',
    'CancelQueuedTransfer', 'ClaimWelcomeBonus', 'PickParcelAttachment', 'PrepareParcel', 'PayParcel',
    'ParcelOutbox', 'RetryParcel', 'RecallParcel', 'DeleteOutboxParcel', 'ParcelInbox', 'ReadParcel',
    'SaveParcelAttachment', 'DeleteInboxParcel', 'GetPriceGovernance', 'VoteStoragePrice',
  ];

  // A failure with no text of its own from the host.
  class Unexplained extends Error {}

  const post = (path, body, headers) => fetch(path, {
    method: 'POST', body, headers, credentials: 'same-origin', mode: 'same-origin', redirect: 'error',
    cache: 'no-store',
  });

  async function answerOf(response) {
    if (response.status === 401 || response.status === 403) throw new Error(SESSION_FAILED);
    if (response.status === 204) return undefined;
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (body && typeof body === 'object' && typeof body.error === 'string' && body.error) {
      throw new Error(body.error);
    }
    if (!response.ok || !body || typeof body !== 'object') throw new Unexplained(REQUEST_FAILED);
    return body.value;
  }

  // The token in the fragment is single-use: it leaves the address (and so
  // the history) before anything else happens.
  async function openSession() {
    const token = location.hash.slice(1);
    if (location.hash) history.replaceState(null, '', location.pathname + location.search);
    if (token) {
      if (!HEX64.test(token)) throw new Error(SESSION_FAILED);
      let body = null;
      try {
        const response = await post('/session', JSON.stringify({ token }), { 'Content-Type': 'application/json' });
        body = response.ok ? await response.json() : null;
      } catch {
        body = null;
      }
      if (!body || typeof body.nonce !== 'string' || !HEX64.test(body.nonce)) throw new Error(SESSION_FAILED);
      try {
        sessionStorage.setItem(STORE, body.nonce);
      } catch {
        // Without session storage a reload needs a new token.
      }
      return body.nonce;
    }
    let stored = '';
    try {
      stored = sessionStorage.getItem(STORE) || '';
    } catch {
      stored = '';
    }
    if (!HEX64.test(stored)) throw new Error(SESSION_FAILED);
    let response;
    try {
      response = await post('/heartbeat', '', { 'X-Kestrowin-Session': stored });
    } catch {
      throw new Error(SESSION_FAILED);
    }
    if (response.status !== 204 && !response.ok) throw new Error(SESSION_FAILED);
    return stored;
  }

  const session = openSession();
  session.catch(() => {});

  async function request(path, body, headers = {}) {
    const nonce = await session;
    let response;
    try {
      response = await post(path, body, { ...headers, 'X-Kestrowin-Session': nonce });
    } catch {
      throw new Unexplained(REQUEST_FAILED);
    }
    return answerOf(response);
  }

  const app = {};
  for (const name of METHODS) {
    app[name] = (...args) =>
      request('/rpc', JSON.stringify({ method: name, args }), { 'Content-Type': 'application/json' });
  }
  Object.defineProperty(window, 'App', { value: Object.freeze(app), enumerable: true });

  function errorToast(text) {
    const region = document.getElementById('toasts');
    if (!region) return;
    const box = document.createElement('div');
    box.className = 'toast error';
    box.textContent = String(text).slice(0, 1000);
    region.append(box);
    while (region.children.length > 3) region.firstElementChild.remove();
    setTimeout(() => box.remove(), 11000);
  }

  // The same drop target as the window's: the element whose style marks it.
  const DROP_PROPERTY = '--ekv-drop';
  const ACTIVE_CLASS = 'ekv-drop-active';
  let dropHandler = null;
  let active = null;
  const targetOf = (node) => {
    for (let el = node; el && el.nodeType === 1; el = el.parentElement) {
      if (getComputedStyle(el).getPropertyValue(DROP_PROPERTY).trim() === 'target') return el;
    }
    return null;
  };
  const setActive = (el) => {
    if (active === el) return;
    if (active) active.classList.remove(ACTIVE_CLASS);
    active = el;
    if (active) active.classList.add(ACTIVE_CLASS);
  };
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    const target = targetOf(e.target);
    setActive(target);
    if (e.dataTransfer) e.dataTransfer.dropEffect = target ? 'copy' : 'none';
  }, true);
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) setActive(null);
  }, true);
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    const target = targetOf(e.target);
    setActive(null);
    if (!target || !dropHandler) return;
    const files = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
    if (files.length !== 1) {
      errorToast('Please upload one file at a time so you can review its cost.');
      return;
    }
    const handler = dropHandler;
    const [file] = files;
    // The file itself is the body, so the browser streams it from disk: a
    // copy in memory fails for files near the host's limit. A folder or a
    // vanished file fails its first byte.
    try {
      await file.slice(0, 1).arrayBuffer();
    } catch {
      errorToast('Could not read the dropped file.');
      return;
    }
    try {
      const path = await request('/drop', file, {
        'Content-Type': 'application/octet-stream',
        'X-Kestrowin-Filename': encodeURIComponent(file.name),
      });
      if (typeof path !== 'string' || !path) throw new Unexplained(REQUEST_FAILED);
      handler(e.clientX, e.clientY, [path]);
    } catch (failure) {
      errorToast(failure instanceof Unexplained ? 'Could not stage the selected file.' : failure.message);
    }
  }, true);

  const native = {
    copyText: async (text) => {
      try {
        await navigator.clipboard.writeText(String(text));
        return true;
      } catch {
        return false;
      }
    },
    onFileDrop: (fn) => {
      dropHandler = typeof fn === 'function' ? fn : null;
    },
    offFileDrop: () => {
      dropHandler = null;
    },
  };
  Object.defineProperty(window, 'Native', { value: Object.freeze(native), enumerable: true });

  let heartbeat = null;
  session.then(() => {
    heartbeat = setInterval(() => request('/heartbeat', '').catch(() => {}), HEARTBEAT_MS);
  }, () => {});
  const stopHeartbeat = () => {
    clearInterval(heartbeat);
    heartbeat = null;
  };
  window.addEventListener('pagehide', stopHeartbeat);

  function addQuitButton() {
    const dialog = document.getElementById('network-dialog');
    if (!dialog) return;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'danger';
    button.id = 'portable-quit';
    button.textContent = 'Quit Kestrowin';
    const error = document.createElement('p');
    error.className = 'form-error';
    error.setAttribute('role', 'alert');
    error.hidden = true;
    button.addEventListener('click', async () => {
      button.disabled = true;
      error.hidden = true;
      try {
        await request('/quit', '');
      } catch (failure) {
        button.disabled = false;
        error.textContent = failure instanceof Unexplained ? 'Could not close Kestrowin.' : failure.message;
        error.hidden = false;
        return;
      }
      stopHeartbeat();
      try {
        sessionStorage.removeItem(STORE);
      } catch {
        // Nothing was kept.
      }
      location.replace('about:blank');
    });
    dialog.append(button, error);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', addQuitButton);
  else addQuitButton();
})();

'use strict';
// The page's whole logic: the bound object is the only way to the node, and
// every value from the user or the node is rendered as text, never as markup.
(() => {
  const $ = (id) => document.getElementById(id);
  const App = window.App;
  const native = !!App && typeof App.GetState === 'function';
  const SCREENS = ['network', 'setup', 'unlock', 'dashboard'];
  const ONBOARDING = ['network', 'setup', 'unlock'];
  const CRUMBS = { network: 'Choose a network', setup: 'Set up your node', unlock: 'Unlock wallet' };
  const TAB_NAMES = { host: 'Provide Space', files: 'My Files' };
  const MAX_TEXT = 1000;

  let state = null;
  let busy = false;
  let refreshPending = false;
  let refreshVersion = 0;
  let refreshFailed = false;
  let pollingTimer = null;
  let currentTab = 'host';
  let shownScreen = 'loading';
  let readAddress = null;
  let readIDs = [];

  let creatingNetwork = false;
  let invitationPrompt = false;
  let mnemonicReady = false;
  let mnemonicRevealed = false;

  let waitingQuote = null;
  let selectingFile = false;
  let inboxTicking = false;

  // --- reaching the node -----------------------------------------------------

  async function call(name, ...args) {
    if (!native) throw new Error('Open the desktop application to use this action.');
    if (typeof App[name] !== 'function') throw new Error('This build does not expose ' + name + '.');
    return App[name](...args);
  }

  async function withBusy(title, detail, action) {
    if (busy) throw new Error('Please wait for the current operation to finish.');
    refreshVersion++;
    busy = true;
    document.body.classList.add('busy');
    $('app-shell').inert = true;
    $('busy-title').textContent = title || 'Working…';
    $('busy-detail').textContent = detail || 'Please keep Kestrowin open.';
    $('busy-overlay').hidden = false;
    try {
      return await action();
    } finally {
      busy = false;
      document.body.classList.remove('busy');
      $('app-shell').inert = false;
      $('busy-overlay').hidden = true;
      $('busy-title').textContent = 'Working…';
      $('busy-detail').textContent = 'Please keep Kestrowin open.';
      updateStartButton();
    }
  }

  async function refresh() {
    if (!native || refreshPending || busy) return;
    refreshPending = true;
    const version = refreshVersion;
    try {
      const next = await call('GetState');
      if (version !== refreshVersion || busy) return;
      renderState(next);
      refreshFailed = false;
    } catch (e) {
      if (version !== refreshVersion || busy) return;
      const why = message(e);
      if (!refreshFailed) toast(why, true);
      refreshFailed = true;
      if (shownScreen === 'dashboard') {
        setText($('node-status-text'), 'Status unavailable');
        $('node-status').classList.remove('online', 'waiting');
      } else {
        showLoadingFailure(why);
      }
    } finally {
      refreshPending = false;
    }
  }

  function pollDelay() {
    const s = state || {};
    if (s.starting) return 350;
    if (s.syncPending) return 1200;
    if (currentTab === 'files') {
      const moving = s.transfers && typeof s.transfers === 'object' && Object.keys(s.transfers).length > 0;
      const pending = Array.isArray(s.files) && s.files.some((f) =>
        f && typeof f.status === 'string' && f.status.toLowerCase().includes('upload pending'));
      if (moving || pending) return 900;
    }
    return 4000;
  }

  // One-shot timers, so a slow answer never stacks requests; a new chain ends
  // the old one.
  function scheduleRefresh() {
    clearTimeout(pollingTimer);
    const timer = setTimeout(async () => {
      if (!document.hidden && !busy) await refresh();
      if (pollingTimer === timer) scheduleRefresh();
    }, pollDelay());
    pollingTimer = timer;
  }

  // --- messages --------------------------------------------------------------

  function cut(value) {
    return String(value).slice(0, MAX_TEXT);
  }

  function message(failure) {
    if (failure && typeof failure.message === 'string' && failure.message) return cut(failure.message);
    if (typeof failure === 'string' && failure) return cut(failure);
    return 'The operation failed.';
  }

  function toast(value, error = false) {
    const region = $('toasts');
    const box = document.createElement('div');
    box.className = error ? 'toast error' : 'toast';
    box.textContent = cut(value == null ? '' : value);
    region.append(box);
    while (region.children.length > 3) region.firstElementChild.remove();
    setTimeout(() => box.remove(), error ? 11000 : 6500);
  }

  function formError(element, failure) {
    if (failure == null || failure === '') {
      element.textContent = '';
      element.hidden = true;
      return;
    }
    element.textContent = message(failure);
    element.hidden = false;
  }

  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  // --- formatting ------------------------------------------------------------

  const AMOUNT = /^(\d+)(?:\.(\d{1,8}))?$/;

  function amount(value) {
    return typeof value === 'string' && AMOUNT.test(value) ? value : '—';
  }

  function atoms(value) {
    if (typeof value !== 'string') return null;
    const m = AMOUNT.exec(value);
    if (!m) return null;
    return BigInt(m[1]) * 100000000n + BigInt((m[2] || '').padEnd(8, '0'));
  }

  function renderCounter(element, value, meter) {
    const m = typeof value === 'string' ? AMOUNT.exec(value) : null;
    if (!m) {
      setText(element, '—');
      if (meter) meter.value = 0;
      return;
    }
    const whole = BigInt(m[1]).toLocaleString();
    const fraction = (m[2] || '').replace(/0+$/, '');
    setText(element, fraction ? whole + '.' + fraction : whole);
    if (meter) meter.value = Number(value);
  }

  function bytes(count) {
    if (!Number.isSafeInteger(count) || count < 0) return '—';
    if (count < 1000) return count + ' B';
    const units = ['kB', 'MB', 'GB', 'TB'];
    let unit = 0;
    let scale = 1000;
    while (unit < units.length - 1 && count >= scale * 1000) {
      scale *= 1000;
      unit++;
    }
    const scaled = count / scale;
    const digits = scaled < 10 ? 2 : 1;
    return scaled.toLocaleString(undefined, { maximumFractionDigits: digits }) + ' ' + units[unit];
  }

  function when(value, short = false) {
    if (!value) return '';
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return '';
    const options = { month: 'short', day: 'numeric' };
    if (!short) Object.assign(options, { hour: '2-digit', minute: '2-digit' });
    return date.toLocaleString(undefined, options);
  }

  function text(value) {
    return value == null || value === '' ? '—' : String(value);
  }

  // --- dialogs ---------------------------------------------------------------

  function dialog(id) {
    const d = $(id);
    if (d && !d.open) d.showModal();
  }

  function close(id) {
    const d = $(id);
    if (d && d.open) d.close();
  }

  function confirmRemoval(title, target, detail, action) {
    const d = $('removal-dialog');
    if (d.open) return Promise.resolve(false);
    $('removal-title').textContent = title;
    $('removal-target').textContent = target;
    $('removal-detail').textContent = detail;
    $('removal-confirm').textContent = action;
    return new Promise((resolve) => {
      let answer = false;
      const form = $('removal-form');
      const submitted = (e) => {
        e.preventDefault();
        answer = e.submitter === $('removal-confirm');
        d.close();
      };
      const cancelled = () => d.close();
      form.addEventListener('submit', submitted);
      $('removal-cancel').addEventListener('click', cancelled);
      d.addEventListener('close', () => {
        form.removeEventListener('submit', submitted);
        $('removal-cancel').removeEventListener('click', cancelled);
        resolve(answer);
      }, { once: true });
      d.showModal();
      $('removal-cancel').focus();
    });
  }

  // --- clipboard and drop ----------------------------------------------------

  function selectField(field) {
    if (field && typeof field.select === 'function') field.select();
  }

  async function copyText(value, field) {
    try {
      if (window.Native && typeof window.Native.copyText === 'function') {
        if ((await window.Native.copyText(value)) !== true) throw new Error('Could not copy to clipboard.');
      } else if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(value);
      } else {
        selectField(field);
        toast('The public value is selected. Use your system copy shortcut.');
        return;
      }
      toast('Public value copied.');
    } catch (e) {
      selectField(field);
      toast(message(e), true);
    }
  }

  function configureDrop() {
    if (native && window.Native && typeof window.Native.onFileDrop === 'function') {
      window.Native.onFileDrop((x, y, paths) => {
        const at = document.elementFromPoint(x, y);
        if (!at || !$('upload-zone').contains(at)) return;
        if (busy || currentTab !== 'files' || !Array.isArray(paths) || paths.length === 0) return;
        if (paths.length > 1) {
          toast('Please upload one file at a time so you can review its cost.', true);
          return;
        }
        chooseFile(paths[0]);
      });
    } else if (!native) {
      // Without the runtime a dropped file would replace the page.
      for (const type of ['dragenter', 'dragover', 'drop']) {
        document.addEventListener(type, (e) => e.preventDefault());
      }
    }
  }

  function mayChooseFile() {
    return native && !!state && (state.running === true || state.starting === true) && !selectingFile &&
      !waitingQuote;
  }

  async function chooseFile(path) {
    if (busy || !mayChooseFile()) return;
    const address = state.address;
    selectingFile = true;
    try {
      const quote = path ? await call('QuoteDroppedFile', path) : await call('ChooseUpload');
      if (!quote || !quote.token || !state || state.address !== address) return;
      waitingQuote = quote;
    } catch (e) {
      toast(message(e), true);
    } finally {
      selectingFile = false;
    }
  }

  // --- read messages ---------------------------------------------------------

  function readKey(address) {
    return 'read-messages/' + address;
  }

  function loadReadSet(address) {
    readAddress = address;
    readIDs = [];
    try {
      const parsed = JSON.parse(localStorage.getItem(readKey(address)) || '[]');
      if (Array.isArray(parsed)) readIDs = parsed.filter((id) => typeof id === 'string');
    } catch {
      readIDs = [];
    }
  }

  function walletAddress() {
    return state && typeof state.address === 'string' ? state.address : '';
  }

  function showUnread(inbox) {
    if (walletAddress() !== readAddress) loadReadSet(walletAddress());
    const items = Array.isArray(inbox) ? inbox : [];
    const count = items.filter((item) => item && !readIDs.includes(item.id)).length;
    const badge = $('unread-badge');
    badge.hidden = count === 0;
    setText(badge, String(count));
    badge.setAttribute('aria-label', count + ' unread messages');
  }

  function markRead(id, inbox) {
    if (walletAddress() !== readAddress) loadReadSet(walletAddress());
    const items = Array.isArray(inbox) ? inbox : [];
    const present = new Set(items.map((item) => item && item.id));
    readIDs = readIDs.filter((known) => present.has(known));
    if (!readIDs.includes(id)) readIDs.push(id);
    try {
      localStorage.setItem(readKey(readAddress), JSON.stringify(readIDs));
    } catch {
      // Storage may be off; the count still follows this page.
    }
    showUnread(items);
  }

  function spendReady(s) {
    return !!s && s.running === true && !s.syncPending && !s.starting;
  }

  async function inboxTick() {
    if (!native || !state || state.running !== true || busy || inboxTicking) return;
    if ($('removal-dialog').open || !spendReady(state)) return;
    // The open parcel dialog keeps its own lists.
    if ($('parcel-dialog').open) return;
    inboxTicking = true;
    try {
      const address = walletAddress();
      const inbox = await call('ParcelInbox');
      if (walletAddress() === address && !$('parcel-dialog').open) showUnread(inbox);
    } catch {
      // A missed tick is caught up by the next one.
    } finally {
      inboxTicking = false;
    }
  }

  // --- secrets ---------------------------------------------------------------

  function hidePhrase() {
    $('phrase-list').hidden = true;
    $('reveal-phrase').textContent = 'Reveal recovery phrase';
  }

  function clearSecrets() {
    for (const id of ['setup-password', 'setup-confirm', 'unlock-password', 'restore-phrase', 'setup-address']) {
      $(id).value = '';
    }
    $('phrase-list').replaceChildren();
    $('consent').checked = false;
    $('saved-words').checked = false;
    mnemonicReady = false;
    mnemonicRevealed = false;
    hidePhrase();
    $('reveal-phrase').disabled = true;
    $('copy-setup-address').disabled = true;
    updateStartButton();
  }

  // --- screens ---------------------------------------------------------------

  function showScreen(name) {
    shownScreen = name;
    for (const section of document.querySelectorAll('.screen')) section.hidden = section.dataset.screen !== name;
    const onboarding = ONBOARDING.includes(name);
    document.body.classList.toggle('onboarding', onboarding);
    setText($('crumb-root'), onboarding ? 'Kestrowin' : 'Workspace');
    setText($('crumb-current'), onboarding ? CRUMBS[name] : TAB_NAMES[currentTab]);
  }

  function showLoadingFailure(why) {
    showScreen('loading');
    setText($('loading-title'), 'Could not open the local node');
    $('loading-spinner').hidden = true;
    $('loading-detail').hidden = false;
    setText($('loading-detail'), why);
  }

  function chooseTab(tab, focus = false) {
    currentTab = tab === 'files' ? 'files' : 'host';
    for (const button of document.querySelectorAll('[role="tab"]')) {
      const selected = button.dataset.tab === currentTab;
      button.setAttribute('aria-selected', String(selected));
      button.tabIndex = selected ? 0 : -1;
      if (selected && focus) button.focus();
    }
    $('panel-host').hidden = currentTab !== 'host';
    $('panel-files').hidden = currentTab !== 'files';
    if (!ONBOARDING.includes(shownScreen)) setText($('crumb-current'), TAB_NAMES[currentTab]);
  }

  function renderState(next) {
    if (!next || typeof next !== 'object' || !SCREENS.includes(next.screen)) {
      throw new Error('The backend returned an invalid application state.');
    }
    const prior = state;
    state = next;

    const banner = $('sync-banner');
    banner.hidden = !(next.screen === 'dashboard' && next.syncPending);
    setText(banner, next.starting
      ? 'Opening your local vault. You can copy your address, write a message or choose a file.'
      : 'Showing the last local balance. You can draft messages and select files while the ledger syncs. Payments wait for synchronization.');

    if (prior && prior.screen === 'dashboard' && next.screen !== 'dashboard') leaveDashboard(next);

    if (next.screen !== 'network') creatingNetwork = false;
    renderConsent(prior, next);
    renderAllocationLimits(prior, next);
    resetLoading();
    showScreen(next.screen === 'network' && creatingNetwork ? 'setup' : next.screen);
    renderSetupTexts(next);
    renderInvitation(next);
    renderStarter(next);
    renderEconomics(next);
    $('messages-group').hidden = next.screen !== 'dashboard';

    if (next.screen !== 'dashboard') return;
    renderDashboard(next);
  }

  function resetLoading() {
    setText($('loading-title'), 'Opening your vault…');
    $('loading-spinner').hidden = false;
    $('loading-detail').hidden = true;
  }

  function leaveDashboard(next) {
    for (const d of document.querySelectorAll('dialog')) {
      if (d.open) d.close();
    }
    waitingQuote = null;
    if (next.startupError) formError($('unlock-error'), next.startupError);
  }

  function renderEconomics(s) {
    const overview = s.overview && typeof s.overview === 'object' ? s.overview : {};
    const height = overview.height;
    // Totals of a ledger not yet seen from a peer would read as the network's.
    const confirmed = typeof height === 'string' && /^\d+$/.test(height) && (height !== '0' || s.status === 'Online');
    for (const [counter, meter, value] of [
      ['supply-remaining', 'supply-meter', overview.remainingLifetimeCap],
      ['welcome-remaining', 'welcome-meter', overview.welcomeRemaining],
    ]) {
      $(meter).hidden = !confirmed;
      if (confirmed) renderCounter($(counter), value, $(meter));
      else setText($(counter), '—');
    }
  }

  function renderDashboard(s) {
    const online = typeof s.status === 'string' && s.status.startsWith('Online');
    setText($('node-status-text'), text(s.status));
    $('node-status').classList.toggle('online', online);
    $('node-status').classList.toggle('waiting', !online && s.running === true);
    setText($('balance-value'), native ? amount(s.balance) : '—');
    setText($('vault-used'), bytes(s.used));
    setText($('vault-capacity'), bytes(s.capacity));
  }

  // --- onboarding: network choice ----------------------------------------------

  function createNetwork() {
    if (busy || !state || state.screen !== 'network') return;
    formError($('network-error'), null);
    creatingNetwork = true;
    renderState(state);
    preparePhrase();
  }

  function backToNetwork() {
    if (busy) return;
    creatingNetwork = false;
    hidePhrase();
    $('setup-password').value = '';
    $('setup-confirm').value = '';
    if (state) renderState(state);
  }

  async function joinNetwork() {
    formError($('network-error'), null);
    try {
      const answer = await withBusy('Opening network invitation',
        'Select the invitation file shared by the first computer.', () => call('JoinTestNetwork'));
      if (answer && answer.screen === 'network') return;
      clearSecrets();
      renderState(answer);
      if (answer.screen === 'setup') await preparePhrase();
    } catch (e) {
      formError($('network-error'), e);
    }
  }

  // --- onboarding: setup -------------------------------------------------------

  function showPhrase(preview) {
    if (!preview || typeof preview.mnemonic !== 'string') {
      throw new Error('Wallet generation did not return a recovery phrase.');
    }
    const words = preview.mnemonic.trim().split(/\s+/);
    if (words.length !== 12) throw new Error('The generated recovery phrase must have 12 words.');
    $('phrase-list').replaceChildren(...words.map((word) => {
      const item = document.createElement('li');
      item.textContent = word;
      return item;
    }));
    words.fill('');
    hidePhrase();
    mnemonicReady = true;
    mnemonicRevealed = false;
    $('reveal-phrase').disabled = false;
    const address = typeof preview.address === 'string' ? preview.address : '';
    $('setup-address').value = address;
    $('copy-setup-address').disabled = address === '';
    $('consent').checked = false;
    $('saved-words').checked = false;
    updateStartButton();
  }

  async function preparePhrase() {
    if (mnemonicReady) return;
    try {
      const preview = await withBusy('Preparing your wallet', 'Generating your recovery phrase on this computer.',
        () => call('GenerateWallet'));
      showPhrase(preview);
    } catch (e) {
      formError($('setup-error'), e);
    }
  }

  function toggleReveal() {
    if (!mnemonicReady) return;
    const list = $('phrase-list');
    if (list.hidden) {
      list.hidden = false;
      mnemonicRevealed = true;
      $('reveal-phrase').textContent = 'Hide recovery phrase';
    } else {
      hidePhrase();
    }
    updateStartButton();
  }

  function toggleRestore() {
    const form = $('restore-form');
    form.hidden = !form.hidden;
    $('toggle-restore').setAttribute('aria-expanded', String(!form.hidden));
  }

  async function restore(e) {
    e.preventDefault();
    const phrase = $('restore-phrase').value.trim();
    if (phrase.split(/\s+/).length !== 12) {
      formError($('setup-error'), 'Enter exactly 12 recovery words. The backend verifies the checksum.');
      return;
    }
    formError($('setup-error'), null);
    try {
      const preview = await withBusy('Restoring your wallet', 'Deriving your wallet and encryption keys locally.',
        () => call('RestoreWallet', phrase));
      showPhrase(preview);
      $('restore-phrase').value = '';
      $('restore-form').hidden = true;
      $('toggle-restore').setAttribute('aria-expanded', 'false');
      toast('Wallet restored. Confirm your saved phrase before starting.');
    } catch (err) {
      formError($('setup-error'), err);
    }
  }

  function allocationBounds(s) {
    if (!s || !Number.isSafeInteger(s.allocationMaxGB)) return null;
    let lower = 5;
    if (s.rotating === true) {
      const min = Number.isSafeInteger(s.allocationMinGB) && s.allocationMinGB > 0 ? s.allocationMinGB : 10;
      lower = Math.max(10, min);
    }
    return { lower, upper: s.allocationMaxGB };
  }

  function allocationValue() {
    const bounds = allocationBounds(state);
    const typed = $('allocation').value;
    if (!bounds || !/^\d{1,5}$/.test(typed)) return null;
    const gb = Number(typed);
    return Number.isSafeInteger(gb) && gb >= bounds.lower && gb <= bounds.upper ? gb : null;
  }

  function renderAllocationLimits(prior, next) {
    const bounds = allocationBounds(next);
    $('allocation-card').hidden = !bounds;
    if (!bounds) return;
    const field = $('allocation');
    const slider = $('allocation-slider');
    if (!prior && next.screen === 'setup' && /^\d+$/.test(field.value) && Number(field.value) < bounds.lower) {
      field.value = String(bounds.lower);
    }
    slider.min = String(bounds.lower);
    slider.max = String(Math.max(bounds.lower, bounds.upper));
    slider.disabled = bounds.upper < bounds.lower;
    if (/^\d{1,5}$/.test(field.value)) slider.value = field.value;
    setText($('allocation-ceiling'), bounds.upper.toLocaleString() + ' GB');
    for (const preset of document.querySelectorAll('#allocation-presets .preset')) {
      const gb = Number(preset.dataset.gb);
      preset.disabled = gb < bounds.lower || gb > bounds.upper;
    }
    renderAllocationLine();
  }

  function renderAllocationLine() {
    const bounds = allocationBounds(state);
    if (!bounds) return;
    const gb = allocationValue();
    let line;
    if (gb !== null) {
      line = 'Selected: ' + gb.toLocaleString() + ' GB. This reserves real disk space.';
    } else if (bounds.upper < bounds.lower) {
      line = 'This volume cannot reserve the ' + bounds.lower + ' GB minimum.';
    } else {
      line = 'Enter a whole number from ' + bounds.lower + ' to ' + bounds.upper.toLocaleString() + ' GB.';
    }
    setText($('allocation-line'), line);
  }

  function allocationTyped() {
    if (/^\d{1,5}$/.test($('allocation').value)) $('allocation-slider').value = $('allocation').value;
    renderAllocationLine();
    updateStartButton();
  }

  function allocationSlid() {
    $('allocation').value = $('allocation-slider').value;
    renderAllocationLine();
    updateStartButton();
  }

  function allocationPreset(e) {
    const preset = e.target.closest('.preset');
    if (!preset || preset.disabled) return;
    $('allocation').value = preset.dataset.gb;
    allocationTyped();
  }

  function renderConsent(prior, next) {
    const rotating = next.rotating === true;
    $('consent-section').hidden = !rotating;
    if (!prior || prior.genesisID !== next.genesisID || prior.rotating !== next.rotating) {
      $('consent').checked = false;
    }
  }

  function renderSetupTexts(s) {
    let label = 'Shared test network';
    if (s.hourlyPayouts === true) label = 'Kestrowin community network';
    else if (s.publicTestnet === true) label = 'Public test network';
    else if (creatingNetwork) label = 'First computer';
    let help = 'This wallet belongs to this computer. Use the network invitation to connect another computer.';
    if (s.rotating === true) {
      help = 'Reserve at least 10 GB. Verified space earns rewards even when empty. Two validators must confirm the first block. Eligible hosts can join the validator group automatically.';
    } else if (s.hourlyPayouts === true) {
      help = 'Your vault hosts and shares encrypted pieces within your allocation. Two of three designated validators must confirm blocks. Regular rewards require verified storage under paid contracts.';
    } else if (s.publicTestnet === true) {
      help = 'Create your wallet and choose how much disk space to share. Your node connects to the public test network automatically.';
    } else if (creatingNetwork) {
      help = 'After startup, save the network invitation for the other computers. Each one creates its own wallet.';
    }
    if (s.automaticWelcome === true) {
      help += ' The first 100,000 wallet addresses each receive 1 EKV when the network confirms activation.';
    }
    setText($('network-box-label'), label);
    setText($('network-box-help'), help);
    const genesis = s.hourlyPayouts === true && typeof s.genesisID === 'string' && s.genesisID !== '';
    $('network-box-genesis').hidden = !genesis;
    setText($('network-box-genesis-id'), genesis ? s.genesisID : '');
    $('back-to-network').hidden = !creatingNetwork;
    setText($('start-node'), creatingNetwork ? 'Create network and start node' : 'Start my node');
    updateStartButton();
  }

  function updateStartButton() {
    const password = $('setup-password').value;
    const rotating = !!state && state.rotating === true;
    $('start-node').disabled = !(native && !busy && (!rotating || $('consent').checked) && mnemonicReady &&
      mnemonicRevealed && allocationValue() !== null && $('saved-words').checked && password.length >= 12 &&
      password === $('setup-confirm').value);
  }

  async function start(e) {
    e.preventDefault();
    if ($('start-node').disabled) return;
    if (state && state.rotating === true && !$('consent').checked) return;
    formError($('setup-error'), null);
    const creating = creatingNetwork;
    const password = $('setup-password').value;
    const gb = allocationValue();
    try {
      const answer = await withBusy(creating ? 'Starting your test network' : 'Starting your node',
        'Reserving disk space, encrypting your wallet and connecting the network. Keep this window open.',
        () => (creating ? call('CreateTestNetwork', password, gb) : call('StartNode', password, gb, '', '')));
      invitationPrompt = creating;
      clearSecrets();
      renderState(answer);
      toast('Your local node is ready.');
    } catch (failure) {
      // The service may already have kept the wallet or the network: follow it.
      try {
        const now = await call('GetState');
        if (now && (now.screen === 'unlock' || now.screen === 'dashboard')) clearSecrets();
        if (creating && now && now.canExportInvite === true) invitationPrompt = true;
        renderState(now);
      } catch {
        // Keep the form as it is for another try.
      }
      const screen = state ? state.screen : '';
      if (screen === 'unlock') formError($('unlock-error'), failure);
      else if (screen === 'dashboard') toast(message(failure), true);
      else formError($('setup-error'), failure);
    }
  }

  // --- onboarding: unlock, starter, invitation -----------------------------------

  async function unlock(e) {
    e.preventDefault();
    const button = $('unlock-button');
    const field = $('unlock-password');
    if (busy || button.disabled) return;
    formError($('unlock-error'), null);
    button.disabled = true;
    field.disabled = true;
    button.textContent = 'Verifying wallet…';
    refreshVersion++;
    try {
      const answer = await call('Unlock', field.value);
      refreshVersion++;
      clearSecrets();
      renderState(answer);
      if (answer.starting) scheduleRefresh();
    } catch (failure) {
      field.value = '';
      formError($('unlock-error'), failure);
    } finally {
      button.disabled = false;
      field.disabled = false;
      button.textContent = 'Unlock & start node';
      if (!$('screen-unlock').hidden) field.focus();
    }
  }

  function starterCanActivate(s) {
    return !!s && s.hourlyPayouts !== true && s.starterAvailable === true && native &&
      typeof App.ImportTestStarter === 'function';
  }

  function renderStarter(s) {
    const can = starterCanActivate(s);
    const ready = s.starterReady === true;
    for (const [card, note, button, screen] of [
      ['setup-starter', 'setup-starter-note', 'setup-starter-button', 'setup'],
      ['unlock-starter', 'unlock-starter-note', 'unlock-starter-button', 'unlock'],
    ]) {
      $(card).hidden = s.hourlyPayouts === true || !(ready || can);
      $(button).hidden = !can;
      let line = 'First Mac on this network? Choose private-test-seat.json from your Mac M2 kit. Your wallet and files stay on this computer.';
      if (ready) {
        line = screen === 'unlock' ? 'Mac starter ready. Unlock your existing wallet.'
          : 'Mac starter ready. Continue with wallet setup.';
      }
      setText($(note), line);
    }
    $('network-starter-note').hidden = !can;
  }

  async function activateStarter() {
    if (busy) return;
    try {
      const answer = await withBusy('Activate Mac starter', 'Select the private test file on this Mac.',
        () => call('ImportTestStarter'));
      renderState(answer);
      if (answer.starterReady === true && answer.screen === 'unlock') $('unlock-password').focus();
    } catch (e) {
      formError($(state && state.screen === 'unlock' ? 'unlock-error' : 'setup-error'), e);
    }
  }

  function renderInvitation(s) {
    const can = s.canExportInvite === true;
    $('unlock-invite').hidden = !can;
    $('network-invite').hidden = !can;
    $('invite-notice').hidden = !(can && invitationPrompt);
  }

  async function exportInvitation() {
    if (busy) return;
    try {
      const path = await withBusy('Saving network invitation',
        'Choose where to save the invitation for the other computers.', () => call('ExportNetworkInvite'));
      if (!path) return;
      invitationPrompt = false;
      if (state) renderState(state);
      toast('Network invitation saved to ' + path);
    } catch (e) {
      toast(message(e), true);
    }
  }

  // --- start and end of the page -----------------------------------------------

  function bind() {
    $('brand').addEventListener('click', (e) => {
      e.preventDefault();
      chooseTab('host');
    });
    for (const tab of document.querySelectorAll('[role="tab"]')) {
      tab.addEventListener('click', () => chooseTab(tab.dataset.tab));
    }
    $('tablist').addEventListener('keydown', (e) => {
      const keys = {
        ArrowLeft: currentTab === 'host' ? 'files' : 'host',
        ArrowRight: currentTab === 'host' ? 'files' : 'host',
        ArrowUp: currentTab === 'host' ? 'files' : 'host',
        ArrowDown: currentTab === 'host' ? 'files' : 'host',
        Home: 'host',
        End: 'files',
      };
      if (!(e.key in keys)) return;
      e.preventDefault();
      chooseTab(keys[e.key], true);
    });
    for (const button of document.querySelectorAll('[data-close]')) {
      button.addEventListener('click', () => close(button.dataset.close));
    }
    $('open-network').addEventListener('click', () => dialog('network-dialog'));
    $('open-overview').addEventListener('click', () => dialog('overview-dialog'));
    $('upload-zone').addEventListener('click', () => chooseFile(''));

    $('create-network').addEventListener('click', createNetwork);
    $('back-to-network').addEventListener('click', backToNetwork);
    $('join-network').addEventListener('click', joinNetwork);
    $('reveal-phrase').addEventListener('click', toggleReveal);
    $('copy-setup-address').addEventListener('click', () => copyText($('setup-address').value, $('setup-address')));
    $('toggle-restore').addEventListener('click', toggleRestore);
    $('restore-form').addEventListener('submit', restore);
    $('allocation').addEventListener('input', allocationTyped);
    $('allocation-slider').addEventListener('input', allocationSlid);
    $('allocation-presets').addEventListener('click', allocationPreset);
    for (const id of ['setup-password', 'setup-confirm', 'consent', 'saved-words']) {
      $(id).addEventListener('input', updateStartButton);
      $(id).addEventListener('change', updateStartButton);
    }
    $('setup-form').addEventListener('submit', start);
    $('unlock-form').addEventListener('submit', unlock);
    $('setup-starter-button').addEventListener('click', activateStarter);
    $('unlock-starter-button').addEventListener('click', activateStarter);
    for (const id of ['unlock-invite', 'network-invite-button', 'save-invite']) {
      $(id).addEventListener('click', exportInvitation);
    }

    window.addEventListener('blur', hidePhrase);
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) hidePhrase();
    });
  }

  function initialize() {
    const template = $('file-transport-template');
    for (const slot of document.querySelectorAll('[data-transport-slot]')) {
      slot.append(template.content.cloneNode(true));
    }
    bind();
    chooseTab('host');
    configureDrop();
    const inboxTimer = setInterval(inboxTick, 5000);
    window.addEventListener('beforeunload', () => {
      clearSecrets();
      clearInterval(inboxTimer);
      clearTimeout(pollingTimer);
      pollingTimer = null;
      if (window.Native && typeof window.Native.offFileDrop === 'function') window.Native.offFileDrop();
    });

    if (!native) {
      $('preview-banner').hidden = false;
      renderState({ screen: 'dashboard', running: false, files: [], payouts: [], logs: [] });
      if (window.webkit && window.webkit.messageHandlers) {
        toast('The desktop runtime is present, but App bindings are unavailable. Check the desktop build.', true);
      }
      return;
    }
    (async () => {
      await refresh();
      if (state && state.screen === 'setup') await preparePhrase();
      scheduleRefresh();
    })();
  }

  initialize();
})();

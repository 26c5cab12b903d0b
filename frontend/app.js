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

  let quote = null;
  let selectedQuote = null;
  let selectingFile = false;
  let planChanging = false;
  let retryFile = null;
  const downloading = new Set();
  const retrying = new Set();
  let transportSession = '';
  let fileTransport = '';
  let transportBusy = false;
  let transportError = '';
  let backingUp = false;
  let claiming = false;
  let savingSpace = false;
  let usageHours = 24;
  const previousLists = { files: null, payouts: null, logs: null, usage: null };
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
      if (moving || pending || downloading.size > 0) return 900;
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
      !selectedQuote && transferReady();
  }

  async function chooseFile(path) {
    if (busy || !mayChooseFile()) return;
    const address = state.address;
    selectingFile = true;
    renderUploadZone();
    try {
      const answer = path ? await call('QuoteDroppedFile', path) : await call('ChooseUpload');
      if (!answer || !answer.token || !state || state.address !== address) return;
      selectedQuote = answer;
      renderReviewButton();
      if (currentTab === 'files') showSelectedQuote();
    } catch (e) {
      toast(message(e), true);
    } finally {
      selectingFile = false;
      renderUploadZone();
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
    renderNetworkLabel(next);
    renderAbout(next);
    renderEconomics(next);
    renderNetwork(next);
    renderGovernanceTerm(next);
    $('messages-group').hidden = next.screen !== 'dashboard';
    if (next.screen === 'dashboard') renderUsage(next);

    if (next.screen !== 'dashboard') {
      renderTransport(next);
      return;
    }
    renderStatus(next);
    setText($('balance-value'), native ? amount(next.balance) : '—');
    renderHosting(next);
    renderEnabling(next);
    renderOverview(next);
    renderPriceLabels(next);
    renderWelcomeNotice(next);
    renderTransport(next);
    renderUploadZone();
    renderReviewButton();
    renderApproval();
    renderFiles(next);
    renderPayouts(next);
    renderLogs(next);
    renderWallet(next);
    renderParcelButtons();
    drawGovernance();
    loadGovernance();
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
    quote = null;
    selectedQuote = null;
    planChanging = false;
    renderReviewButton();
    if (next.startupError) formError($('unlock-error'), next.startupError);
  }

  // Totals of a ledger not yet seen from a peer would read as the network's.
  function ledgerConfirmed(s) {
    const height = s.overview && typeof s.overview === 'object' ? s.overview.height : undefined;
    return typeof height === 'string' && /^\d+$/.test(height) && (height !== '0' || s.status === 'Online');
  }

  function renderEconomics(s) {
    const overview = s.overview && typeof s.overview === 'object' ? s.overview : {};
    const confirmed = ledgerConfirmed(s);
    for (const [counter, meter, value] of [
      ['supply-remaining', 'supply-meter', overview.remainingLifetimeCap],
      ['welcome-remaining', 'welcome-meter', overview.welcomeRemaining],
    ]) {
      $(meter).hidden = !confirmed;
      if (confirmed) renderCounter($(counter), value, $(meter));
      else setText($(counter), '—');
    }
  }

  // --- hosting dashboard -------------------------------------------------------

  const ONLINE = ['Online', 'Online · initial wallet', 'Online · solo'];

  function isOnline(s) {
    return native && !!s && s.running === true && ONLINE.includes(s.status);
  }

  function nodeStatus(s) {
    if (!native) return 'Not connected';
    if (s.starting) return text(s.status);
    if (s.running !== true) return 'Offline';
    if (isOnline(s) || s.status === 'Checking Tor connection' || s.status === 'Peer connected · ledger sync pending') {
      return s.status;
    }
    return 'Waiting for connection';
  }

  function live(s) {
    return native && !!s && s.running === true;
  }

  function hourly(s) {
    return s.hourlyPayouts === true;
  }

  function whole(value) {
    return Number.isSafeInteger(value) ? value : 0;
  }

  function networkLabel(s) {
    if (hourly(s)) return 'COMMUNITY · 1.0.0';
    if (s.publicTestnet === true) return 'PUBLIC TEST NETWORK';
    if (s.lab === true) return 'ACCELERATED TEST NETWORK';
    return 'TEST NETWORK';
  }

  function renderNetworkLabel(s) {
    const label = $('network-label');
    label.hidden = s.screen !== 'dashboard';
    setText(label, networkLabel(s));
  }

  function renderAbout(s) {
    $('about-hourly').hidden = !hourly(s);
    $('about-test').hidden = hourly(s);
    $('about-fixed').hidden = s.rotating === true;
    $('about-rotating').hidden = s.rotating !== true;
  }

  // Both bytes and the unit come from `bytes`; the unit is set smaller.
  function renderSize(element, value, shown) {
    const formatted = shown ? bytes(value) : '—';
    const [number, unit] = formatted === '—' ? ['—', 'GB'] : formatted.split(' ');
    const key = number + ' ' + unit;
    if (element.dataset.shown === key) return;
    element.dataset.shown = key;
    const small = document.createElement('small');
    small.textContent = unit;
    element.replaceChildren(number + ' ', small);
  }

  function soloShown(s) {
    if (!native) return false;
    if (hourly(s)) return whole(s.launchHours) > 0;
    return s.soloOnline === true || whole(s.soloSlots) > 0;
  }

  function windowLabel(s) {
    if (hourly(s)) return 'Hourly payouts · UTC';
    if (s.storageChoice === true) return 'Hourly budget in 10-second slots';
    if (s.lab === true && s.oneTimeStorage !== true) return '10-second virtual reward windows';
    return 'Hourly reward windows';
  }

  function conditionLine(s, solo) {
    if (solo && hourly(s)) return 'Provisional EKV cannot be spent before confirmation.';
    if (solo) return 'Wallets that claim the same slot share its reward. Slots already settled earn no additional EKV.';
    if (s.rotating === true) {
      return 'Verified reservations earn even when empty. 30% follows reserved space and 70% follows paid storage. If all hosts are empty, 100% follows reserved space.';
    }
    if (hourly(s)) {
      return 'Regular rewards require verified data under paid contracts. Only the launch operator can claim eligible hours before the first quorum.';
    }
    if (s.storageChoice === true && s.isValidator === true) {
      return 'Eligible reserved space can earn even when empty. After the second activation, solo rewards wait for a second validator to confirm them.';
    }
    return 'Storage rewards appear after the network confirms your proofs.';
  }

  function proofLine(s) {
    if (hourly(s)) return '10-second storage checks';
    if (s.storageChoice === true) return '10-second settlement slots';
    if (s.lab === true && s.oneTimeStorage !== true) return '10-second virtual proof hours';
    return 'Storage proof verification';
  }

  function renderStatus(s) {
    const status = nodeStatus(s);
    const online = isOnline(s);
    const waiting = !online && native && (s.running === true || s.starting === true);
    setText($('node-status-text'), status);
    setText($('host-status-text'), status);
    $('node-status').classList.toggle('online', online);
    $('node-status').classList.toggle('waiting', waiting);
    $('host-pill').classList.toggle('online', online);
    $('host-pill').classList.toggle('waiting', waiting);
  }

  function renderEnabling(s) {
    const running = live(s);
    const starting = native && s.starting === true;
    const hasAddress = native && typeof s.address === 'string' && s.address !== '';
    for (const id of ['open-inbox', 'open-outbox', 'open-overview', 'open-network', 'backup-catalog',
      'restore-catalog', 'backup-catalog-tab', 'receiving-address', 'edit-space', 'open-governance',
      'view-validation']) {
      $(id).disabled = !running;
    }
    $('open-compose').disabled = !(running || starting);
    $('wallet-send').disabled = !(hasAddress && (running || starting));
    $('balance-chip').disabled = !hasAddress;
    $('wallet-receive').disabled = !hasAddress;
  }

  function renderHosting(s) {
    const running = live(s);
    renderSize($('vault-capacity'), s.capacity, native && Number.isSafeInteger(s.capacity));
    renderSize($('vault-used'), s.used, native && Number.isSafeInteger(s.used));
    const occupied = Number.isSafeInteger(s.occupied) ? s.occupied : s.used;
    const capacity = Number.isSafeInteger(s.capacity) ? s.capacity : 0;
    const measured = native && capacity > 0 && Number.isSafeInteger(occupied) && occupied >= 0;
    const percent = measured ? Math.min(100, (occupied / capacity) * 100) : 0;
    $('occupancy-meter').value = percent;
    setText($('occupancy-percent'), measured ? percent.toFixed(1) + '% occupied' : '—');
    setText($('occupancy-caption'), capacity > 0 ? bytes(occupied) + ' stored · ' + bytes(capacity) + ' allocated'
      : 'Allocation will appear when the node starts');
    setText($('proof-line'), proofLine(s));

    setText($('host-balance'), native ? amount(s.balance) : '—');
    setText($('host-balance-label'), s.syncPending ? 'LOCAL BALANCE · SYNCING' : 'CONFIRMED BALANCE');
    const solo = soloShown(s);
    $('accrued-block').hidden = !hourly(s);
    if (hourly(s)) setText($('accrued-value'), running && amount(s.accrued) !== '—' ? s.accrued + ' EKV' : '—');
    $('solo-block').hidden = !solo;
    if (solo) {
      const slots = whole(s.soloSlots);
      setText($('solo-counter'), hourly(s) ? whole(s.launchHours) + ' h' : slots + (slots === 1 ? ' slot' : ' slots'));
      let pending = 'Waiting for the first slot…';
      if (hourly(s)) pending = amount(s.launchPending) + ' EKV provisional';
      else if (slots > 0) pending = amount(s.soloPending) + ' EKV estimated';
      setText($('solo-amount'), pending);
    }
    $('balance-description').hidden = hourly(s) || solo;
    setText($('window-label'), windowLabel(s));
    setText($('condition-line'), conditionLine(s, solo));

    const claim = $('claim-welcome');
    claim.hidden = !running || s.automaticWelcome === true;
    claim.disabled = !running || s.welcomeClaimed === true || s.automaticWelcome === true;
    let label = s.lab === true ? 'Claim 10 test EKV' : 'Claim 1 EKV welcome bonus';
    if (s.welcomeClaimed === true) label = 'Welcome credit claimed';
    setText(claim, label);
    $('welcome-note').hidden = !running;
    setText($('welcome-note'), s.automaticWelcome === true ? text(s.welcomeStatus) : 'One confirmed grant per wallet address.');
  }

  function renderOverview(s) {
    const overview = s.overview && typeof s.overview === 'object' ? s.overview : {};
    const coins = (value) => (amount(value) === '—' ? '—' : value + ' EKV');
    setText($('ov-minted'), coins(overview.minted));
    setText($('ov-circulating'), coins(overview.circulating));
    setText($('ov-burned'), coins(overview.burned));
    setText($('ov-welcome-label'), s.lab === true && s.automaticWelcome !== true ? 'Test faucet pool remaining'
      : 'Welcome pool remaining');
    setText($('ov-welcome'), ledgerConfirmed(s) ? coins(overview.welcomeRemaining) : '—');
    setText($('ov-cap'), coins(overview.remainingLifetimeCap));
    setText($('ov-height'), typeof overview.height === 'string' && /^\d+$/.test(overview.height) ? overview.height : '—');
    setText($('ov-tip'), text(overview.tip));
    setText($('ov-sync'), text(overview.syncStatus));
  }

  async function claimWelcome() {
    const s = state;
    if (busy || claiming || !live(s) || s.welcomeClaimed === true || s.automaticWelcome === true) return;
    claiming = true;
    try {
      const answer = await withBusy('Claiming experimental EKV', 'Confirming the one-time grant for this address.',
        () => call('ClaimWelcomeBonus'));
      await refresh();
      toast(text(answer));
    } catch (e) {
      toast(message(e), true);
    } finally {
      claiming = false;
    }
  }

  // --- node usage --------------------------------------------------------------

  function duration(seconds) {
    const total = Math.floor(Math.max(0, whole(seconds)) / 60);
    const days = Math.floor(total / 1440);
    const hours = Math.floor((total % 1440) / 60);
    const minutes = total % 60;
    if (days > 0) return days + 'd ' + hours + 'h ' + minutes + 'm';
    if (hours > 0) return hours + 'h ' + minutes + 'm';
    return minutes + 'm';
  }

  function utcLabel(hour, withHour) {
    const options = { timeZone: 'UTC', month: 'short', day: 'numeric' };
    if (withHour) Object.assign(options, { hour: '2-digit', hourCycle: 'h23' });
    return new Date(hour * 3600000).toLocaleString(undefined, options);
  }

  function renderUsage(s) {
    const usage = s.usage && typeof s.usage === 'object' ? s.usage : {};
    const traffic = Array.isArray(usage.hours) ? usage.hours : [];
    const hour = Math.floor(Date.now() / 3600000);
    const signature = JSON.stringify([hour, usageHours, usage.since, usage.runningSeconds, usage.received,
      usage.sent, traffic]);
    if (signature === previousLists.usage) return;
    previousLists.usage = signature;
    for (const button of document.querySelectorAll('#usage-periods .period')) {
      button.setAttribute('aria-pressed', String(Number(button.dataset.hours) === usageHours));
    }
    const since = whole(usage.since);
    setText($('usage-running'), duration(usage.runningSeconds));
    setText($('usage-received'), bytes(usage.received));
    setText($('usage-sent'), bytes(usage.sent));
    setText($('usage-since'), since > 0
      ? 'Peer traffic and app running time measured on this device since ' +
        new Date(since * 1000).toLocaleDateString() + '.'
      : 'Waiting for the first local measurement.');

    const daily = usageHours > 24;
    const count = daily ? usageHours / 24 : 24;
    const span = daily ? 24 : 1;
    // The last bar holds the current hour; bars start at whole hours (or UTC days).
    const last = daily ? Math.floor(hour / 24) * 24 : hour;
    const first = last - (count - 1) * span;
    const bars = Array.from({ length: count }, (_, i) => ({ start: first + i * span, received: 0, sent: 0 }));
    for (const entry of traffic) {
      if (!entry || !Number.isSafeInteger(entry.start)) continue;
      const at = Math.floor(entry.start / 3600);
      if (at < first || at >= last + span) continue;
      const bar = bars[Math.floor((at - first) / span)];
      bar.received += Math.max(0, whole(entry.received));
      bar.sent += Math.max(0, whole(entry.sent));
    }
    const peak = Math.max(0, ...bars.map((b) => b.received + b.sent));
    // SVG geometry is attributes, so the page's style policy holds.
    const SVG = 'http://www.w3.org/2000/svg';
    const chart = document.createElementNS(SVG, 'svg');
    chart.setAttribute('viewBox', '0 0 ' + count * 10 + ' 100');
    chart.setAttribute('preserveAspectRatio', 'none');
    chart.setAttribute('role', 'img');
    chart.setAttribute('aria-label', 'Node usage');
    bars.forEach((b, i) => {
      const group = document.createElementNS(SVG, 'g');
      group.setAttribute('class', 'bar');
      const title = document.createElementNS(SVG, 'title');
      title.textContent = utcLabel(b.start, !daily) + ' UTC · ' + bytes(b.received) + ' received, ' + bytes(b.sent) +
        ' sent';
      group.append(title);
      let top = 100;
      for (const [part, value] of [['sent', b.sent], ['received', b.received]]) {
        const height = peak > 0 ? (value / peak) * 100 : 0;
        top -= height;
        const rect = document.createElementNS(SVG, 'rect');
        rect.setAttribute('class', 'segment ' + part);
        rect.setAttribute('x', String(i * 10 + 1));
        rect.setAttribute('width', '8');
        rect.setAttribute('y', String(top));
        rect.setAttribute('height', String(height));
        group.append(rect);
      }
      chart.append(group);
    });
    $('usage-chart').replaceChildren(chart);
    setText($('usage-first'), utcLabel(first, false));
    setText($('usage-peak'), peak > 0 ? 'Peak ' + bytes(peak) : since > 0 ? 'No recorded traffic' : '');
    setText($('usage-last'), utcLabel(last, false) + ' UTC');
  }

  function chooseUsagePeriod(e) {
    const button = e.target.closest('.period');
    if (!button) return;
    usageHours = Number(button.dataset.hours);
    if (state && state.screen === 'dashboard') renderUsage(state);
  }

  // --- payouts and the local log -------------------------------------------------

  function payoutTime(value) {
    // Payout times are UTC texts without a zone.
    const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(value) ? value.replace(' ', 'T') + 'Z' : value;
    const date = new Date(iso);
    if (Number.isNaN(date.getTime())) return '';
    return date.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' });
  }

  function renderPayouts(s) {
    const payouts = Array.isArray(s.payouts) ? s.payouts.filter((p) => p && typeof p === 'object') : [];
    const signature = JSON.stringify(payouts);
    if (signature === previousLists.payouts) return;
    previousLists.payouts = signature;
    setText($('payout-count'), payouts.length > 0 ? payouts.length + ' recorded' : 'No payouts yet');
    $('payout-empty').hidden = payouts.length > 0;
    $('payout-list').replaceChildren(...payouts.slice(-200).reverse().map((p) => {
      const item = document.createElement('li');
      const time = document.createElement('time');
      if (typeof p.time === 'string') time.dateTime = p.time;
      time.textContent = typeof p.time === 'string' ? payoutTime(p.time) : '';
      const detail = document.createElement('span');
      detail.className = 'payout-detail';
      detail.textContent = typeof p.detail === 'string' && p.detail ? p.detail : 'Confirmed storage reward';
      const sum = document.createElement('span');
      sum.className = 'payout-amount';
      sum.textContent = '+' + amount(p.amount) + ' EKV';
      item.append(time, detail, sum);
      return item;
    }));
  }

  function renderLogs(s) {
    const logs = Array.isArray(s.logs) ? s.logs.filter((line) => typeof line === 'string') : [];
    const signature = JSON.stringify(logs);
    if (signature === previousLists.logs) return;
    previousLists.logs = signature;
    $('log-empty').hidden = logs.length > 0;
    $('log-list').replaceChildren(...logs.slice(-100).reverse().map((line) => {
      const item = document.createElement('li');
      item.textContent = cut(line);
      return item;
    }));
  }

  // --- adjust shared space -------------------------------------------------------

  function openSpace() {
    const s = state;
    if (!live(s)) return;
    const field = $('space-field');
    const lower = whole(s.allocationMinGB);
    const upper = whole(s.allocationMaxGB);
    field.min = String(lower);
    field.max = String(upper);
    field.value = String(Math.floor(whole(s.capacity) / 1000000000));
    setText($('space-range'), 'Available range: ' + lower.toLocaleString() + '–' + upper.toLocaleString() +
      ' GB. The minimum protects hosted data. You can reserve up to half this volume.');
    setText($('space-message'), '');
    $('space-message').classList.remove('form-error');
    dialog('space-dialog');
  }

  async function saveSpace(e) {
    e.preventDefault();
    if (busy || savingSpace) return;
    const field = $('space-field');
    if (!field.checkValidity()) {
      field.reportValidity();
      return;
    }
    savingSpace = true;
    $('space-save').disabled = true;
    const line = $('space-message');
    line.classList.remove('form-error');
    setText(line, 'Updating the disk reservation…');
    try {
      const answer = await call('ResizeAllocation', Number(field.value));
      renderState(answer);
      close('space-dialog');
      toast('Storage allocation updated.');
    } catch (failure) {
      line.classList.add('form-error');
      setText(line, message(failure));
    } finally {
      savingSpace = false;
      $('space-save').disabled = false;
    }
  }

  // --- file workspace ------------------------------------------------------------

  const MODES = { tor: 'Tor', auto: 'Auto', relay: 'Relay only' };
  const MODE_TEXTS = {
    tor: 'Transfers use Tor. Relay-only uploads stay paused in this mode.',
    auto: 'Auto uses Tor and can retry through an available relay.',
    relay: 'Files travel through a third connected node over the private network. The intermediary must have Relay only or Auto enabled.',
  };

  function transferReady() {
    return transportSession === '' || (!transportBusy && fileTransport !== '');
  }

  function fileStatus(file) {
    return typeof file.status === 'string' && file.status !== '' ? file.status : 'Stored';
  }

  function permanentTerm(s, permanent) {
    return s.oneTimeStorage === true || permanent === true;
  }

  function feeLabel(s, permanent) {
    return permanentTerm(s, permanent) ? 'One-time storage fee' : 'Monthly storage cost';
  }

  function renderPriceLabels(s) {
    let line = 'Price by file size';
    if (amount(s.storageUnitRate) !== '—') {
      let term = 'for 30 days';
      if (s.storageChoice === true) term = '30 days · 10× for permanent';
      else if (s.oneTimeStorage === true) term = 'one-time';
      line = s.storageUnitRate + ' EKV / 100 GB · ' + term;
    }
    setText($('price-line'), line);
    let head = 'MONTHLY COST';
    if (s.storageChoice === true) head = 'STORAGE FEE';
    else if (s.oneTimeStorage === true) head = 'ONE-TIME FEE';
    setText($('price-head'), head);
  }

  function renderUploadZone() {
    const zone = $('upload-zone');
    const open = mayChooseFile();
    zone.setAttribute('aria-disabled', String(!open));
    zone.classList.toggle('disabled', !open);
  }

  function renderReviewButton() {
    const button = $('review-quote');
    button.hidden = !selectedQuote;
    if (!selectedQuote) return;
    setText(button, 'Review selected file · ' + text(selectedQuote.name));
    button.disabled = !(live(state) && transferReady());
  }

  function renderWelcomeNotice(s) {
    const running = live(s);
    $('welcome-notice').hidden = !running;
    if (!running) return;
    if (s.automaticWelcome === true) {
      setText($('welcome-title'), 'Wallet activation bonus');
      setText($('welcome-text'), text(s.welcomeStatus));
    } else {
      const grant = s.lab === true ? '10 experimental EKV' : '1 EKV';
      setText($('welcome-title'), s.lab === true ? 'Test credit' : 'Welcome storage credit');
      setText($('welcome-text'), s.welcomeClaimed === true ? grant + ' claimed.'
        : 'Open Provide Space to claim ' + grant + ' for this wallet.');
    }
  }

  function showSelectedQuote() {
    if (!live(state) || !transferReady() || document.querySelector('dialog[open]') || !selectedQuote) return;
    const chosen = selectedQuote;
    selectedQuote = null;
    renderReviewButton();
    renderUploadZone();
    if (!chosen.token || atoms(chosen.price) === null || atoms(chosen.balance) === null) {
      toast('Invalid storage quote. Select the file again.', true);
      return;
    }
    quote = chosen;
    planChanging = false;
    formError($('upload-error'), null);
    dialog('upload-dialog');
    fillQuote();
  }

  function fillQuote() {
    const s = state || {};
    setText($('quote-name'), text(quote.name));
    setText($('quote-size'), bytes(quote.size));
    setText($('quote-price'), amount(quote.price));
    const mode = MODES[fileTransport];
    if (mode) {
      setText($('quote-route'), mode + ' · Encrypted pieces');
      setText($('quote-placement'), 'Encrypted pieces are spread over up to 10 hosts, with recovery pieces from three hosts. A local encrypted copy alone has no redundancy.');
    } else {
      setText($('quote-route'), 'Automatic storage placement');
      setText($('quote-placement'), 'Up to 10 hosts can store up to four copies of each encrypted piece.');
    }
    $('quote-hourly').hidden = !hourly(s);
    $('quote-plan').hidden = s.storageChoice !== true;
    $('plan-permanent').checked = quote.untilDeleted === true;
    $('plan-monthly').checked = quote.untilDeleted !== true;
    const permanent = permanentTerm(s, quote.untilDeleted);
    setText($('quote-term'), (permanent
      ? 'Pay once. The contract lasts until you delete the file. Availability depends on the hosts keeping their copies.'
      : 'This payment covers 30 days of storage.') + ' Payment settles after storage verification.');
    setText($('quote-fee-label'), feeLabel(s, quote.untilDeleted));
    renderApproval();
  }

  function renderApproval() {
    if (!$('upload-dialog').open || planChanging) return;
    const s = state || {};
    for (const id of ['plan-monthly', 'plan-permanent']) $(id).disabled = !quote;
    if (!quote) {
      $('confirm-upload').disabled = true;
      return;
    }
    const balance = atoms(s.balance) !== null ? s.balance : quote.balance;
    setText($('quote-balance'), amount(balance));
    setText($('quote-balance-label'), s.syncPending ? 'Local balance · syncing' : 'Your confirmed balance');
    const have = atoms(balance);
    const price = atoms(quote.price);
    const enough = have !== null && price !== null && have >= price;
    $('confirm-upload').disabled = !(enough && spendReady(s) && transferReady());
    let why = null;
    if (!spendReady(s)) why = 'Waiting for ledger synchronization. No payment has been signed.';
    else if (!enough) why = 'Your balance is below this quote. Choose another plan or receive EKV before uploading.';
    formError($('upload-error'), why);
  }

  async function changePlan() {
    if (!quote || !state || state.storageChoice !== true || planChanging) return;
    const asked = quote;
    const permanent = $('plan-permanent').checked;
    planChanging = true;
    $('confirm-upload').disabled = true;
    for (const id of ['plan-monthly', 'plan-permanent']) $(id).disabled = true;
    setText($('quote-price'), '…');
    let answer = null;
    let failure = null;
    try {
      answer = await call('RequoteStorage', asked.token, permanent);
    } catch (e) {
      failure = e;
    }
    // Closing or replacing the quote already ended this change.
    if (quote !== asked) return;
    planChanging = false;
    if (!failure && (!answer || answer.untilDeleted !== permanent)) {
      failure = new Error('The requested plan is unavailable. Select your file again.');
    }
    if (failure) {
      quote = null;
      setText($('quote-price'), '—');
      renderApproval();
      formError($('upload-error'), failure);
      return;
    }
    quote = answer;
    fillQuote();
  }

  async function confirmUpload() {
    if (!quote || busy || !spendReady(state) || !transferReady() || $('confirm-upload').disabled) return;
    const taken = quote;
    quote = null;
    close('upload-dialog');
    toast('Upload started · ' + text(taken.name));
    try {
      const summary = await call('Upload', taken.token);
      await refresh();
      toast(text(summary && summary.name) + ' · ' + text(summary && summary.status));
    } catch (e) {
      await refresh();
      toast(message(e), true);
    }
  }

  function progressBlock(flow) {
    const upload = flow.direction === 'upload';
    const sent = Number.isSafeInteger(flow.bytes) && flow.bytes >= 0 ? flow.bytes : 0;
    const total = Number.isSafeInteger(flow.total) && flow.total > 0 ? flow.total : 1;
    const speed = Number.isSafeInteger(flow.rate) && flow.rate > 0 ? flow.rate : 0;
    const percent = Math.min(99, Math.floor((sent * 100) / total));
    const left = speed > 0 && sent < total ? Math.ceil((total - sent) / speed) : 0;
    const estimate = left > 60 ? Math.ceil(left / 60) + ' min' : left + ' s';
    let phase = upload ? 'Uploading' : 'Downloading';
    if (sent >= total) phase = upload ? 'Awaiting receipts' : 'Verifying';

    const block = document.createElement('div');
    block.className = 'progress-block';
    const line = (className, value) => {
      const p = document.createElement('p');
      p.className = className;
      p.textContent = value;
      block.append(p);
    };
    const hosts = upload && Number.isSafeInteger(flow.hosts) && flow.hosts > 0
      ? (flow.hosts === 1 ? '1 host' : flow.hosts + ' hosts') : '';
    const route = [MODES[flow.transport] || (typeof flow.transport === 'string' ? flow.transport : ''), hosts]
      .filter((part) => part !== '').join(' · ');
    if (route) line('progress-route', route);
    line('progress-phase', phase + ' · ' + percent + '%');
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = percent;
    block.append(bar);
    line('progress-speed', speed > 0
      ? (upload ? 'Sending ' : 'Receiving ') + bytes(speed) + '/s' + (left > 0 ? ' · ~' + estimate + ' left' : '')
      : 'Measuring speed…');
    if (upload && Number.isSafeInteger(flow.acknowledged)) {
      const saved = Math.min(Math.max(0, flow.acknowledged), total);
      const rate = Number.isSafeInteger(flow.receiptRate) && flow.receiptRate > 0
        ? ' · ' + bytes(flow.receiptRate) + '/s avg' : '';
      line('progress-saved', bytes(saved) + ' / ' + bytes(total) + ' saved on hosts' + rate);
    }
    const target = Number.isSafeInteger(flow.target) && flow.target > 0 ? ' (' + bytes(flow.target) + '/s)' : '';
    block.title = (upload ? 'Sending counts encrypted bytes sent. Saved counts only pieces acknowledged by hosts. ' : '') +
      'File traffic yields to rewards, messages and EKV transfers. Recent target' + target +
      '. Some time may be needed for verification.';
    return block;
  }

  function renderFiles(s) {
    const files = Array.isArray(s.files) ? s.files.filter((f) => f && typeof f === 'object') : [];
    const transfers = s.transfers && typeof s.transfers === 'object' ? s.transfers : {};
    // The plan names of the rows follow the network's storage choice too.
    const signature = JSON.stringify([s.running === true, s.starting === true, files, transfers, [...downloading],
      [...retrying], transferReady(), native, s.storageChoice === true]);
    if (signature === previousLists.files) return;
    previousLists.files = signature;
    setText($('file-count'), String(files.length));
    const list = $('file-list');
    if (s.starting === true || files.length === 0) {
      const empty = document.createElement('div');
      empty.className = 'empty';
      const title = document.createElement('p');
      const detail = document.createElement('p');
      detail.className = 'hint';
      title.textContent = s.starting === true ? 'Opening your catalog…' : 'A private place for your files.';
      detail.textContent = s.starting === true ? 'You can select a file while the node starts.'
        : 'Your first upload starts with an exact cost quote. Nothing is uploaded until you confirm.';
      empty.append(title, detail);
      list.replaceChildren(empty);
      return;
    }
    list.replaceChildren(...files.map((file) => fileRow(s, file, transfers)));
  }

  function fileRow(s, file, transfers) {
    const running = live(s);
    const id = typeof file.id === 'string' ? file.id : '';
    const status = fileStatus(file);
    const lower = status.toLowerCase();
    const deleting = status.startsWith('Deletion pending');
    const flow = !deleting && Object.hasOwn(transfers, id) && transfers[id] && typeof transfers[id] === 'object'
      ? transfers[id] : null;
    const staged = lower.includes('upload pending');

    const row = document.createElement('div');
    row.className = 'file-row';
    row.dataset.id = id;
    const nameCell = document.createElement('div');
    nameCell.className = 'file-name';
    const name = document.createElement('strong');
    name.textContent = typeof file.name === 'string' && file.name !== '' ? file.name : 'Unnamed file';
    name.title = typeof file.name === 'string' ? file.name : '';
    const meta = document.createElement('span');
    meta.className = 'hint file-meta';
    const parts = [when(file.created, true)];
    if (s.storageChoice === true) parts.push(file.untilDeleted === true ? 'Permanent' : 'Monthly');
    meta.textContent = parts.filter((part) => part !== '').join(' · ');
    nameCell.append(name, meta);
    const size = document.createElement('span');
    size.className = 'file-size';
    size.textContent = bytes(file.size);
    const price = document.createElement('span');
    price.className = 'file-price';
    price.textContent = amount(file.price) + ' EKV';

    const statusCell = document.createElement('div');
    statusCell.className = 'file-status';
    if (flow) {
      statusCell.append(progressBlock(flow));
    } else {
      const line = document.createElement('span');
      line.className = 'status-line';
      line.textContent = status;
      statusCell.append(line);
      if (staged && !lower.includes('paused')) {
        const note = document.createElement('span');
        note.className = 'hint retry-note';
        note.textContent = 'Automatic retry enabled';
        statusCell.append(note);
      }
    }
    if (!deleting && !flow && (lower.includes('awaiting payment submission') || staged)) {
      const resume = document.createElement('button');
      resume.type = 'button';
      resume.className = 'text-button resume-button';
      resume.textContent = staged ? 'Retry now' : 'Resume payment';
      resume.disabled = !native || !running || !transferReady() || retrying.has(id);
      resume.addEventListener('click', () => openRetry(file));
      statusCell.append(resume);
    }

    const actions = document.createElement('div');
    actions.className = 'file-actions';
    if (deleting) {
      const note = document.createElement('span');
      note.className = 'hint';
      note.textContent = 'Automatic retry';
      actions.append(note);
    } else {
      const down = document.createElement('button');
      down.type = 'button';
      down.className = 'icon-button download-button';
      down.setAttribute('aria-label', 'Download');
      down.append(icon('download'));
      down.disabled = !native || !running || !transferReady() || staged || downloading.has(id) || !!flow;
      down.addEventListener('click', () => download(file));
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'delete-button';
      remove.textContent = 'Delete';
      remove.disabled = !native || !running || downloading.has(id);
      remove.addEventListener('click', () => deleteFile(file));
      actions.append(down, remove);
    }
    row.append(nameCell, size, price, statusCell, actions);
    return row;
  }

  function icon(name) {
    const SVG = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG, 'use');
    use.setAttribute('href', '#icon-' + name);
    svg.append(use);
    return svg;
  }

  function redrawFiles() {
    if (state && state.screen === 'dashboard') renderFiles(state);
  }

  async function download(file) {
    if (busy || !transferReady() || downloading.has(file.id)) return;
    downloading.add(file.id);
    redrawFiles();
    try {
      const path = await call('Download', file.id);
      if (path) toast('File downloaded and verified.');
    } catch (e) {
      toast(message(e), true);
    } finally {
      downloading.delete(file.id);
      redrawFiles();
      await refresh();
    }
  }

  async function deleteFile(file) {
    if (busy) return;
    const name = typeof file.name === 'string' && file.name !== '' ? file.name : 'Unnamed file';
    const yes = await confirmRemoval('Delete this file?', name,
      'This removes your recovery information and asks the network to delete its stored copies. Offline hosts can acknowledge deletion when they reconnect. Your original file and any copies saved separately remain on disk.',
      'Delete file');
    if (!yes) return;
    try {
      toast(text(await call('DeleteFile', file.id)));
    } catch (e) {
      toast(message(e), true);
    }
    await refresh();
  }

  function openRetry(file) {
    if (busy || retrying.has(file.id)) return;
    retryFile = file;
    setText($('retry-name'), typeof file.name === 'string' && file.name !== '' ? file.name : 'Unnamed file');
    setText($('retry-price'), amount(file.price));
    setText($('retry-fee-label'), feeLabel(state || {}, file.untilDeleted));
    formError($('retry-error'), null);
    dialog('retry-dialog');
  }

  async function resume() {
    const file = retryFile;
    if (busy || !file || retrying.has(file.id)) return;
    retryFile = null;
    close('retry-dialog');
    retrying.add(file.id);
    redrawFiles();
    try {
      const answer = await call('RetryStorage', file.id);
      toast(answer ? answer : 'Payment submitted for confirmation.');
    } catch (e) {
      toast(message(e), true);
    } finally {
      retrying.delete(file.id);
      redrawFiles();
      await refresh();
    }
  }

  async function backupCatalog() {
    if (busy || backingUp) return;
    backingUp = true;
    try {
      const path = await call('BackupCatalog');
      if (path) toast('Encrypted recovery catalog saved. Keep the original files and your recovery backup.');
    } catch (e) {
      toast(message(e), true);
    } finally {
      backingUp = false;
    }
  }

  async function restoreCatalog() {
    if (busy) return;
    try {
      const answer = await withBusy('Restoring your catalog',
        'Select an encrypted catalog backup. Your wallet verifies it before importing file manifests.',
        () => call('ImportCatalog'));
      await refresh();
      chooseTab('files');
      toast(text(answer));
    } catch (e) {
      toast(message(e), true);
    }
  }

  // --- file-transfer mode ----------------------------------------------------------

  function transportKey(s) {
    if (!native || !s || s.screen !== 'dashboard' || s.running !== true || s.publicTestnet !== true) return '';
    if (typeof App.GetFileTransport !== 'function' || typeof App.SetFileTransport !== 'function') return '';
    return JSON.stringify([s.address, s.chainID, s.peerID]);
  }

  function renderTransport(s) {
    const key = transportKey(s);
    if (key !== transportSession) {
      transportSession = key;
      fileTransport = '';
      transportError = '';
      transportBusy = false;
      if (key !== '') {
        transportRequest(null);
        return;
      }
    }
    drawTransport();
  }

  function drawTransport() {
    const known = Object.hasOwn(MODES, fileTransport);
    for (const panel of document.querySelectorAll('.transport-panel')) {
      const inDialog = !!panel.closest('dialog');
      panel.hidden = transportSession === '' || fileTransport === 'unsupported';
      for (const button of panel.querySelectorAll('.mode-button')) {
        button.setAttribute('aria-pressed', String(button.dataset.mode === fileTransport));
        button.disabled = transportBusy || !known;
      }
      let status = known ? MODE_TEXTS[fileTransport] + (inDialog ? ' Messages and payments always use Tor.' : '') : '';
      if (transportBusy) status = known ? 'Changing mode…' : 'Checking file transfer mode…';
      setText(panel.querySelector('.transport-status'), status);
      setText(panel.querySelector('.transport-hint'), 'Auto and Relay only can forward encrypted file fragments for others.');
      formError(panel.querySelector('.transport-error'), transportError || null);
      panel.querySelector('.transport-check').hidden = known || transportBusy;
    }
    renderUploadZone();
    renderReviewButton();
    renderApproval();
    redrawFiles();
  }

  async function transportRequest(requested) {
    const key = transportSession;
    if (key === '' || transportBusy) return;
    if (requested !== null && (busy || !Object.hasOwn(MODES, requested) || requested === fileTransport)) return;
    transportBusy = true;
    transportError = '';
    drawTransport();
    try {
      if (requested !== null) {
        try {
          await call('SetFileTransport', requested);
        } catch (e) {
          if (transportSession === key) transportError = message(e);
        }
      }
      try {
        const mode = await call('GetFileTransport');
        if (!['tor', 'auto', 'relay', 'unsupported'].includes(mode)) throw new Error('Unknown file transfer mode.');
        if (transportSession !== key) return;
        fileTransport = mode;
        if (requested !== null && mode !== requested && !transportError) {
          transportError = 'Mode did not change. Check your node connection.';
        }
      } catch (e) {
        if (transportSession !== key) return;
        fileTransport = '';
        transportError = 'Could not verify the file transfer mode. ' + message(e);
      }
    } finally {
      if (transportSession === key) {
        transportBusy = false;
        drawTransport();
      }
    }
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

  // --- wallet ------------------------------------------------------------------

  const ADDRESS = /^ekv1[a-z2-7]+$/;
  const SUPPLY_CAP = 7500000000000000n;
  let approvingTransfer = false;
  let shownTransfers = null;

  function button(label, className = '') {
    const b = document.createElement('button');
    b.type = 'button';
    if (className) b.className = className;
    b.textContent = label;
    return b;
  }

  function chooseWalletTab(tab) {
    const send = tab === 'send';
    setText($('wallet-title'), send ? 'Send EKV' : 'Receive EKV');
    for (const b of document.querySelectorAll('[data-wallet-tab]')) {
      b.setAttribute('aria-pressed', String(b.dataset.walletTab === (send ? 'send' : 'receive')));
    }
    $('wallet-receive-panel').hidden = send;
    $('send-form').hidden = !send;
    if (send && $('wallet-dialog').open) $('send-recipient').focus();
  }

  function openWallet(tab) {
    if (!native || !state || !state.address) return;
    dialog('wallet-dialog');
    chooseWalletTab(tab);
  }

  function renderWallet(s) {
    const address = typeof s.address === 'string' ? s.address : '';
    if ($('wallet-address').value !== address) $('wallet-address').value = address;
    setText($('send-balance'), (s.syncPending ? 'Local · syncing  ' : 'Confirmed: ') + amount(s.balance) + ' EKV');
    $('approve-transfer').disabled = approvingTransfer || !spendReady(s);
    const transfers = Array.isArray(s.pendingTransfers)
      ? s.pendingTransfers.filter((t) => t && typeof t === 'object') : [];
    const signature = JSON.stringify(transfers);
    if (signature === shownTransfers) return;
    shownTransfers = signature;
    $('pending-transfers').hidden = transfers.length === 0;
    $('pending-list').replaceChildren(...transfers.map(transferRow));
  }

  function transferRow(t) {
    const row = document.createElement('li');
    const body = document.createElement('div');
    const line = document.createElement('span');
    line.textContent = text(t.amount) + ' EKV · ' + text(t.status);
    const to = document.createElement('span');
    to.className = 'pending-recipient';
    to.textContent = text(t.recipient);
    body.append(line, to);
    row.append(body);
    // Once it has a transaction ID the transfer is on the network.
    if (!t.txid) {
      const cancel = button('Cancel');
      cancel.addEventListener('click', async () => {
        cancel.disabled = true;
        try {
          await call('CancelQueuedTransfer', t.id);
          await refresh();
        } catch (e) {
          formError($('wallet-error'), e);
          cancel.disabled = false;
        }
      });
      row.append(cancel);
    }
    return row;
  }

  function transferRefusal(recipient, value) {
    if (!ADDRESS.test(recipient)) return 'Enter a valid EKV public address. Its checksum is verified by the backend.';
    const units = atoms(value);
    if (units === null || units <= 0n) return 'Enter a positive EKV amount with at most 8 decimal places.';
    if (units > SUPPLY_CAP) return 'An amount cannot exceed the 75,000,000 EKV supply cap.';
    const balance = atoms(state && state.balance);
    if (balance !== null && units > balance) return 'This amount exceeds your confirmed balance.';
    return '';
  }

  async function approveTransfer(e) {
    e.preventDefault();
    if (busy || approvingTransfer || $('approve-transfer').disabled) return;
    formError($('wallet-error'), null);
    formError($('wallet-result'), null);
    const recipient = $('send-recipient').value.trim();
    const value = $('send-amount').value.trim();
    $('send-recipient').value = recipient;
    $('send-amount').value = value;
    const refusal = transferRefusal(recipient, value);
    if (refusal) {
      formError($('wallet-error'), refusal);
      return;
    }
    approvingTransfer = true;
    $('approve-transfer').disabled = true;
    try {
      const answer = await call('Send', recipient, value);
      const result = answer && typeof answer === 'object' ? answer : {};
      $('send-amount').value = '';
      formError($('wallet-result'), (result.status ? String(result.status) : 'Submitted') +
        (result.txid ? ' · ' + result.txid : ''));
      await refresh();
    } catch (err) {
      formError($('wallet-error'), err);
    } finally {
      approvingTransfer = false;
      $('approve-transfer').disabled = !spendReady(state);
    }
  }

  // --- storage price voting ------------------------------------------------------

  let governance = null;
  let governanceLoading = false;
  let governanceFailed = false;
  let queuedVoteWindow = null;
  let voting = false;
  let shownGovernance = null;

  function priceText(value) {
    return amount(value) === '—' ? '—' : value + ' EKV';
  }

  function utcText(value) {
    const date = typeof value === 'string' && value ? new Date(value) : null;
    if (!date || Number.isNaN(date.getTime())) return '—';
    return date.toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
  }

  // Integer arithmetic: a float division would round some values the wrong way.
  function percent(bps) {
    if (!Number.isSafeInteger(bps) || bps < 0) return '—';
    return Math.floor(bps / 100) + '.' + String(bps % 100).padStart(2, '0') + '%';
  }

  function votingSpan(seconds) {
    if (!Number.isSafeInteger(seconds) || seconds < 0) return '—';
    const units = [[Math.floor(seconds / 31536000), 'y'], [Math.floor((seconds % 31536000) / 86400), 'd'],
      [Math.floor((seconds % 86400) / 3600), 'h'], [Math.floor((seconds % 3600) / 60), 'm']];
    const shown = [];
    for (const [count, unit] of units) if (count > 0 || shown.length > 0) shown.push(count + unit);
    shown.push((seconds % 60) + 's');
    return shown.join(' ');
  }

  function count(value) {
    return Number.isSafeInteger(value) ? String(value) : '—';
  }

  function governanceRows(g) {
    const open = g.status === 'Open';
    let wallet = 'Evaluated when voting opens';
    if (open) wallet = g.voted === true ? 'Voted' : g.eligible === true ? 'Eligible' : 'Ineligible';
    const rows = [
      ['Current price', priceText(g.currentPrice)],
      ['Voting', text(g.status)],
      [open ? 'Voting opens' : 'Next vote opens', utcText(g.windowOpensAt)],
      [open ? 'Voting closes' : 'Next vote closes', utcText(g.windowClosesAt)],
      ['Time remaining in confirmed slots', votingSpan(g.secondsRemaining)],
      ['Your wallet', wallet],
    ];
    if (open) {
      rows.push(['Confirmed votes', count(g.voters) + ' of ' + count(g.eligibleHosts) + ' eligible wallets'],
        ['Participation by voting power', percent(g.participationBps)],
        ['Proposed price (weighted median)', priceText(g.proposedPrice)],
        ['Allowed price range', priceText(g.minPrice) + ' to ' + priceText(g.maxPrice)]);
    }
    if (g.previousWindowStartSlot != null && g.previousWindowStartSlot !== 0) {
      rows.push(['Previous result', text(g.result)],
        ['Previous confirmed votes', count(g.previousVoters) + ' of ' + count(g.previousEligibleHosts) +
          ' eligible wallets'],
        ['Previous participation by voting power', percent(g.previousParticipationBps)],
        ['Previous weighted median', priceText(g.previousProposedPrice)],
        ['Price before previous decision', priceText(g.previousPrice)]);
    }
    return rows;
  }

  function voteAllowed() {
    const g = governance;
    return !!g && spendReady(state) && !voting && g.status === 'Open' && g.eligible === true && g.voted !== true &&
      queuedVoteWindow !== g.windowStartSlot;
  }

  function drawGovernance() {
    const rows = governance ? governanceRows(governance) : [];
    const signature = JSON.stringify(rows);
    if (signature !== shownGovernance) {
      shownGovernance = signature;
      $('governance-list').replaceChildren(...rows.map(([label, value]) => {
        const row = document.createElement('div');
        const dt = document.createElement('dt');
        const dd = document.createElement('dd');
        dt.textContent = label;
        dd.textContent = value;
        row.append(dt, dd);
        return row;
      }));
    }
    const allowed = voteAllowed();
    $('vote-button').disabled = !allowed;
    $('vote-price').disabled = !allowed;
  }

  function renderGovernanceTerm(s) {
    let term = 'Vote on the ' + (s.oneTimeStorage === true ? 'one-time storage price per 100 GB.'
      : 'storage price per 100 GB for 30 days.');
    if (s.storageChoice === true) {
      term = 'Vote on the 30-day price per 100 GB. Permanent storage costs ten times the monthly quote.';
    }
    setText($('governance-term'), term);
  }

  async function loadGovernance() {
    const d = $('governance-dialog');
    if (governanceLoading || !d.open) return;
    governanceLoading = true;
    try {
      const view = await call('GetPriceGovernance');
      if (!d.open) return;
      if (!view || typeof view !== 'object') throw new Error('The backend returned an invalid price view.');
      governance = view;
      if (governanceFailed) formError($('governance-result'), null);
      governanceFailed = false;
      drawGovernance();
    } catch (e) {
      if (!d.open) return;
      governance = null;
      governanceFailed = true;
      drawGovernance();
      formError($('governance-result'), e);
    } finally {
      governanceLoading = false;
    }
  }

  function openGovernance() {
    if (!live(state)) return;
    governance = null;
    governanceFailed = false;
    formError($('governance-result'), null);
    $('vote-price').value = '';
    drawGovernance();
    dialog('governance-dialog');
    loadGovernance();
  }

  async function vote(e) {
    e.preventDefault();
    if (!spendReady(state) || !governance || $('vote-button').disabled) return;
    const price = $('vote-price').value.trim();
    const units = atoms(price);
    if (units === null || units <= 0n) {
      formError($('governance-result'), 'Enter a positive EKV amount with up to eight decimal places.');
      return;
    }
    voting = true;
    $('vote-button').disabled = true;
    const slot = governance.windowStartSlot;
    queuedVoteWindow = slot;
    try {
      const txid = await call('VoteStoragePrice', price, slot);
      formError($('governance-result'), 'Vote submitted. Transaction ' + text(txid));
      governanceFailed = false;
    } catch (err) {
      queuedVoteWindow = null;
      formError($('governance-result'), err);
    } finally {
      voting = false;
      drawGovernance();
    }
    await loadGovernance();
  }

  // --- network settings ------------------------------------------------------------

  const VALIDATOR = {
    verifying: ['Verifying', 'This node checks blocks automatically. The network tracks its certified storage proofs for eligibility.'],
    eligible: ['Eligible', 'This wallet qualifies for selection. It does not sign blocks until the network confirms its place.'],
    active: ['Active validator', 'This wallet signs blocks automatically. Keep this node online and use only one signing copy.'],
    retired: ['Rotated out', 'This wallet has left the signing group. It can continue verifying blocks and hosting files.'],
    founder: ['Launch validator', 'This node is one of the original validators. The network needs the launch group until it confirms a handover.'],
    banned: ['Banned', 'This address is permanently barred from signing. Participating hosts can delete its encrypted uploads. Local originals are unaffected.'],
  };
  const MONITOR = {
    off: 'Optional · Off',
    connecting: 'Connecting via Tor…',
    waiting: 'Waiting for the node…',
    online: 'Connected via Tor',
    retry: 'Reconnecting automatically…',
  };
  let monitorRequest = 0;
  let monitorBusy = false;
  let monitorPolling = false;
  let exportingPeer = false;

  function validationReady(s) {
    return live(s) && s.starting !== true && s.syncPending !== true && Number.isSafeInteger(s.validatorCount) &&
      Number.isSafeInteger(s.validatorQuorum) && s.validatorCount > 0 && s.validatorQuorum > 0 &&
      s.validatorQuorum <= s.validatorCount;
  }

  // The status label, its description and the group line, shared by the
  // hosting summary and the dialog.
  function validation(s) {
    const ready = validationReady(s);
    const known = ready && Object.hasOwn(VALIDATOR, s.validatorStatus);
    const [label, description] = known ? VALIDATOR[s.validatorStatus]
      : ['Checking status', 'Waiting for the local ledger to synchronize.'];
    const group = ready ? (s.communityIndependent === true ? 'Community validators' : 'Original validators still required') +
      ' · ' + s.validatorQuorum + ' of ' + s.validatorCount + ' signatures' : 'Checking the current signing group…';
    return { ready, status: known ? s.validatorStatus : '', label, description, group };
  }

  function networkRole(s) {
    if (s.isValidator !== true) return 'Storage / client node';
    return hourly(s) ? 'Validator + storage node' : 'Test validator + storage node';
  }

  function renderNetwork(s) {
    setText($('net-role'), networkRole(s));
    setText($('net-chain'), text(s.chainID));
    for (const [id, value] of [['net-genesis', s.genesisID], ['net-peer', s.peerID]]) {
      const shown = typeof value === 'string' ? value : '';
      if ($(id).value !== shown) $(id).value = shown;
    }
    const rotating = s.rotating === true && s.screen === 'dashboard';
    $('net-validation').hidden = !rotating;
    $('validation-summary').hidden = !rotating;
    if (rotating) {
      const v = validation(s);
      for (const badge of [$('net-validator-label'), $('host-validator-label')]) {
        setText(badge, v.label);
        for (const name of Object.keys(VALIDATOR)) badge.classList.toggle(name, v.status === name);
      }
      setText($('host-validator-group'), v.group);
      setText($('net-validator-text'), v.group + '. ' + (s.communityIndependent === true
        ? 'The launch group has been replaced. One seat can rotate each hour.'
        : 'Four eligible wallets must sign the handover before the network can proceed without the launch group.') +
        ' ' + v.label + '. ' + v.description);
      setText($('net-rounds'), v.ready ? whole(s.validatorRounds) + ' / 60' : '—');
      setText($('net-span'), v.ready ? Math.floor(whole(s.validatorSpan) / 6) + ' / 60 min' : '—');
      setText($('net-recent'), v.ready ? (s.validatorRecent === true ? 'Yes' : 'No') : '—');
    }
    $('net-contact').hidden = !(rotating && native && typeof App.ExportPeerHints === 'function');
    $('export-contact').disabled = exportingPeer || !live(s);
    $('stop-node').disabled = !live(s);
    if (!monitorOffered(s)) $('net-monitor').hidden = true;
    else loadMonitor();
  }

  function monitorOffered(s) {
    return !!s && s.publicTestnet === true && !hourly(s) && live(s) && typeof App.MonitorStatus === 'function';
  }

  function drawMonitor(status, failed) {
    const label = failed ? 'Status unavailable' : MONITOR[status];
    $('net-monitor').hidden = !label;
    if (!label) return;
    const badge = $('monitor-status');
    setText(badge, label);
    badge.classList.toggle('off', !failed && status === 'off');
    badge.classList.toggle('online', !failed && status === 'online');
    $('monitor-help').hidden = failed || status !== 'off';
    $('monitor-connect').hidden = failed || status !== 'off';
    $('monitor-disconnect').hidden = failed || status === 'off';
  }

  async function loadMonitor() {
    const d = $('network-dialog');
    if (!d.open || !monitorOffered(state) || monitorBusy || monitorPolling) return;
    const request = ++monitorRequest;
    monitorPolling = true;
    try {
      const status = await call('MonitorStatus');
      if (request === monitorRequest && d.open) drawMonitor(status, false);
    } catch {
      if (request === monitorRequest && d.open) drawMonitor('', true);
    } finally {
      monitorPolling = false;
    }
  }

  async function changeMonitor(method) {
    if (monitorBusy || busy) return;
    monitorRequest++;
    monitorBusy = true;
    $('monitor-connect').disabled = true;
    $('monitor-disconnect').disabled = true;
    formError($('monitor-error'), null);
    try {
      await call(method);
    } catch (e) {
      if ($('network-dialog').open) formError($('monitor-error'), e);
    } finally {
      monitorBusy = false;
    }
    await loadMonitor();
    $('monitor-connect').disabled = false;
    $('monitor-disconnect').disabled = false;
  }

  function openNetwork() {
    if (!live(state)) return;
    for (const id of ['contact-result', 'contact-error', 'monitor-error']) formError($(id), null);
    dialog('network-dialog');
    renderNetwork(state);
  }

  async function exportContact() {
    if (exportingPeer || !live(state)) return;
    exportingPeer = true;
    $('export-contact').disabled = true;
    formError($('contact-result'), null);
    formError($('contact-error'), null);
    try {
      const path = await call('ExportPeerHints');
      if (path) formError($('contact-result'), 'Contact saved. Share the file only if you want others to find this node.');
    } catch (e) {
      formError($('contact-error'), e);
    } finally {
      exportingPeer = false;
      $('export-contact').disabled = !live(state);
    }
  }

  async function stopNode() {
    if (busy || !live(state)) return;
    close('network-dialog');
    try {
      await withBusy('Stopping your local node', 'Closing peer connections and syncing your encrypted storage.',
        () => call('ShutdownNode'));
      clearSecrets();
      await refresh();
      toast('Node stopped. Rewards are paused.');
    } catch (e) {
      toast(message(e), true);
    }
  }

  // --- messages and parcels ------------------------------------------------------

  const PARCEL_VIEWS = { inbox: 'Inbox', outbox: 'Outbox', compose: 'New Message / File' };
  const RECALL_DETAIL = 'This removes the message and attachment from Kestrowin when the recipient acknowledges ' +
    'your request. Copies already exported or backed up remain with their holder. Confirmed fees and gifts stay on ' +
    'the ledger.';
  const INBOX_DETAIL = 'This removes the selected messages and their attachments from your Inbox. Saved files and ' +
    'the sender’s copies are kept.';
  const OUTBOX_DETAIL = 'This removes your sent copy and its Recall button. The recipient keeps the message and ' +
    'attachment.';
  let parcelPath = '';
  let parcelQuote = null;
  let draftRevision = 0;
  let parcelPreviewID = '';
  let parcelListRequest = 0;
  const recalling = new Set();
  let parcelInbox = [];

  function parcelOpen() {
    return $('parcel-dialog').open;
  }

  function emptyLine(value) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = value;
    return p;
  }

  // Every change of the draft calls this, so an older quote can never be paid.
  function voidQuote() {
    draftRevision++;
    parcelQuote = null;
    $('parcel-review').hidden = true;
  }

  function renderParcelButtons() {
    const ready = spendReady(state);
    $('parcel-quote').disabled = !ready;
    $('parcel-pay').disabled = !ready || !parcelQuote;
    $('parcel-sync-note').hidden = ready;
  }

  function showAttachment() {
    setText($('parcel-file'), parcelPath ? parcelPath.split(/[\\/]/).pop() : 'No file selected');
  }

  function openParcels(view) {
    setText($('parcel-title'), PARCEL_VIEWS[view]);
    for (const name of Object.keys(PARCEL_VIEWS)) $('parcel-' + name).hidden = name !== view;
    formError($('parcel-error'), null);
    formError($('parcel-result'), null);
    closeMessage();
    renderParcelButtons();
    dialog('parcel-dialog');
    if (view !== 'compose') loadParcels();
  }

  function closeParcels() {
    voidQuote();
    closeMessage();
    parcelListRequest++;
    $('parcel-recipient').value = '';
    $('parcel-text').value = '';
    $('parcel-gift').value = '0';
    parcelPath = '';
    showAttachment();
  }

  async function chooseAttachment() {
    try {
      const path = await call('PickParcelAttachment');
      if (typeof path !== 'string' || path === '') return;
      parcelPath = path;
      voidQuote();
      showAttachment();
    } catch (e) {
      formError($('parcel-error'), e);
    }
  }

  function removeAttachment() {
    parcelPath = '';
    voidQuote();
    showAttachment();
  }

  async function prepareQuote() {
    if (!spendReady(state)) return;
    voidQuote();
    const revision = draftRevision;
    formError($('parcel-error'), null);
    try {
      const answer = await call('PrepareParcel', $('parcel-recipient').value.trim(), $('parcel-text').value, parcelPath,
        $('parcel-gift').value.trim());
      if (revision !== draftRevision || !parcelOpen()) return;
      if (!answer || typeof answer !== 'object' || !answer.token) throw new Error('The backend returned an invalid quote.');
      parcelQuote = answer;
      setText($('parcel-fee'), text(answer.fee) + ' EKV');
      setText($('parcel-gift-shown'), text(answer.gift) + ' EKV');
      setText($('parcel-total'), text(answer.total) + ' EKV');
      setText($('parcel-pay-line'), 'Pay for encrypted delivery to ' + text(answer.recipient) + ' · ' + bytes(answer.size));
      $('parcel-review').hidden = false;
      renderParcelButtons();
    } catch (e) {
      if (revision === draftRevision) formError($('parcel-error'), e);
    }
  }

  async function payParcel() {
    const paid = parcelQuote;
    if (!paid || !spendReady(state)) return;
    voidQuote();
    const revision = draftRevision;
    formError($('parcel-error'), null);
    try {
      const answer = await call('PayParcel', paid.token);
      if (revision === draftRevision) {
        $('parcel-text').value = '';
        $('parcel-gift').value = '0';
        parcelPath = '';
        showAttachment();
      }
      toast(text(answer && answer.status));
      await loadParcels();
    } catch (e) {
      formError($('parcel-error'), e);
    }
  }

  async function loadParcels() {
    if (!parcelOpen()) return;
    const request = ++parcelListRequest;
    const address = walletAddress();
    try {
      const [outbox, inbox] = await Promise.all([call('ParcelOutbox'), call('ParcelInbox')]);
      if (request !== parcelListRequest || walletAddress() !== address || !parcelOpen()) return;
      const records = (list) => (Array.isArray(list) ? list.filter((item) => item && typeof item === 'object') : []);
      parcelInbox = records(inbox);
      showUnread(parcelInbox);
      drawOutbox(records(outbox));
      drawInbox();
      if (parcelPreviewID && !parcelInbox.some((item) => item.id === parcelPreviewID)) closeMessage();
    } catch (e) {
      if (request === parcelListRequest && parcelOpen()) formError($('parcel-error'), e);
    }
  }

  function drawOutbox(items) {
    const list = $('outbox-list');
    if (items.length === 0) list.replaceChildren(emptyLine('No outgoing deliveries.'));
    else list.replaceChildren(...items.map(outboxRow));
  }

  function outboxRow(item) {
    const row = document.createElement('div');
    const line = document.createElement('div');
    line.className = 'parcel-line';
    const head = document.createElement('span');
    const status = typeof item.status === 'string' ? item.status : '';
    head.textContent = String(item.id == null ? '' : item.id).slice(0, 12) + '… · ' + text(status);
    line.append(head);
    if (item.recipient) {
      const to = document.createElement('span');
      to.className = 'pending-recipient';
      to.textContent = 'To ' + item.recipient;
      line.append(to);
    }
    row.append(line);
    const pending = item.recallPending === true;
    // A conflicting payment can never deliver, so retrying it only costs a round.
    if (!pending && status !== 'Delivered' && !status.includes('conflict')) {
      const retry = button('Retry / deliver');
      retry.addEventListener('click', async () => {
        if (busy) return;
        retry.disabled = true;
        try {
          toast(text(await call('RetryParcel', item.id)));
          await loadParcels();
        } catch (e) {
          formError($('parcel-error'), e);
          retry.disabled = false;
        }
      });
      row.append(retry);
    }
    const recall = button(pending ? 'Check recall' : 'Recall', pending ? '' : 'danger');
    recall.addEventListener('click', () => recallParcel(item));
    row.append(recall);
    if (status === 'Delivered') {
      const remove = button('Delete sent copy', 'danger');
      remove.addEventListener('click', () => deleteParcels(remove, 'Delete sent copy', String(item.id), [item.id],
        'DeleteOutboxParcel', OUTBOX_DETAIL));
      row.append(remove);
    }
    return row;
  }

  async function recallParcel(item) {
    if (busy || recalling.has(item.id)) return;
    if (item.recallPending !== true) {
      const target = item.recipient ? 'To ' + item.recipient + ' · ' + item.id : String(item.id);
      if (!(await confirmRemoval('Recall this delivery?', target, RECALL_DETAIL, 'Recall delivery'))) return;
      if (busy || recalling.has(item.id)) return;
    }
    recalling.add(item.id);
    try {
      formError($('parcel-result'), text(await call('RecallParcel', item.id)));
    } catch (e) {
      formError($('parcel-error'), e);
    } finally {
      recalling.delete(item.id);
    }
    await loadParcels();
  }

  function drawInbox() {
    const items = parcelInbox;
    const list = $('inbox-list');
    if (items.length === 0) {
      list.replaceChildren(emptyLine('No received deliveries.'));
      return;
    }
    const rows = [];
    if (items.length > 1) {
      const all = button('Delete all from Inbox', 'danger');
      all.addEventListener('click', () => deleteParcels(all, 'Delete all from Inbox', items.length + ' received messages',
        items.map((item) => item.id), 'DeleteInboxParcel', INBOX_DETAIL));
      rows.push(all);
    }
    for (const item of items) {
      const row = document.createElement('div');
      const from = document.createElement('span');
      from.className = 'parcel-line';
      from.textContent = text(item.sender);
      const read = button('Decrypt');
      read.addEventListener('click', () => readParcel(item.id));
      const remove = button('Delete from Inbox', 'danger');
      remove.addEventListener('click', () => deleteParcels(remove, 'Delete from Inbox', String(item.id), [item.id],
        'DeleteInboxParcel', INBOX_DETAIL));
      row.append(from, read, remove);
      rows.push(row);
    }
    list.replaceChildren(...rows);
  }

  function closeMessage() {
    parcelPreviewID = '';
    $('parcel-message').hidden = true;
    $('parcel-message-text').textContent = '';
    $('parcel-message-file').textContent = '';
    $('parcel-save').hidden = true;
  }

  async function readParcel(id) {
    closeMessage();
    parcelPreviewID = id;
    try {
      const preview = await call('ReadParcel', id);
      if (parcelPreviewID !== id || !parcelOpen()) return;
      markRead(id, parcelInbox);
      const shown = preview && typeof preview === 'object' ? preview : {};
      $('parcel-message-text').textContent = typeof shown.text === 'string' ? shown.text : '';
      const attached = typeof shown.name === 'string' && shown.name !== '';
      $('parcel-message-file').textContent = attached ? shown.name + ' · ' + bytes(shown.size) : 'No attachment';
      $('parcel-save').hidden = !attached;
      $('parcel-message').hidden = false;
    } catch (e) {
      if (parcelPreviewID !== id) return;
      closeMessage();
      if (parcelOpen()) formError($('parcel-error'), e);
    }
  }

  async function saveAttachment() {
    const id = parcelPreviewID;
    if (!id) return;
    try {
      if (await call('SaveParcelAttachment', id)) toast('Attachment saved. It has not been opened.');
    } catch (e) {
      formError($('parcel-error'), e);
    }
  }

  async function deleteParcels(control, label, target, ids, method, detail) {
    if (!(await confirmRemoval(label + '?', target, detail, 'Delete'))) return;
    control.disabled = true;
    try {
      for (const id of ids) {
        await call(method, id);
        if (method === 'DeleteInboxParcel' && id === parcelPreviewID) closeMessage();
      }
    } catch (e) {
      formError($('parcel-error'), e);
    } finally {
      control.disabled = false;
    }
    await loadParcels();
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
    $('open-network').addEventListener('click', openNetwork);
    $('view-validation').addEventListener('click', openNetwork);
    $('open-overview').addEventListener('click', () => dialog('overview-dialog'));
    $('upload-zone').addEventListener('click', () => chooseFile(''));
    $('upload-zone').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      chooseFile('');
    });
    $('review-quote').addEventListener('click', showSelectedQuote);
    for (const id of ['plan-monthly', 'plan-permanent']) $(id).addEventListener('change', changePlan);
    $('confirm-upload').addEventListener('click', confirmUpload);
    $('upload-dialog').addEventListener('close', () => {
      quote = null;
      planChanging = false;
    });
    $('retry-dialog').addEventListener('close', () => {
      retryFile = null;
    });
    $('retry-confirm').addEventListener('click', resume);
    $('backup-catalog').addEventListener('click', backupCatalog);
    $('backup-catalog-tab').addEventListener('click', backupCatalog);
    $('restore-catalog').addEventListener('click', restoreCatalog);
    for (const panel of document.querySelectorAll('.transport-panel')) {
      panel.addEventListener('click', (e) => {
        const mode = e.target.closest('.mode-button');
        if (mode) transportRequest(mode.dataset.mode);
        else if (e.target.closest('.transport-check')) transportRequest(null);
      });
    }
    $('claim-welcome').addEventListener('click', claimWelcome);
    $('edit-space').addEventListener('click', openSpace);
    $('space-form').addEventListener('submit', saveSpace);
    $('usage-periods').addEventListener('click', chooseUsagePeriod);
    $('network-label').addEventListener('click', () => dialog('about-dialog'));
    $('balance-chip').addEventListener('click', () => openWallet('receive'));
    $('receiving-address').addEventListener('click', () => openWallet('receive'));
    $('wallet-receive').addEventListener('click', () => openWallet('receive'));
    $('wallet-send').addEventListener('click', () => openWallet('send'));
    for (const tab of document.querySelectorAll('[data-wallet-tab]')) {
      tab.addEventListener('click', () => chooseWalletTab(tab.dataset.walletTab));
    }
    $('copy-wallet-address').addEventListener('click', () => copyText($('wallet-address').value, $('wallet-address')));
    $('send-form').addEventListener('submit', approveTransfer);
    $('open-governance').addEventListener('click', openGovernance);
    $('vote-form').addEventListener('submit', vote);
    $('governance-dialog').addEventListener('close', () => {
      governance = null;
    });
    $('export-contact').addEventListener('click', exportContact);
    $('monitor-connect').addEventListener('click', () => changeMonitor('ImportMonitor'));
    $('monitor-disconnect').addEventListener('click', () => changeMonitor('RemoveMonitor'));
    $('network-dialog').addEventListener('close', () => {
      monitorRequest++;
      $('net-monitor').hidden = true;
    });
    $('copy-genesis').addEventListener('click', () => copyText($('net-genesis').value, $('net-genesis')));
    $('copy-peer').addEventListener('click', () => copyText($('net-peer').value, $('net-peer')));
    $('stop-node').addEventListener('click', stopNode);
    for (const entry of document.querySelectorAll('[data-parcel-view]')) {
      entry.addEventListener('click', () => openParcels(entry.dataset.parcelView));
    }
    for (const id of ['parcel-recipient', 'parcel-text', 'parcel-gift']) $(id).addEventListener('input', voidQuote);
    $('parcel-choose').addEventListener('click', chooseAttachment);
    $('parcel-remove').addEventListener('click', removeAttachment);
    $('parcel-quote').addEventListener('click', prepareQuote);
    $('parcel-pay').addEventListener('click', payParcel);
    $('parcel-save').addEventListener('click', saveAttachment);
    $('parcel-dialog').addEventListener('close', closeParcels);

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

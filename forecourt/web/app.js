// Forecourt page: pumps, transactions and line statistics of one service.
// The token arrives in the URL fragment once, lives in sessionStorage, and
// travels only in the Authorization header: the live events are read with
// fetch() rather than EventSource because EventSource cannot send headers.
'use strict';

(() => {
  const TOKEN_KEY = 'vm30-forecourt-token';
  const STATS_INTERVAL_MS = 5000;
  const STREAM_SILENCE_MS = 60000;  // no byte for this long: the stream is dead
  const RECONNECT_MIN_MS = 1000;
  const RECONNECT_MAX_MS = 15000;
  const TX_LIMIT = 100;

  const pumps = new Map();         // "channel/dispenser" -> {pump, tile}
  const transactions = new Map();  // id -> transaction shown in the list
  let token = null;
  let lastTransactionId = 0;
  let reconnectDelay = RECONNECT_MIN_MS;
  let latched = false;  // the emergency stop holds

  const $ = (selector, root = document) => root.querySelector(selector);

  // --- token --------------------------------------------------------------

  function takeToken() {
    const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
    if (match) {
      sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1]));
      // The token must not stay visible in the address bar or the history.
      history.replaceState(null, '', window.location.pathname + window.location.search);
    }
    return sessionStorage.getItem(TOKEN_KEY);
  }

  // --- errors and the API ---------------------------------------------------

  // The line remembers who set it, so that a background refresh that works
  // again takes back only its own failure, never a user's.
  function showError(message, source = 'action') {
    const line = $('#error');
    line.textContent = message;
    line.dataset.source = source;
    line.hidden = false;
  }

  function clearError(source) {
    const line = $('#error');
    if (source && line.dataset.source !== source) return;
    line.textContent = '';
    line.hidden = true;
  }

  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // Turns a failed response into one line: what the service said and the status.
  async function responseError(response, what) {
    let message = `${response.status} ${response.statusText}`.trim();
    try {
      const body = await response.json();
      if (body && body.error && body.error.message) {
        message = body.error.message;
        if (body.error.field) message += ` (field "${body.error.field}")`;
      }
    } catch (ignored) {
      // Not a JSON error body: the status line is all there is to say.
    }
    return new ApiError(`${what} failed: ${message}`, response.status);
  }

  async function api(method, path, body, what) {
    const init = {method, headers: {Authorization: `Bearer ${token}`}, cache: 'no-store'};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (error) {
      throw new ApiError(`${what} failed: the service cannot be reached (${error.message})`, 0);
    }
    if (!response.ok) throw await responseError(response, what);
    return response.json();
  }

  // Runs a user's action; its failure is the one line shown.
  async function act(what, action) {
    clearError();
    try {
      await action();
    } catch (error) {
      showError(error.message);
    }
  }

  // --- formatting -------------------------------------------------------------

  const fixed2 = (value) => (typeof value === 'number' ? value.toFixed(2) : '–');
  const pumpKey = (channel, dispenser) => `${channel}/${dispenser}`;
  const pumpName = (pump) => `Channel ${pump.channel}, pump ${pump.dispenser}`;

  function presetText(preset) {
    if (!preset) return 'no preset';
    return preset.kind === 'volume' ? `preset ${fixed2(preset.value)} L`
                                    : `preset ${fixed2(preset.value)} money`;
  }

  // Prices set while the pump was busy: sent once it is idle again.
  function pendingText(pending) {
    if (!pending) return '';
    const parts = pending.prices.map((p) => `nozzle ${p.nozzle} level ${p.level}: ${fixed2(p.price)}`);
    if (pending.price_level !== null) parts.push(`price level ${pending.price_level}`);
    return `Pending until the delivery ends: ${parts.join(', ')}`;
  }

  function timeText(iso) {
    if (!iso) return '–';
    const date = new Date(iso);
    return Number.isNaN(date.getTime()) ? iso : date.toLocaleString();
  }

  function shownPrice(pump) {
    if (typeof pump.unit_price === 'number') return pump.unit_price;
    const nozzle = pump.nozzles && pump.nozzles[0];
    return nozzle && nozzle.prices ? nozzle.prices[pump.price_level || 0] : null;
  }

  // --- pumps ------------------------------------------------------------------

  // What the service accepts: a new delivery from idle, calling or finished,
  // the resumption of a suspended one (without a new preset), and a stop
  // while a delivery is under way.
  const AUTHORIZABLE = new Set(['idle', 'calling', 'finished', 'suspended']);
  const STOPPABLE = new Set(['authorised', 'fuelling', 'suspended']);

  function createTile(pump) {
    const tile = $('#pump-template').content.firstElementChild.cloneNode(true);
    const id = `pump-${pump.channel}-${pump.dispenser}`;
    tile.id = id;
    tile.dataset.channel = pump.channel;
    tile.dataset.dispenser = pump.dispenser;
    $('.pump-name', tile).id = `${id}-name`;
    $('.pump-name', tile).textContent = pumpName(pump);
    tile.setAttribute('aria-labelledby', `${id}-name`);
    $('.progress', tile).setAttribute('aria-label', `${pumpName(pump)}: delivery toward preset`);
    $('.authorize', tile).addEventListener('submit', (event) => {
      event.preventDefault();
      authorize(pump.channel, pump.dispenser, tile);
    });
    $('.stop-button', tile).addEventListener('click', () => stop(pump.channel, pump.dispenser));
    const kind = $('.preset-kind', tile);
    kind.addEventListener('change', () => {
      $('.preset-value', tile).disabled = kind.value === '';
    });
    return tile;
  }

  function renderFigures(pump, tile) {
    $('.volume', tile).textContent = fixed2(pump.volume);
    $('.amount', tile).textContent = fixed2(pump.amount);
    const progress = $('.progress', tile);
    const preset = pump.preset;
    if (preset && preset.value > 0) {
      const done = preset.kind === 'volume' ? pump.volume : pump.amount;
      progress.value = Math.min(1, Math.max(0, (done || 0) / preset.value));
    } else {
      progress.value = 0;
    }
    $('.preset-text', tile).textContent = presetText(preset);
  }

  function renderPump(pump, tile) {
    const state = pump.online === false ? 'offline' : pump.state;
    tile.dataset.state = state;
    const stateText = $('.state-text', tile);
    if (stateText.textContent !== state) stateText.textContent = state;
    $('.price', tile).textContent = fixed2(shownPrice(pump));
    renderFigures(pump, tile);
    const authorizeButton = $('.authorize-button', tile);
    authorizeButton.disabled = latched || !AUTHORIZABLE.has(state);
    authorizeButton.textContent = state === 'suspended' ? 'Resume' : 'Authorize';
    $('.stop-button', tile).disabled = !STOPPABLE.has(state);
    const pending = $('.pending', tile);
    pending.textContent = pendingText(pump.pending);
    pending.hidden = !pump.pending;
    const lastError = $('.last-error', tile);
    lastError.textContent = pump.last_error ? `Last error: ${pump.last_error}` : '';
    lastError.hidden = !pump.last_error;
  }

  function placeTile(tile) {
    const container = $('#pumps');
    const order = (t) => Number(t.dataset.channel) * 1000 + Number(t.dataset.dispenser);
    const next = [...container.children].find((other) => order(other) > order(tile));
    container.insertBefore(tile, next || null);
  }

  function upsertPump(pump) {
    const key = pumpKey(pump.channel, pump.dispenser);
    let entry = pumps.get(key);
    if (!entry) {
      entry = {pump, tile: createTile(pump)};
      pumps.set(key, entry);
      placeTile(entry.tile);
    }
    entry.pump = pump;
    renderPump(pump, entry.tile);
  }

  function applyProgress(progress) {
    const entry = pumps.get(pumpKey(progress.channel, progress.dispenser));
    if (!entry) return;
    entry.pump.volume = progress.volume;
    entry.pump.amount = progress.amount;
    renderFigures(entry.pump, entry.tile);
  }

  async function loadPumps() {
    const body = await api('GET', '/api/v1/pumps', undefined, 'Reading the pumps');
    body.pumps.forEach(upsertPump);
  }

  function readPreset(tile) {
    const kind = $('.preset-kind', tile).value;
    if (!kind) return {};
    const text = $('.preset-value', tile).value.trim();
    const value = Number(text);
    if (text === '' || !Number.isFinite(value) || value <= 0) {
      const unit = kind === 'volume' ? 'litres' : 'money';
      throw new ApiError(`Preset in ${unit} must be a number above 0, not "${text}"`, 400);
    }
    return {[kind]: value};
  }

  function authorize(channel, dispenser, tile) {
    const what = `Authorizing channel ${channel}, pump ${dispenser}`;
    return act(what, async () => {
      const suspended = pumps.get(pumpKey(channel, dispenser)).pump.state === 'suspended';
      const body = suspended ? {} : readPreset(tile);
      const path = `/api/v1/pumps/${channel}/${dispenser}/authorize`;
      upsertPump(await api('POST', path, body, what));
    });
  }

  function stop(channel, dispenser) {
    const what = `Stopping channel ${channel}, pump ${dispenser}`;
    return act(what, async () => {
      const path = `/api/v1/pumps/${channel}/${dispenser}/stop`;
      upsertPump(await api('POST', path, {}, what));
    });
  }

  function showLatch(value) {
    latched = value;
    $('#latch').hidden = !latched;
    for (const {pump, tile} of pumps.values()) renderPump(pump, tile);
  }

  async function loadLatch() {
    const body = await api('GET', '/api/v1/emergency-stop', undefined, 'Reading the emergency stop');
    showLatch(body.latched);
  }

  function releaseEmergencyStop() {
    if (!window.confirm('Release the emergency stop? Pumps can then be authorised again.')) return;
    return act('Releasing the emergency stop', async () => {
      const body = await api('POST', '/api/v1/emergency-stop/release', {},
                             'Releasing the emergency stop');
      showLatch(body.latched);
    });
  }

  function emergencyStop() {
    return act('Emergency stop', async () => {
      const result = await api('POST', '/api/v1/emergency-stop', {}, 'Emergency stop');
      showLatch(true);
      const failed = result.failed || [];
      if (failed.length > 0) {
        const list = failed.map((f) => `${f.channel}/${f.dispenser}: ${f.message}`).join('; ');
        throw new ApiError(`Emergency stop failed on ${failed.length} pump(s): ${list}`, 502);
      }
    });
  }

  // --- transactions -----------------------------------------------------------

  const txFilter = () => $('#tx-filter').value;

  function txCells(tx) {
    return [String(tx.id), `${tx.channel}/${tx.dispenser}`, timeText(tx.ended_at),
            tx.preset ? presetText(tx.preset).replace('preset ', '') : '–',
            fixed2(tx.volume), fixed2(tx.unit_price), fixed2(tx.amount),
            tx.recovered ? `${tx.state} (recovered)` : tx.state];
  }

  function txRow(tx) {
    const row = document.createElement('tr');
    row.id = `tx-${tx.id}`;
    row.dataset.state = tx.state;
    txCells(tx).forEach((text, index) => {
      const cell = document.createElement('td');
      cell.textContent = text;
      if (index >= 4 && index <= 6) cell.className = 'num';
      row.appendChild(cell);
    });
    const actionCell = document.createElement('td');
    if (tx.state === 'open') {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'clear-button';
      button.textContent = 'Clear';
      button.setAttribute('aria-label', `Clear transaction ${tx.id}`);
      button.addEventListener('click', () => clearTransaction(tx.id));
      actionCell.appendChild(button);
    }
    row.appendChild(actionCell);
    return row;
  }

  function renderTransactions() {
    const body = $('#transactions tbody');
    const shown = [...transactions.values()].sort((a, b) => b.id - a.id).slice(0, TX_LIMIT);
    body.replaceChildren(...shown.map(txRow));
    $('#tx-empty').hidden = shown.length > 0;
  }

  function noteTransaction(tx) {
    lastTransactionId = Math.max(lastTransactionId, tx.id);
    const filter = txFilter();
    if (filter && tx.state !== filter) {
      transactions.delete(tx.id);
    } else {
      transactions.set(tx.id, tx);
    }
    renderTransactions();
  }

  async function loadTransactions() {
    const filter = txFilter();
    const query = filter ? `state=${filter}&limit=${TX_LIMIT}` : `limit=${TX_LIMIT}`;
    const body = await api('GET', `/api/v1/transactions?${query}`, undefined,
                           'Reading the transactions');
    transactions.clear();
    body.transactions.forEach((tx) => {
      lastTransactionId = Math.max(lastTransactionId, tx.id);
      transactions.set(tx.id, tx);
    });
    renderTransactions();
  }

  // The events resume after the newest transaction of any state, which a
  // filtered list may not hold.
  async function learnNewestTransaction() {
    const body = await api('GET', '/api/v1/transactions?limit=1', undefined,
                           'Reading the transactions');
    body.transactions.forEach((tx) => {
      lastTransactionId = Math.max(lastTransactionId, tx.id);
    });
  }

  function clearTransaction(id) {
    const what = `Clearing transaction ${id}`;
    return act(what, async () => {
      noteTransaction(await api('POST', `/api/v1/transactions/${id}/clear`, {}, what));
    });
  }

  // --- line statistics ----------------------------------------------------------

  const heading = (key) => key.replace(/_/g, ' ');
  const statText = (value) => {
    if (value === null || value === undefined) return '–';
    if (typeof value === 'number') return Number.isInteger(value) ? String(value) : value.toFixed(2);
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  };

  // Columns follow whatever the dispatcher reports, channel and device first.
  function renderLineStats(channels) {
    const keys = ['channel', 'device'];
    channels.forEach((c) => Object.keys(c).forEach((k) => keys.includes(k) || keys.push(k)));
    const numeric = (key) => key !== 'channel' && channels.some((c) => typeof c[key] === 'number');
    const head = $('#line-stats thead tr');
    head.replaceChildren(...keys.map((key) => {
      const cell = document.createElement('th');
      cell.scope = 'col';
      cell.textContent = heading(key);
      if (numeric(key)) cell.className = 'num';
      return cell;
    }));
    $('#line-stats tbody').replaceChildren(...channels.map((channel) => {
      const row = document.createElement('tr');
      keys.forEach((key) => {
        const cell = document.createElement('td');
        cell.textContent = statText(channel[key]);
        if (numeric(key)) cell.className = 'num';
        row.appendChild(cell);
      });
      return row;
    }));
  }

  async function refreshLineStats() {
    try {
      const body = await api('GET', '/api/v1/line-stats', undefined, 'Reading line statistics');
      renderLineStats(body.channels);
      clearError('stats');
    } catch (error) {
      showError(error.message, 'stats');
    }
    window.setTimeout(refreshLineStats, STATS_INTERVAL_MS);
  }

  // --- live events ----------------------------------------------------------------

  function setLink(kind, text) {
    const link = $('#link');
    link.dataset.link = kind;
    link.textContent = text;
  }

  function handleEvent(type, data) {
    let payload;
    try {
      payload = JSON.parse(data);
    } catch (error) {
      showError(`Live update "${type}" could not be read: ${error.message}`);
      return;
    }
    if (type === 'pump') upsertPump(payload);
    else if (type === 'progress') applyProgress(payload);
    else if (type === 'transaction') noteTransaction(payload);
    else if (type === 'emergency') showLatch(payload.latched);
  }

  // Server-Sent Events framing: "field: value" lines, a blank line ends an event.
  function makeEventParser() {
    let type = 'message';
    let data = [];
    return (line) => {
      if (line === '') {
        if (data.length > 0) handleEvent(type, data.join('\n'));
        type = 'message';
        data = [];
        return;
      }
      if (line.startsWith(':')) return;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') type = value;
      else if (field === 'data') data.push(value);
      else if (field === 'retry' && /^\d+$/.test(value)) reconnectDelay = Number(value);
    };
  }

  async function readStream(body, controller) {
    const reader = body.getReader();
    const decoder = new TextDecoder('utf-8');
    const onLine = makeEventParser();
    let buffer = '';
    let watchdog = window.setTimeout(() => controller.abort(), STREAM_SILENCE_MS);
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        window.clearTimeout(watchdog);
        watchdog = window.setTimeout(() => controller.abort(), STREAM_SILENCE_MS);
        buffer += decoder.decode(value, {stream: true});
        const lines = buffer.split(/\r\n|\n|\r(?=.)/s);
        buffer = lines.pop();
        lines.forEach(onLine);
      }
    } finally {
      window.clearTimeout(watchdog);
    }
  }

  async function openStream(controller) {
    const headers = {Authorization: `Bearer ${token}`, Accept: 'text/event-stream'};
    // Transactions recorded since the list was read are replayed after this
    // id; sent on the first connection too, to close the gap since then.
    headers['Last-Event-ID'] = String(lastTransactionId);
    let response;
    try {
      response = await fetch('/api/v1/events', {headers, cache: 'no-store',
                                                 signal: controller.signal});
    } catch (error) {
      throw new ApiError(`the service cannot be reached (${error.message})`, 0);
    }
    if (!response.ok) throw await responseError(response, 'Live updates');
    return response;
  }

  async function followEvents() {
    for (;;) {
      const controller = new AbortController();
      try {
        const response = await openStream(controller);
        setLink('live', 'Live');
        reconnectDelay = RECONNECT_MIN_MS;
        // Pump events are not replayed: read the pumps once the stream is open.
        await loadPumps();
        await loadLatch();
        await readStream(response.body, controller);
        throw new ApiError('the service ended the stream', 0);
      } catch (error) {
        controller.abort();
        if (error.status === 401) {
          setLink('down', 'Not connected');
          showError(error.message);
          return;
        }
        const seconds = Math.round(reconnectDelay / 1000);
        setLink('reconnecting', `Live updates lost: ${error.message}; retrying in ${seconds} s`);
        await new Promise((resolve) => window.setTimeout(resolve, reconnectDelay));
        reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
      }
    }
  }

  // --- start ------------------------------------------------------------------------

  async function start() {
    token = takeToken();
    // A new address with another token in an open tab changes only the
    // fragment, which does not load the page again: start over with it.
    window.addEventListener('hashchange', () => {
      if (/(?:^#|&)token=/.test(window.location.hash)) {
        takeToken();
        window.location.reload();
      }
    });
    $('#emergency-stop').addEventListener('click', emergencyStop);
    $('#emergency-release').addEventListener('click', releaseEmergencyStop);
    $('#tx-filter').addEventListener('change', () => act('Reading the transactions',
                                                         loadTransactions));
    if (!token) {
      setLink('down', 'Not connected');
      showError('No access token: open the address the service printed at start ' +
                '(it ends in #token=…).');
      return;
    }
    try {
      await learnNewestTransaction();
      await loadTransactions();
    } catch (error) {
      showError(error.message);
    }
    refreshLineStats();
    followEvents();
  }

  start();
})();

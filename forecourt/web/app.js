// Forecourt page for a cashier: pumps, sales with the till's lock and
// payment, grade prices, the shift report and line statistics.
// The token arrives in the URL fragment once, lives in sessionStorage, and
// travels only in the Authorization header: the live events are read with
// fetch() rather than EventSource because EventSource cannot send headers.
'use strict';

(() => {
  const TOKEN_KEY = 'vm30-forecourt-token';
  const TILL_KEY = 'vm30-forecourt-till';
  const STATS_INTERVAL_MS = 5000;
  const STREAM_SILENCE_MS = 60000;  // no byte for this long: the stream is dead
  const RECONNECT_MIN_MS = 1000;
  const RECONNECT_MAX_MS = 15000;
  const TX_LIMIT = 100;

  const pumps = new Map();         // "channel/dispenser" -> {pump, tile}
  const transactions = new Map();  // id -> sale shown in the list
  const names = new Map();         // "channel/dispenser" -> the forecourt's name of the pump
  let currency = null;             // the station's ISO 4217 code, if configured
  let grades = [];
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
  // The pump as the forecourt numbers it.
  const pumpLabel = (channel, dispenser) =>
    names.get(pumpKey(channel, dispenser)) || pumpKey(channel, dispenser);
  const pumpName = (pump) => `Pump ${pumpLabel(pump.channel, pump.dispenser)}`;
  const till = () => $('#till').value.trim() || 'page';

  function presetText(preset) {
    if (!preset) return 'no preset';
    return preset.kind === 'volume' ? `preset ${fixed2(preset.value)} L`
                                    : `preset ${fixed2(preset.value)} ${currency || 'money'}`;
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
    $('.stop-button', tile).setAttribute('aria-label', `Stop ${pumpName(pump).toLowerCase()}`);
    $('.preset-kind', tile).setAttribute('aria-label', `Preset of ${pumpName(pump).toLowerCase()}`);
    $('.preset-value', tile).setAttribute('aria-label',
                                          `Preset value of ${pumpName(pump).toLowerCase()}`);
    $('.authorize', tile).addEventListener('submit', (event) => {
      event.preventDefault();
      authorize(pump.channel, pump.dispenser, tile);
    });
    $('.stop-button', tile).addEventListener('click', () => stop(pump.channel, pump.dispenser));
    const kind = $('.preset-kind', tile);
    kind.addEventListener('change', () => {
      $('.preset-value', tile).disabled = kind.value === '';
      // Money taken first: only a money preset can be prepaid.
      $('.prepaid', tile).disabled = kind.value !== 'amount';
      if (kind.value !== 'amount') $('.prepaid', tile).checked = false;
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

  // Each grade the pump sells, at the price level in force.
  function renderGradePrices(pump, tile) {
    const list = $('.grade-prices', tile);
    const text = (pump.nozzles || []).map((n) =>
      `${n.grade}: ${fixed2(n.prices ? n.prices[pump.price_level || 0] : null)}`).join('|');
    if (list.dataset.shown === text) return;
    list.dataset.shown = text;
    list.replaceChildren(...(pump.nozzles || []).map((n) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'grade-name';
      name.textContent = n.grade;
      const price = document.createElement('span');
      price.className = 'grade-price';
      price.textContent = fixed2(n.prices ? n.prices[pump.price_level || 0] : null);
      item.append(name, ' ', price);
      return item;
    }));
  }

  // A calling pump must catch the eye: its state says what it wants.
  const stateLabel = (state) => (state === 'calling' ? 'calling: nozzle up' : state);

  function renderPump(pump, tile) {
    const state = pump.online === false ? 'offline' : pump.state;
    tile.dataset.state = state;
    const stateText = $('.state-text', tile);
    if (stateText.textContent !== stateLabel(state)) stateText.textContent = stateLabel(state);
    renderGradePrices(pump, tile);
    $('.price', tile).textContent = fixed2(shownPrice(pump));
    renderFigures(pump, tile);
    const authorizeButton = $('.authorize-button', tile);
    authorizeButton.disabled = latched || !AUTHORIZABLE.has(state);
    authorizeButton.textContent = state === 'suspended' ? 'Resume' : 'Authorize';
    authorizeButton.setAttribute('aria-label',
                                 `${authorizeButton.textContent} ${pumpName(pump).toLowerCase()}`);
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

  function readPreset(tile) {
    const kind = $('.preset-kind', tile).value;
    if (!kind) return {};
    const text = $('.preset-value', tile).value.trim();
    const value = Number(text);
    if (text === '' || !Number.isFinite(value) || value <= 0) {
      const unit = kind === 'volume' ? 'litres' : 'money';
      throw new ApiError(`Preset in ${unit} must be a number above 0, not "${text}"`, 400);
    }
    const body = {[kind]: value};
    if (kind === 'amount' && $('.prepaid', tile).checked) body.prepaid = true;
    return body;
  }

  function authorize(channel, dispenser, tile) {
    const what = `Authorizing pump ${pumpLabel(channel, dispenser)}`;
    return act(what, async () => {
      const suspended = pumps.get(pumpKey(channel, dispenser)).pump.state === 'suspended';
      const body = suspended ? {} : readPreset(tile);
      const path = `/api/v1/pumps/${channel}/${dispenser}/authorize`;
      upsertPump(await api('POST', path, body, what));
    });
  }

  function stop(channel, dispenser) {
    const what = `Stopping pump ${pumpLabel(channel, dispenser)}`;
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

  // --- sales -------------------------------------------------------------------

  const txFilter = () => $('#tx-filter').value;
  const HEADS = ['No.', 'Pump', 'Ended', 'Preset', 'Volume, L', 'Price', 'Amount', 'State', 'Grade',
                 'Refund', 'Till'];

  function saleStateText(sale) {
    const state = sale.state === 'payable' && sale.prepaid ? 'payable (prepaid)' : sale.state;
    return sale.recovered ? `${state} (recovered)` : state;
  }

  function txCells(sale) {
    const holder = sale.lock ? `locked by ${sale.lock.pos}` : (sale.paid_by || '');
    return [String(sale.id), pumpLabel(sale.channel, sale.dispenser), timeText(sale.ended_at),
            sale.preset ? presetText(sale.preset).replace('preset ', '') : '–',
            fixed2(sale.volume), fixed2(sale.unit_price), fixed2(sale.amount), saleStateText(sale),
            sale.grade_name || '–', sale.prepaid ? fixed2(sale.refund_due) : '–', holder];
  }

  function saleButton(name, label, sale, action, enabled = true) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `${name}-button`;
    button.textContent = label;
    button.setAttribute('aria-label', `${label} sale ${sale.id}`);
    button.disabled = !enabled;
    button.addEventListener('click', () => action(sale.id));
    return button;
  }

  function txRow(sale) {
    const row = document.createElement('tr');
    row.id = `tx-${sale.id}`;
    row.dataset.state = sale.state;
    txCells(sale).forEach((text, index) => {
      const cell = document.createElement('td');
      cell.textContent = text;
      cell.dataset.label = HEADS[index];
      if ((index >= 4 && index <= 6) || index === 9) cell.className = 'num';
      if (index === 7) cell.className = 'sale-state';
      row.appendChild(cell);
    });
    const actionCell = document.createElement('td');
    actionCell.className = 'actions';
    if (sale.state === 'payable') {
      const mine = sale.lock && sale.lock.pos === till();
      const other = sale.lock && !mine;
      actionCell.append(mine ? saleButton('unlock', 'Unlock', sale, unlockSale)
                             : saleButton('lock', 'Lock', sale, lockSale, !other),
                        saleButton('pay', 'Pay', sale, paySale, !other));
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

  // Only ended sales are listed; the filter decides which of them.
  function noteSale(sale) {
    const filter = txFilter();
    const ended = sale.state === 'payable' || sale.state === 'paid';
    if (!ended || (filter && sale.state !== filter)) {
      transactions.delete(sale.id);
    } else {
      transactions.set(sale.id, sale);
    }
    renderTransactions();
  }

  // A recorded sale's own event has shown it already; the transaction event
  // (replayed after a reconnection too) moves the point the stream resumes
  // from, and the list read on each snapshot brings what was missed.
  function noteTransaction(tx) {
    lastTransactionId = Math.max(lastTransactionId, tx.id);
  }

  async function loadTransactions() {
    const filter = txFilter();
    const state = filter || 'payable,paid';
    const body = await api('GET', `/api/v1/sales?state=${state}&limit=${TX_LIMIT}`, undefined,
                           'Reading the sales');
    transactions.clear();
    body.sales.forEach((sale) => transactions.set(sale.id, sale));
    renderTransactions();
  }

  // The events resume after the newest recorded sale of any state, which a
  // filtered list may not hold.
  async function learnNewestTransaction() {
    const body = await api('GET', '/api/v1/transactions?limit=1', undefined,
                           'Reading the sales');
    body.transactions.forEach((tx) => {
      lastTransactionId = Math.max(lastTransactionId, tx.id);
    });
  }

  const tillAction = (verb, path, extra = {}) => (id) => {
    const what = `${verb} sale ${id}`;
    return act(what, async () => {
      noteSale(await api('POST', `/api/v1/sales/${id}/${path}`, {pos: till(), ...extra}, what));
    });
  };
  const lockSale = tillAction('Locking', 'lock');
  const unlockSale = tillAction('Unlocking', 'unlock');
  const paySale = tillAction('Paying', 'pay');

  // --- station, grades and the shift ------------------------------------------

  async function loadStation() {
    const body = await api('GET', '/api/v1/station', undefined, 'Reading the station');
    currency = body.currency;
    body.pumps.forEach((p) => names.set(pumpKey(p.channel, p.dispenser), p.name));
    if (currency) {
      document.querySelectorAll('.money-head').forEach((head) => {
        head.textContent = `${head.textContent.replace(/, [A-Z]{3}$/, '')}, ${currency}`;
      });
      $('#pump-template').content.querySelector('.money-head').textContent = `Amount, ${currency}`;
    }
  }

  function gradeForm(grade) {
    const form = document.createElement('form');
    form.className = 'grade';
    form.id = `grade-${grade.id}`;
    form.noValidate = true;
    const title = document.createElement('h3');
    title.textContent = `${grade.name} (${grade.code})`;
    form.appendChild(title);
    const inputs = [0, 1].map((level) => {
      const label = document.createElement('label');
      label.textContent = `Level ${level}`;
      const input = document.createElement('input');
      input.type = 'number';
      input.step = '0.01';
      input.min = '0';
      input.inputMode = 'decimal';
      input.className = `price-${level}`;
      input.value = fixed2(grade.prices[level]);
      input.setAttribute('aria-label', `${grade.name} price, level ${level}`);
      label.appendChild(input);
      form.appendChild(label);
      return input;
    });
    const button = document.createElement('button');
    button.type = 'submit';
    button.textContent = 'Set prices';
    button.setAttribute('aria-label', `Set prices of ${grade.name}`);
    form.appendChild(button);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const what = `Setting the prices of ${grade.name}`;
      act(what, async () => {
        const prices = inputs.map((input) => Number(input.value));
        if (inputs.some((input) => input.value.trim() === '') ||
            prices.some((p) => !Number.isFinite(p) || p < 0)) {
          throw new ApiError(`${what} failed: each price must be a number of 0 or more`, 400);
        }
        const result = await api('PUT', `/api/v1/grades/${grade.id}/prices`, {prices}, what);
        const list = (pumpsOf) => pumpsOf.map((p) => pumpLabel(p.channel, p.dispenser)).join(', ');
        let text = `${grade.name}: ${result.applied.length} pumps now`;
        if (result.pending.length) {
          text += `, ${result.pending.length} pending until their delivery ends (${list(result.pending)})`;
        }
        if (result.failed.length) text += `, ${result.failed.length} failed (${list(result.failed)})`;
        $('#grade-result').textContent = `${text}.`;
      });
    });
    return form;
  }

  async function loadGrades() {
    grades = (await api('GET', '/api/v1/grades', undefined, 'Reading the grades')).grades;
    $('#grades').replaceChildren(...grades.map(gradeForm));
  }

  const fixed3 = (value) => (typeof value === 'number' ? value.toFixed(3) : '–');

  function renderShift(report) {
    $('#shift-report').hidden = false;
    const money = currency ? ` ${currency}` : '';
    $('#shift-summary').textContent =
      `Shift ${report.id}, ${timeText(report.opened_at)} to ${timeText(report.closed_at)}: ` +
      `${report.sales} sales, ${fixed3(report.volume)} L, ${fixed2(report.amount)}${money}; ` +
      report.grades.map((g) => `${g.grade_name || 'no grade'} ${g.sales} sales ` +
                                `${fixed3(g.volume)} L ${fixed2(g.amount)}`).join('; ');
    const heads = ['Pump', 'Sales', 'Volume, L', 'Amount', 'Counters, L', 'Difference, L',
                   'Difference', 'Balanced'];
    $('#shift-pumps tbody').replaceChildren(...report.pumps.map((p) => {
      const row = document.createElement('tr');
      const r = p.reconciliation;
      const cells = [p.name, String(p.sales), fixed3(p.volume), fixed2(p.amount),
                     p.counters ? fixed3(p.counters.volume) : '–', r ? fixed3(r.volume) : '–',
                     r ? fixed2(r.amount) : '–', r ? (r.balanced ? 'yes' : 'NO') : 'not read'];
      cells.forEach((text, index) => {
        const cell = document.createElement('td');
        cell.textContent = text;
        cell.dataset.label = heads[index];
        if (index > 0 && index < 7) cell.className = 'num';
        row.appendChild(cell);
      });
      row.dataset.balanced = r && r.balanced ? 'yes' : 'no';
      return row;
    }));
  }

  function closeShift() {
    if (!window.confirm('Close the shift? Its report is kept and a new shift begins.')) return;
    return act('Closing the shift', async () => {
      renderShift(await api('POST', '/api/v1/shifts/close', {}, 'Closing the shift'));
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
    if (type === 'snapshot') applySnapshot(payload);
    else if (type === 'pump') upsertPump(payload);
    else if (type === 'progress') applyProgress(payload);
    else if (type === 'sale') noteSale(payload);
    else if (type === 'transaction') noteTransaction(payload);
    else if (type === 'emergency') showLatch(payload.latched);
  }

  // The forecourt as the stream found it: every pump and the latch, then the
  // list read again for what changed while away.
  function applySnapshot(snapshot) {
    snapshot.pumps.forEach(upsertPump);
    showLatch(snapshot.emergency_stop.latched);
    act('Reading the sales', loadTransactions);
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
        // The stream's snapshot brings the pumps and the latch.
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
    $('#tx-filter').addEventListener('change', () => act('Reading the sales', loadTransactions));
    $('#close-shift').addEventListener('click', closeShift);
    const savedTill = localStorage.getItem(TILL_KEY);
    if (savedTill) $('#till').value = savedTill;
    $('#till').addEventListener('change', () => {
      localStorage.setItem(TILL_KEY, till());
      renderTransactions();
    });
    if (!token) {
      setLink('down', 'Not connected');
      showError('No access token: open the address the service printed at start ' +
                '(it ends in #token=…).');
      return;
    }
    try {
      await loadStation();
      await learnNewestTransaction();
      await loadTransactions();
      await loadGrades();
    } catch (error) {
      showError(error.message);
    }
    refreshLineStats();
    followEvents();
  }

  start();
})();

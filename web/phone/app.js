// The web phone's page: pairing from the link in the address's fragment (or pasted), the
// computers this browser is paired with, the card of the one shown with its buttons, and one
// follower of that computer's relay topic that catches up from the stored position and then
// streams. Everything a computer says arrives sealed; only reports and acknowledgements sealed
// for this browser's pairing are shown. The page's state lives in `state`; the event handlers
// and the follower do the storage and relay work, change the state and then call render(),
// which only turns the state into the page.

import { importKey } from './envelope.js';
import { follow } from './follower.js';
import { describePairingError, newCommand, openEvent, parsePairingLink, sealCommand } from './protocol.js';
import { describeAck, describeState, noteTime, pendingText } from './present.js';
import { RelayError, publish, reachableFrom } from './relay.js';
import { screenOf, shownPairing } from './screen.js';
import * as store from './store.js';
import { cleanName, nameLengthMax } from './text.js';

const $ = (id) => document.getElementById(id);
const phoneZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const nowSeconds = () => Math.floor(Date.now() / 1000);
const maxNotes = 6;

const state = {
  pairings: [], // the stored pairings, oldest first
  current: null, // key id of the computer shown
  phoneName: '',
  follower: null, // { record, stop } following the topic of the pairing record shown
  pending: null, // { id, verb, keyID } of the command awaiting its acknowledgement
  adding: false, // the welcome screen is shown to add another computer
};

function defaultPhoneName() {
  const ua = navigator.userAgent;
  const device = /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad' : /Android/.test(ua) ? 'Android phone'
    : /Mac OS X/.test(ua) ? 'Mac' : /Windows/.test(ua) ? 'Windows PC' : 'Linux computer';
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrome\//.test(ua) ? 'Chrome'
    : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  return `${browser} on ${device}`;
}

const record = () => shownPairing(state);
const macName = (p) => cleanName(p.state?.mac || p.macName, nameLengthMax, 'Mac');

function showBanner(text) {
  $('banner').textContent = text;
  $('banner').hidden = !text;
}

function showScreen(name) {
  for (const id of ['welcome', 'confirm', 'computer']) $(id).hidden = id !== name;
}

function relayProblem(error, relay) {
  if (error instanceof RelayError && error.status === 429) return 'The relay asks to slow down: this page waits before it asks again.';
  if (error instanceof RelayError) return `The relay refused the request (HTTP ${error.status}).`;
  if (error?.name === 'TimeoutError') return `The relay at ${relay} did not answer in time.`;
  let sameOrigin;
  try {
    sameOrigin = new URL(relay).origin === location.origin;
  } catch {
    sameOrigin = false;
  }
  return sameOrigin
    ? `Cannot reach the relay at ${relay}. Is it running, and is this phone on its network?`
    : `Cannot reach the relay at ${relay}. Is it running, is this phone online, and does the relay allow other origins (CORS)?`;
}

// Shows a note at the top of the list; one whose time cannot be shown is left out.
function addNote(text, kind, at = nowSeconds()) {
  const when = noteTime(at, phoneZone);
  if (!when) return;
  const item = document.createElement('li');
  if (kind) item.className = kind;
  const time = document.createElement('time');
  time.dateTime = when.dateTime;
  time.textContent = when.text;
  item.append(time, document.createTextNode(text));
  $('notes').prepend(item);
  while ($('notes').children.length > maxNotes) $('notes').lastElementChild.remove();
}

function renderCard() {
  const p = record();
  if (!p) return;
  const view = describeState(p.state, { now: nowSeconds(), phoneZone, macName: macName(p) });
  $('mac-name').textContent = cleanName(view.mac, nameLengthMax, 'Mac');
  $('mac-zone').textContent = view.zone;
  $('headline').textContent = view.headline;
  $('headline').className = `headline ${view.awake === null ? '' : view.awake ? 'awake' : 'asleep'}`;
  $('battery').textContent = view.battery;
  $('last-check-in').textContent = view.lastCheckIn;
  $('next-check-in').textContent = view.nextCheckIn;
  $('interval').textContent = view.interval;
  $('reported').textContent = view.reported;
  const minutes = p.state?.config.checkInMinutes;
  for (const button of document.querySelectorAll('[data-interval]')) {
    button.setAttribute('aria-pressed', String(Number(button.dataset.interval) === minutes));
  }
  renderPending();
}

function renderPending() {
  const p = record();
  const { pending } = state;
  const waiting = p && pending && pending.keyID === p.keyID;
  $('pending').hidden = !waiting;
  if (waiting) {
    $('pending').textContent = pendingText(p.state, { now: nowSeconds(), phoneZone, macName: macName(p), verb: pending.verb });
  }
}

function renderComputers() {
  const { pairings } = state;
  const select = $('computer-select');
  select.replaceChildren();
  const names = pairings.map(macName);
  pairings.forEach((p, i) => {
    const option = document.createElement('option');
    option.value = p.keyID;
    // Two computers of the same name are told apart by their key ids.
    option.textContent = names.indexOf(names[i]) !== names.lastIndexOf(names[i]) ? `${names[i]} · ${p.keyID.slice(0, 4)}` : names[i];
    option.selected = p.keyID === state.current;
    select.append(option);
  });
  $('computers').hidden = pairings.length === 0;
}

// Turns the state into the page; no storage, relay or timer work.
function render() {
  renderComputers();
  const { screen, pairing } = screenOf(state);
  if (screen === 'confirm') {
    $('confirm-mac').textContent = macName(pairing);
    $('phone-name').value = state.phoneName;
  } else if (screen === 'computer') {
    $('settings-name').value = state.phoneName;
  }
  showScreen(screen);
  if (screen === 'computer') renderCard();
}

// Shows the state, and keeps one follower on the topic of the computer shown (none while
// another screen is up).
function show() {
  render();
  const { screen, pairing } = screenOf(state);
  if (screen !== 'computer') {
    stopFollowing();
  } else if (state.follower?.record !== pairing) {
    startFollowing(pairing);
  }
}

async function reload() {
  state.pairings = (await store.listPairings()).sort((a, b) => a.addedAt - b.addedAt);
  if (!record()) state.current = state.pairings[0]?.keyID ?? null;
}

async function choose(keyID) {
  state.current = keyID;
  state.adding = false;
  await store.setSetting('current', keyID);
  $('notes').replaceChildren();
  show();
}

// A pairing for the same computer: the same relay and topic.
const sameComputer = (a, b) => a.relay === b.relay && a.topic === b.topic;

// Stores the pairing of a link and shows it for confirmation. A link for a computer already
// paired carries a new key from it; the older pairing stays as it is until the person confirms
// the new one (confirmPairing), and Cancel goes back to it.
async function addPairing(linkText) {
  const parsed = parsePairingLink(linkText);
  if (parsed.error) {
    showBanner(describePairingError(parsed.error));
    show();
    return;
  }
  const link = parsed.pairing;
  if (!reachableFrom(link.relay, location.origin)) {
    showBanner(`This pairing link's relay, ${link.relay}, is plain http at another address, which this page may not reach: pair through a relay at an https address.`);
    show();
    return;
  }
  showBanner('');
  if (!state.pairings.some((p) => p.keyID === link.keyID)) {
    await store.putPairing({
      keyID: link.keyID,
      relay: link.relay,
      topic: link.topic,
      keyData: await importKey(link.keyData),
      macName: link.macName,
      addedAt: Date.now(),
      confirmed: false,
      requested: false,
      position: null,
      state: null,
    });
  }
  await reload();
  await choose(link.keyID);
}

// Removes the pairing shown, then shows another pairing of the same computer if there is one
// (a new key cancelled before it was confirmed), else the first.
async function forget() {
  const p = record();
  if (!p) return;
  stopFollowing();
  await store.deletePairing(p.keyID);
  if (state.pending?.keyID === p.keyID) state.pending = null;
  await reload();
  await choose((state.pairings.find((other) => sameComputer(other, p)) ?? state.pairings[0])?.keyID ?? null);
}

// The person confirms the pairing shown: it takes the place of the computer's older pairings,
// and its first request goes out under the phone's name.
async function confirmPairing() {
  state.phoneName = cleanName($('phone-name').value, nameLengthMax, defaultPhoneName());
  await store.setSetting('phoneName', state.phoneName);
  const p = record();
  if (!p) return;
  for (const old of state.pairings.filter((other) => other !== p && sameComputer(other, p))) {
    await store.deletePairing(old.keyID);
    if (state.pending?.keyID === old.keyID) state.pending = null;
  }
  state.pairings = state.pairings.filter((other) => other === p || !sameComputer(other, p));
  p.requested = true;
  await store.updatePairing(p.keyID, { requested: true });
  show();
  await send('status', {}, 'Pairing request');
}

async function send(kind, options, verb) {
  const p = record();
  if (!p) return;
  const message = newCommand(kind, { from: state.phoneName, ...options });
  const buttons = document.querySelectorAll('#computer button');
  for (const b of buttons) b.disabled = true;
  // Waiting from before the publish: the answer can come back before the publish returns.
  state.pending = { id: message.id, verb, keyID: p.keyID };
  try {
    const line = await sealCommand({ keyID: p.keyID, keyData: p.keyData }, message);
    await publish(p.relay, p.topic, line);
    if (!p.requested) {
      p.requested = true;
      await store.updatePairing(p.keyID, { requested: true });
    }
  } catch (error) {
    if (state.pending?.id === message.id) state.pending = null;
    addNote(relayProblem(error, p.relay), 'problem');
  } finally {
    for (const b of buttons) b.disabled = false;
  }
  show();
}

// Takes one relay event for the pairing `p` (the stored record, updated in place).
async function receive(p, event) {
  const received = await openEvent({ keyID: p.keyID, keyData: p.keyData }, event);
  const changes = { position: event.id };
  p.position = event.id;
  if (received) {
    const message = received.message;
    if (!p.confirmed) p.confirmed = changes.confirmed = true;
    if (message.type === 'state' && (!p.state || message.ts >= p.state.ts)) {
      p.state = changes.state = message;
    } else if (message.type === 'ack' && p.keyID === state.current) {
      const note = describeAck(message);
      addNote(note.text, note.ok ? '' : 'refused', received.ntfyTime);
      if (state.pending?.id === message.forID) state.pending = null;
    }
  }
  await store.updatePairing(p.keyID, changes);
  if (p.keyID === state.current) renderCard();
}

function stopFollowing() {
  state.follower?.stop();
  state.follower = null;
}

// Follows the topic of the pairing record `p` in place of any other. The follower updates the
// record it was given, so a reloaded record needs a new follower.
function startFollowing(p) {
  stopFollowing();
  const { stop } = follow(p, {
    onEvent: (event) => receive(p, event),
    onProblem: (error) => addNote(relayProblem(error, p.relay), 'problem'),
  });
  state.follower = { record: p, stop };
}

function wire() {
  $('link-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addPairing($('link-input').value);
    $('link-input').value = '';
  });
  $('confirm-form').addEventListener('submit', (e) => {
    e.preventDefault();
    confirmPairing();
  });
  $('confirm-cancel').addEventListener('click', forget);
  $('computer-select').addEventListener('change', (e) => choose(e.target.value));
  for (const button of document.querySelectorAll('[data-wake]')) {
    const hours = Number(button.dataset.wake);
    button.addEventListener('click', () => send('wake', { hours }, `Wake for ${hours} h`));
  }
  const customHours = () => Number($('wake-hours').value);
  $('wake-hours').addEventListener('input', () => {
    const hours = customHours();
    $('wake-custom').textContent = Number.isInteger(hours) && hours >= 1 && hours <= 24 ? `Wake for ${hours} hour${hours === 1 ? '' : 's'}` : 'Wake (1 to 24 hours)';
  });
  $('wake-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const hours = customHours();
    if (!Number.isInteger(hours) || hours < 1 || hours > 24) {
      addNote('A Wake lasts 1 to 24 whole hours.', 'problem');
      return;
    }
    send('wake', { hours }, `Wake for ${hours} h`);
  });
  $('end').addEventListener('click', () => send('end', {}, 'End'));
  $('refresh').addEventListener('click', () => send('status', {}, 'Refresh'));
  for (const button of document.querySelectorAll('[data-interval]')) {
    const minutes = Number(button.dataset.interval);
    button.addEventListener('click', () => send('config', { checkInMinutes: minutes }, `Check in every ${minutes} min`));
  }
  $('name-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    state.phoneName = cleanName($('settings-name').value, nameLengthMax, defaultPhoneName());
    $('settings-name').value = state.phoneName;
    await store.setSetting('phoneName', state.phoneName);
    addNote(`This phone is now called ${state.phoneName} in what it sends.`, '');
  });
  $('add-computer').addEventListener('click', () => {
    state.adding = true;
    show();
  });
  // Forgetting takes a second tap within 4 seconds.
  let armed = null;
  $('forget').addEventListener('click', () => {
    if (armed) {
      clearTimeout(armed);
      armed = null;
      $('forget').textContent = 'Forget this computer';
      forget();
      return;
    }
    $('forget').textContent = 'Tap again to forget it';
    armed = setTimeout(() => {
      armed = null;
      $('forget').textContent = 'Forget this computer';
    }, 4000);
  });
  // A pairing link opened while the page is already open changes only the fragment.
  window.addEventListener('hashchange', () => {
    const link = takeLinkFromAddress();
    if (link !== null && globalThis.crypto?.subtle) addPairing(link);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') show();
  });
  setInterval(() => {
    if (!$('computer').hidden) renderCard();
  }, 30000);
}

// The pairing link in the address's fragment, removed from the address bar (and so from the
// history) at once; null without one.
function takeLinkFromAddress() {
  if (location.hash.length <= 1) return null;
  const raw = location.hash.slice(1);
  history.replaceState(null, '', location.pathname + location.search);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

async function main() {
  wire();
  const link = takeLinkFromAddress();
  if (!window.isSecureContext || !globalThis.crypto?.subtle) {
    showBanner('This page can only encrypt over a secure connection: open it with https, or on the computer itself (localhost).');
    showScreen('welcome');
    for (const control of document.querySelectorAll('input, button')) control.disabled = true;
    return;
  }
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('sw.js').catch(() => {});
  }
  state.phoneName = (await store.getSetting('phoneName')) ?? defaultPhoneName();
  state.current = (await store.getSetting('current')) ?? null;
  await reload();
  if (link !== null) {
    await addPairing(link);
  } else {
    show();
  }
}

main().catch((error) => showBanner(`The page could not start: ${error.message}`));

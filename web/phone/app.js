// The web phone's page: pairing from the link in the address's fragment (or pasted), the
// computers this browser is paired with, the card of the one shown with its buttons, and one
// follower of that computer's relay topic that catches up from the stored position and then
// streams. Everything a computer says arrives sealed; only reports and acknowledgements sealed
// for this browser's pairing are shown.

import { importKey } from './envelope.js';
import { describePairingError, newCommand, openEvent, parsePairingLink, sealCommand } from './protocol.js';
import { describeAck, describeState, noteTime, pendingText } from './present.js';
import { RelayError, poll, publish, reachableFrom, retryFirst, retryWait, stream } from './relay.js';
import * as store from './store.js';
import { cleanName } from './text.js';

const $ = (id) => document.getElementById(id);
const phoneZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const nowSeconds = () => Math.floor(Date.now() / 1000);
const maxNotes = 6;

let pairings = [];
let current = null; // key id of the computer shown
let phoneName = '';
let follower = null;
let pending = null; // { id, verb, keyID } of the command awaiting its acknowledgement
let adding = false; // the welcome screen is shown to add another computer

function defaultPhoneName() {
  const ua = navigator.userAgent;
  const device = /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad' : /Android/.test(ua) ? 'Android phone'
    : /Mac OS X/.test(ua) ? 'Mac' : /Windows/.test(ua) ? 'Windows PC' : 'Linux computer';
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' : /Chrome\//.test(ua) ? 'Chrome'
    : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  return `${browser} on ${device}`;
}

const record = () => pairings.find((p) => p.keyID === current) ?? null;
const macName = (p) => cleanName(p.state?.mac || p.macName, 64, 'Mac');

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
  $('mac-name').textContent = cleanName(view.mac, 64, 'Mac');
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
  const waiting = p && pending && pending.keyID === p.keyID;
  $('pending').hidden = !waiting;
  if (waiting) {
    $('pending').textContent = pendingText(p.state, { now: nowSeconds(), phoneZone, macName: macName(p), verb: pending.verb });
  }
}

function renderComputers() {
  const select = $('computer-select');
  select.replaceChildren();
  const names = pairings.map(macName);
  pairings.forEach((p, i) => {
    const option = document.createElement('option');
    option.value = p.keyID;
    // Two computers of the same name are told apart by their key ids.
    option.textContent = names.indexOf(names[i]) !== names.lastIndexOf(names[i]) ? `${names[i]} · ${p.keyID.slice(0, 4)}` : names[i];
    option.selected = p.keyID === current;
    select.append(option);
  });
  $('computers').hidden = pairings.length === 0;
}

function render() {
  renderComputers();
  const p = record();
  if (!p || adding) {
    stopFollowing();
    showScreen('welcome');
    return;
  }
  if (!p.confirmed && !p.requested) {
    stopFollowing();
    $('confirm-mac').textContent = macName(p);
    $('phone-name').value = phoneName;
    showScreen('confirm');
    return;
  }
  $('settings-name').value = phoneName;
  showScreen('computer');
  renderCard();
  follow(p);
}

async function reload() {
  pairings = (await store.listPairings()).sort((a, b) => a.addedAt - b.addedAt);
  if (!record()) current = pairings[0]?.keyID ?? null;
}

async function choose(keyID) {
  current = keyID;
  adding = false;
  await store.setSetting('current', keyID);
  $('notes').replaceChildren();
  render();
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
    render();
    return;
  }
  const link = parsed.pairing;
  if (!reachableFrom(link.relay, location.origin)) {
    showBanner(`This pairing link's relay, ${link.relay}, is plain http at another address, which this page may not reach: pair through a relay at an https address.`);
    render();
    return;
  }
  showBanner('');
  if (!pairings.some((p) => p.keyID === link.keyID)) {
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
  if (pending?.keyID === p.keyID) pending = null;
  await reload();
  await choose((pairings.find((other) => sameComputer(other, p)) ?? pairings[0])?.keyID ?? null);
}

// The person confirms the pairing shown: it takes the place of the computer's older pairings,
// and its first request goes out under the phone's name.
async function confirmPairing() {
  phoneName = cleanName($('phone-name').value, 64, defaultPhoneName());
  await store.setSetting('phoneName', phoneName);
  const p = record();
  if (!p) return;
  for (const old of pairings.filter((other) => other !== p && sameComputer(other, p))) {
    await store.deletePairing(old.keyID);
    if (pending?.keyID === old.keyID) pending = null;
  }
  pairings = pairings.filter((other) => other === p || !sameComputer(other, p));
  p.requested = true;
  await store.updatePairing(p.keyID, { requested: true });
  render();
  await send('status', {}, 'Pairing request');
}

async function send(kind, options, verb) {
  const p = record();
  if (!p) return;
  const message = newCommand(kind, { from: phoneName, ...options });
  const buttons = document.querySelectorAll('#computer button');
  for (const b of buttons) b.disabled = true;
  // Waiting from before the publish: the answer can come back before the publish returns.
  pending = { id: message.id, verb, keyID: p.keyID };
  try {
    const line = await sealCommand({ keyID: p.keyID, keyData: p.keyData }, message);
    await publish(p.relay, p.topic, line);
    if (!p.requested) {
      p.requested = true;
      await store.updatePairing(p.keyID, { requested: true });
    }
  } catch (error) {
    if (pending?.id === message.id) pending = null;
    addNote(relayProblem(error, p.relay), 'problem');
  } finally {
    for (const b of buttons) b.disabled = false;
  }
  render();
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
    } else if (message.type === 'ack' && p.keyID === current) {
      const note = describeAck(message);
      addNote(note.text, note.ok ? '' : 'refused', received.ntfyTime);
      if (pending?.id === message.forID) pending = null;
    }
  }
  await store.updatePairing(p.keyID, changes);
  if (p.keyID === current) renderCard();
}

function stopFollowing() {
  follower?.abort();
  follower = null;
}

// Follows the topic of `p` until stopped: a poll from the stored position, then a stream from
// the last event read; after a failure it waits (see retryWait: longer each time, and long for a
// relay that asks to slow down) and resumes.
function follow(p) {
  // The follower updates the record it was given: a reloaded record needs a new follower.
  if (follower && follower.record === p && !follower.signal.aborted) return;
  stopFollowing();
  const controller = new AbortController();
  controller.record = p;
  follower = controller;
  (async () => {
    let delay = retryFirst;
    let since = p.position ? { id: p.position } : { unix: nowSeconds() - 10 };
    while (!controller.signal.aborted) {
      try {
        if (since.id) {
          for (const event of await poll(p.relay, p.topic, since)) {
            if (controller.signal.aborted) return;
            await receive(p, event);
            since = { id: event.id };
          }
        }
        await stream(p.relay, p.topic, since, async (event) => {
          await receive(p, event);
          since = { id: event.id };
          delay = retryFirst;
        }, { signal: controller.signal });
        // The relay ended the stream: resume shortly.
        await new Promise((resolve) => setTimeout(resolve, 1000));
      } catch (error) {
        if (controller.signal.aborted) return;
        addNote(relayProblem(error, p.relay), 'problem');
        const { wait, next } = retryWait(error, delay);
        await new Promise((resolve) => setTimeout(resolve, wait));
        delay = next;
      }
    }
  })();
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
    phoneName = cleanName($('settings-name').value, 64, defaultPhoneName());
    $('settings-name').value = phoneName;
    await store.setSetting('phoneName', phoneName);
    addNote(`This phone is now called ${phoneName} in what it sends.`, '');
  });
  $('add-computer').addEventListener('click', () => {
    adding = true;
    render();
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
    if (document.visibilityState === 'visible') render();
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
  phoneName = (await store.getSetting('phoneName')) ?? defaultPhoneName();
  current = (await store.getSetting('current')) ?? null;
  await reload();
  if (link !== null) {
    await addPairing(link);
  } else {
    render();
  }
}

main().catch((error) => showBanner(`The page could not start: ${error.message}`));

// The client of a relay of the ntfy kind for one topic, over fetch: publish a line, poll what
// was published since a point, follow the topic as a stream of JSON lines. It knows nothing of
// envelopes. Relay answers outside 200-299 throw a RelayError carrying the status (and a
// Retry-After the page may read); transport failures throw fetch's own error. Also the readers
// of event lines and which relays a page may reach. No DOM.

import { percentEncode } from './text.js';

export class RelayError extends Error {
  // `retryAfter`: the answer's Retry-After in seconds, or null when it has none the page may
  // read (across origins, browsers show it only when the relay exposes it).
  constructor(status, retryAfter = null) {
    super(`the relay answered HTTP ${status}`);
    this.status = status;
    this.retryAfter = retryAfter;
  }
}

// The RelayError of an answer outside 200-299.
function refusal(response) {
  const text = response.headers?.get?.('Retry-After')?.trim() ?? '';
  let seconds = null;
  if (/^\d{1,9}$/.test(text)) {
    seconds = Number(text);
  } else if (/ GMT$/.test(text)) {
    // An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
    const at = Date.parse(text);
    if (Number.isFinite(at)) seconds = Math.max(0, Math.ceil((at - Date.now()) / 1000));
  }
  return new RelayError(response.status, seconds);
}

const lineBreak = /\r\n|[\n\r\v\f\u0085\u2028\u2029]/;
const edgeSpace = /^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu;

// The longest event line read, in characters. An event carries one sealed record of a few KB;
// anything longer is not an event of this protocol and is dropped.
export const lineLengthMax = 1 << 20;

// The seconds either side of 1970 that a Date holds: an event time beyond cannot be shown.
const timeMax = 8.64e12;

// Splits text arriving in pieces into lines. A line longer than `lengthMax` is dropped: the
// reader keeps nothing of it and skips to its line break, so it never holds more than
// `lengthMax` characters and reads each piece once.
export class LineReader {
  #kept = '';
  #skipping = false; // inside a line already too long, until its line break
  #lengthMax;

  constructor(lengthMax = lineLengthMax) {
    this.#lengthMax = lengthMax;
  }

  // The characters of the unfinished line kept so far.
  get buffered() {
    return this.#kept.length;
  }

  // The lines that `text` completes.
  push(text) {
    const parts = text.split(lineBreak);
    const rest = parts.pop();
    const lines = [];
    parts.forEach((part, i) => {
      const line = i === 0 ? this.#kept + part : part;
      if (!(i === 0 && this.#skipping) && line.length <= this.#lengthMax) lines.push(line);
    });
    if (parts.length > 0) {
      this.#kept = '';
      this.#skipping = false;
    }
    if (!this.#skipping && this.#kept.length + rest.length <= this.#lengthMax) {
      this.#kept += rest;
    } else {
      this.#kept = '';
      this.#skipping = true;
    }
    return lines;
  }

  // The last line, when the text ended without a line break after it.
  end() {
    const last = this.#skipping || this.#kept === '' ? [] : [this.#kept];
    this.#kept = '';
    this.#skipping = false;
    return last;
  }
}

// One event line: { id, time, event, topic?, message? } or null.
export function parseEvent(line) {
  if (line.length > lineLengthMax) return null;
  const trimmed = line.replace(edgeSpace, '');
  if (trimmed === '') return null;
  let o;
  try {
    o = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (o === null || typeof o !== 'object' || typeof o.id !== 'string' || typeof o.event !== 'string') return null;
  if (typeof o.time !== 'number' || !Number.isInteger(o.time) || Math.abs(o.time) > timeMax) return null;
  if ((o.topic != null && typeof o.topic !== 'string') || (o.message != null && typeof o.message !== 'string')) return null;
  const event = { id: o.id, time: o.time, event: o.event };
  if (o.topic != null) event.topic = o.topic;
  if (o.message != null) event.message = o.message;
  return event;
}

export function parseEvents(text) {
  return text.split(lineBreak).map(parseEvent).filter((e) => e !== null);
}

// Since values: { unix: seconds } | { id: text } | 'all'.
function sinceText(since) {
  if (since === 'all') return 'all';
  return since.id !== undefined ? since.id : String(since.unix);
}

export function topicURL(relay, topic) {
  return `${relay.replace(/\/+$/, '')}/${percentEncode(topic)}`;
}

export function pollURL(relay, topic, since) {
  return `${topicURL(relay, topic)}/json?poll=1&since=${percentEncode(sinceText(since))}`;
}

export function streamURL(relay, topic, since) {
  const url = `${topicURL(relay, topic)}/json`;
  return since === undefined ? url : `${url}?since=${percentEncode(sinceText(since))}`;
}

// Whether a page at `pageOrigin` may reach `relay` under its Content-Security-Policy
// (connect-src 'self' https:): a relay over https, or one on the page's own origin. The browser
// refuses a plain-http relay anywhere else, so a pairing with one could never work there.
export function reachableFrom(relay, pageOrigin) {
  let url;
  try {
    url = new URL(relay);
  } catch {
    return false;
  }
  return url.protocol === 'https:' || url.origin === pageOrigin;
}

const requestOptions = { cache: 'no-store', credentials: 'omit' };

// Publishes one line; the relay's event id, or null when the answer is not an event.
export async function publish(relay, topic, text, { fetchImpl = fetch } = {}) {
  const response = await fetchImpl(topicURL(relay, topic), {
    ...requestOptions,
    method: 'POST',
    headers: { 'Content-Type': 'text/plain; charset=utf-8' },
    body: text,
    signal: AbortSignal.timeout(15000),
  });
  if (!response.ok) throw refusal(response);
  return parseEvent(await response.text())?.id ?? null;
}

// The message events since a point, in order.
export async function poll(relay, topic, since, { fetchImpl = fetch } = {}) {
  const response = await fetchImpl(pollURL(relay, topic, since), { ...requestOptions, signal: AbortSignal.timeout(20000) });
  if (!response.ok) throw refusal(response);
  return parseEvents(await response.text()).filter((e) => e.event === 'message');
}

// Follows the topic: calls onEvent for every message event until the relay closes the stream
// (resolves), it fails or stays silent for 90 s (rejects), or `signal` aborts (rejects with
// the abort reason; at once, without a request, when it has aborted already).
export async function stream(relay, topic, since, onEvent, { signal, fetchImpl = fetch } = {}) {
  signal?.throwIfAborted();
  const idle = new AbortController();
  const abort = () => idle.abort(signal.reason);
  signal?.addEventListener('abort', abort, { once: true });
  let timer;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => idle.abort(new Error('the relay stream stayed silent for 90 s')), 90000);
  };
  try {
    arm();
    const response = await fetchImpl(streamURL(relay, topic, since), { ...requestOptions, signal: idle.signal });
    if (!response.ok) throw refusal(response);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    const lines = new LineReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (!done) arm();
      for (const line of done ? lines.end() : lines.push(value)) {
        const event = parseEvent(line);
        if (event && event.event === 'message') await onEvent(event);
      }
      if (done) break;
    }
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', abort);
  }
}

// Follows one relay topic until stopped: a poll from the position read up to, then a stream from
// the last event read; when the relay ends the stream it resumes shortly, and after a failure it
// reports the problem, waits (longer each time, and long for a relay that asks to slow down) and
// resumes from where it was. Events reach the caller one at a time, in order, and none after
// stop(). No DOM; fetch, the clock and the waits can be injected, so node tests it.

import { RelayError, poll, stream } from './relay.js';

// The waits after failures, in milliseconds: 1 s doubling to 30 s; a relay that asks to slow
// down (429) is left alone for its Retry-After, else for 30 s doubling to 15 min, as public
// relays ban clients that keep asking.
export const retryFirst = 1000;
export const retryLast = 30_000;
export const slowDownFirst = 30_000;
export const slowDownLast = 15 * 60_000;
const retryAfterLast = 24 * 60 * 60_000;

// The wait before following again after the relay ended a stream, in milliseconds.
export const streamEndWait = 1000;

// Without a position, following starts this many seconds before now.
const startBackSeconds = 10;

// How long to wait after `error` when the last wait was `delay`: { wait, next }, `next` being
// the `delay` for the failure after it.
export function retryWait(error, delay) {
  if (error instanceof RelayError && error.status === 429) {
    const backoff = Math.min(Math.max(delay, slowDownFirst), slowDownLast);
    const wait = error.retryAfter === null
      ? backoff
      : Math.min(Math.max(error.retryAfter * 1000, retryFirst), retryAfterLast);
    return { wait, next: Math.min(backoff * 2, slowDownLast) };
  }
  const wait = Math.min(delay, retryLast);
  return { wait, next: Math.min(wait * 2, retryLast) };
}

// Resolves after `ms`, or as soon as `signal` aborts.
function sleep(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
  });
}

// Starts following `topic` on `relay` from the event id `position` (null: from a few seconds
// ago). `onEvent(event)` is awaited for every message event; its failure counts as the relay's.
// `onProblem(error)` hears of every failure before the wait after it. Returns { stop, done }:
// stop() ends the following (no request and no event after it), `done` resolves when it ended.
// Options for tests: `fetchImpl`, `now()` in milliseconds, and `wait(ms, signal)`, which
// resolves after `ms` or as soon as `signal` aborts.
export function follow({ relay, topic, position }, { onEvent, onProblem },
  { fetchImpl = fetch, now = Date.now, wait = sleep } = {}) {
  const controller = new AbortController();
  const { signal } = controller;
  const done = (async () => {
    let delay = retryFirst;
    let since = position ? { id: position } : { unix: Math.floor(now() / 1000) - startBackSeconds };
    const take = async (event) => {
      if (signal.aborted) return;
      await onEvent(event);
      since = { id: event.id };
    };
    while (!signal.aborted) {
      try {
        if (since.id) {
          for (const event of await poll(relay, topic, since, { fetchImpl })) await take(event);
        }
        await stream(relay, topic, since, async (event) => {
          await take(event);
          delay = retryFirst;
        }, { signal, fetchImpl });
        await wait(streamEndWait, signal);
      } catch (error) {
        if (signal.aborted) return;
        onProblem(error);
        const after = retryWait(error, delay);
        await wait(after.wait, signal);
        delay = after.next;
      }
    }
  })();
  return { stop: () => controller.abort(), done };
}

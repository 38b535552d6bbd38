// The web phone's reading of a relay's event stream: lines split across network chunks, and a
// line longer than the page keeps is dropped up to its line break, never held in memory whole.
// Also which relays a page may reach under its Content-Security-Policy, and what a refusal tells
// of when to ask again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  LineReader, RelayError, lineLengthMax, poll, publish, reachableFrom, stream,
} from '../../web/phone/relay.js';

const event = (id, message = id) => JSON.stringify({ id, time: 1700000000, event: 'message', message });

// Every line the reader gives for `chunks`, the end of the stream included.
function linesOf(chunks, lengthMax) {
  const reader = new LineReader(lengthMax);
  return [...chunks.flatMap((chunk) => reader.push(chunk)), ...reader.end()];
}

test('lines across chunks, and lines over the limit dropped up to their break', () => {
  const cases = [
    [['ab\ncd', 'ef\n', 'gh'], ['ab', 'cdef', 'gh']],
    [['1234', '5678\n'], ['12345678']],
    [['123456789\nok\n'], ['ok']],
    [['12345', '6789', '\nok\n'], ['ok']],
    [['12345', '6789', 'abc', 'def\u2028ok'], ['ok']],
    [['ok\n123', '456789'], ['ok']],
    [['ok\n12345678', '9\nnext'], ['ok', 'next']],
  ];
  for (const [chunks, lines] of cases) assert.deepEqual(linesOf(chunks, 8), lines, JSON.stringify(chunks));
});

test('a line without a break keeps no more than the limit in memory', () => {
  const reader = new LineReader();
  const chunk = 'x'.repeat(64 * 1024);
  for (let read = 0; read < 4 * lineLengthMax; read += chunk.length) {
    assert.deepEqual(reader.push(chunk), []);
    assert.ok(reader.buffered <= lineLengthMax, `${reader.buffered} characters kept after ${read + chunk.length}`);
  }
  assert.deepEqual(reader.push(`\n${event('a')}\n`), [event('a')]);
  assert.equal(reader.buffered, 0);
});

test('the stream passes over an event line longer than the limit and reads the next', async () => {
  const encoder = new TextEncoder();
  function* body() {
    yield `${event('before')}\n`;
    const big = event('big', 'y'.repeat(2 * lineLengthMax));
    for (let i = 0; i < big.length; i += 50000) yield big.slice(i, i + 50000);
    yield `\n${event('after')}\n${event('last')}`;
  }
  const chunks = body();
  const fetchImpl = async () => new Response(new ReadableStream({
    pull(controller) {
      const next = chunks.next();
      if (next.done) controller.close();
      else controller.enqueue(encoder.encode(next.value));
    },
  }));
  const seen = [];
  await stream('http://127.0.0.1:9', 't', undefined, (e) => { seen.push(e.id); }, { fetchImpl });
  assert.deepEqual(seen, ['before', 'after', 'last']);
});

test('a page reaches relays over https anywhere, and plain http only on its own origin', () => {
  const cases = [
    ['https://relay.example', 'https://phone.example', true],
    ['HTTPS://relay.example:8443/ntfy/', 'https://phone.example', true],
    ['https://relay.example', 'http://localhost:8080', true],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080', true],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080', true],
    ['http://127.0.0.1:8081', 'http://127.0.0.1:8080', false],
    ['http://localhost:8080', 'http://127.0.0.1:8080', false],
    ['http://phone.example', 'https://phone.example', false],
    ['http://127.0.0.1:8080', 'https://phone.example', false],
    ['not a URL', 'https://phone.example', false],
  ];
  for (const [relay, page, reachable] of cases) assert.equal(reachableFrom(relay, page), reachable, `${relay} from ${page}`);
});

test('a refusal carries the Retry-After the page may read, in seconds', async () => {
  const inAMinute = new Date(Date.now() + 60_000).toUTCString();
  const cases = [
    [{ 'Retry-After': '120' }, 120],
    [{ 'Retry-After': ' 7 ' }, 7],
    [{ 'Retry-After': inAMinute }, 60],
    [{ 'Retry-After': 'Sun, 06 Nov 1994 08:49:37 GMT' }, 0],
    [{ 'Retry-After': 'soon' }, null],
    [{ 'Retry-After': '-5' }, null],
    [{}, null],
  ];
  for (const [headers, seconds] of cases) {
    const fetchImpl = async () => new Response('{"http":429}', { status: 429, headers });
    for (const call of [
      () => publish('http://127.0.0.1:9', 't', 'x', { fetchImpl }),
      () => poll('http://127.0.0.1:9', 't', { id: 'a' }, { fetchImpl }),
      () => stream('http://127.0.0.1:9', 't', undefined, () => {}, { fetchImpl }),
    ]) {
      const error = await call().then(() => null, (e) => e);
      assert.ok(error instanceof RelayError, JSON.stringify(headers));
      assert.equal(error.status, 429);
      if (seconds === 60) assert.ok(error.retryAfter >= 59 && error.retryAfter <= 60, `${error.retryAfter}`);
      else assert.equal(error.retryAfter, seconds, JSON.stringify(headers));
    }
  }
});

test('a stream whose signal has aborted already rejects with its reason and asks nothing', async () => {
  const controller = new AbortController();
  const reason = new Error('stopped');
  controller.abort(reason);
  let asked = 0;
  const fetchImpl = async () => {
    asked += 1;
    return new Response(`${event('a')}\n`);
  };
  const seen = [];
  const error = await stream('http://127.0.0.1:9', 't', undefined, (e) => { seen.push(e.id); }, { signal: controller.signal, fetchImpl })
    .then(() => null, (e) => e);
  assert.deepEqual({ error, asked, seen }, { error: reason, asked: 0, seen: [] });
});

// The web phone's reading of a relay's event stream: lines split across network chunks, and a
// line longer than the page keeps is dropped up to its line break, never held in memory whole.
// Also which relays a page may reach under its Content-Security-Policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LineReader, lineLengthMax, reachableFrom, stream } from '../../web/phone/relay.js';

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

// The web phone's follower of a relay topic against a scripted relay (an injected fetch that
// answers each request with the next step of a script): events delivered once each and in
// order, where it resumes after the relay ends or breaks a stream, how long it waits after each
// failure (a 429 above all), and that stop() ends it with no request and no event after it.
import assert from 'node:assert/strict';
import { describe, mock, test } from 'node:test';

import { follow, retryWait, slowDownLast, streamEndWait } from '../../web/phone/follower.js';
import { RelayError } from '../../web/phone/relay.js';

const relayURL = 'http://127.0.0.1:9';
const line = (id, event = 'message') => JSON.stringify({ id, time: 1700000000, event, message: `m-${id}` });
const encoder = new TextEncoder();

// Resolves once `condition()` holds; fails after a generous while. It turns the event loop
// without timers, so it works while a test holds setTimeout.
async function until(condition, what) {
  const end = Date.now() + 10_000;
  while (!condition() && Date.now() < end) await new Promise((resolve) => setImmediate(resolve));
  assert.ok(condition(), `never happened: ${what}`);
}

// Answers of the scripted relay; each is called with the request's abort signal and the ids of
// the events the follower delivered so far.
const polled = (...ids) => async () => new Response(ids.map((id) => `${line(id)}\n`).join(''));
const refused = (status, headers = {}) => async () => new Response('{}', { status, headers });
const unreachable = async () => {
  throw new TypeError('fetch failed');
};
// A stream that sends the events `ids` (a keepalive first) and then, once the follower has
// delivered them, closes or breaks; or that stays open until the request is aborted.
const streamed = (ids, then) => async (signal, delivered) => {
  const chunks = [line('k', 'keepalive'), ...ids.map((id) => line(id))].map((text) => encoder.encode(`${text}\n`));
  return new Response(new ReadableStream({
    start(controller) {
      signal.addEventListener('abort', () => controller.error(signal.reason), { once: true });
    },
    async pull(controller) {
      if (chunks.length > 0) {
        controller.enqueue(chunks.shift());
      } else if (then === 'open') {
        await new Promise(() => {});
      } else {
        await until(() => ids.every((id) => delivered.includes(id)), `${ids} delivered`);
        if (then === 'close') controller.close();
        else controller.error(new TypeError('network connection lost'));
      }
    },
  }));
};

// "poll <since>" or "stream <since>" for a request to the relay.
function requestName(url) {
  const { searchParams } = new URL(url);
  return `${searchParams.get('poll') === '1' ? 'poll' : 'stream'} ${searchParams.get('since')}`;
}

// A relay answering the nth request with the nth answer of `answers`; a request past the script
// fails the test.
function scriptedRelay(answers, delivered) {
  const asked = [];
  const fetchImpl = async (url, { signal }) => {
    asked.push(requestName(url));
    const answer = answers[asked.length - 1];
    assert.ok(answer, `a request past the script: ${asked.join(', ')}`);
    return answer(signal, delivered);
  };
  return { asked, fetchImpl };
}

// Follows `position` on a relay playing `script` ([expected request, answer] rows) until the
// script's last answer is under way, then stops. What the follower did: the events it delivered,
// the requests it made, the waits it asked for and the problems it reported.
async function run(position, script, { onEvent = () => {}, now } = {}) {
  const seen = { events: [], waits: [], problems: [] };
  const relay = scriptedRelay(script.map(([, answer]) => answer), seen.events);
  const follower = follow({ relay: relayURL, topic: 't', position }, {
    onEvent: async (event) => {
      await onEvent(event);
      seen.events.push(event.id);
    },
    onProblem: (error) => seen.problems.push(error instanceof RelayError ? error.status : error.name),
  }, {
    fetchImpl: relay.fetchImpl,
    now,
    wait: async (ms) => { seen.waits.push(ms); },
  });
  await until(() => relay.asked.length === script.length, `${script.length} requests`);
  // Time for the last answer's events to arrive.
  await new Promise((resolve) => setTimeout(resolve, 20));
  follower.stop();
  await follower.done;
  assert.deepEqual(relay.asked, script.map(([request]) => request), 'the requests made');
  return seen;
}

describe('following a topic', { timeout: 20000 }, () => {
  test('delivers events once each, in order, and resumes after the last one read', async () => {
    const seen = await run('a', [
      ['poll a', polled('b', 'c')],
      ['stream c', streamed(['d', 'e'], 'close')],
      ['poll e', polled()],
      ['stream e', streamed(['f'], 'open')],
    ]);
    assert.deepEqual(seen, { events: ['b', 'c', 'd', 'e', 'f'], waits: [streamEndWait], problems: [] });
  });

  test('takes one event at a time', async () => {
    let inside = 0;
    let most = 0;
    const seen = await run('a', [
      ['poll a', polled('b', 'c')],
      ['stream c', streamed(['d', 'e', 'f'], 'open')],
    ], {
      onEvent: async () => {
        inside += 1;
        most = Math.max(most, inside);
        await new Promise((resolve) => setTimeout(resolve, 2));
        inside -= 1;
      },
    });
    assert.deepEqual(seen.events, ['b', 'c', 'd', 'e', 'f']);
    assert.equal(most, 1);
  });

  test('without a position, streams from ten seconds ago', async () => {
    const seen = await run(null, [['stream 1699999990', streamed(['a'], 'open')]], { now: () => 1_700_000_000_900 });
    assert.deepEqual(seen.events, ['a']);
  });

  test('after failures, waits longer each time and far longer for a relay that asks to slow down', async () => {
    const seen = await run('a', [
      ['poll a', polled()],
      ['stream a', streamed(['x'], 'break')], // an event starts the waits afresh: 1 s
      ['poll x', unreachable], // 2 s
      ['poll x', refused(429)], // 30 s, the least for a 429
      ['poll x', refused(429, { 'Retry-After': '120' })], // what the relay asked
      ['poll x', refused(500)], // back to at most 30 s
      ['poll x', polled()],
      ['stream x', streamed(['y'], 'close')], // an event, then the pause after a closed stream
      ['poll y', unreachable], // 1 s again after the event
      ['poll y', polled()],
      ['stream y', streamed([], 'open')],
    ]);
    assert.deepEqual(seen.events, ['x', 'y']);
    assert.deepEqual(seen.problems, ['TypeError', 'TypeError', 429, 429, 500, 'TypeError']);
    assert.deepEqual(seen.waits, [1000, 2000, 30000, 120000, 30000, streamEndWait, 1000]);
  });

  test('an event the page fails to take is taken again after the wait', async () => {
    let failures = 1;
    const seen = await run('a', [
      ['poll a', polled('b', 'c')],
      ['poll b', polled('c')],
      ['stream c', streamed([], 'open')],
    ], {
      onEvent: (event) => {
        if (event.id === 'c' && failures-- > 0) throw new Error('the store is full');
      },
    });
    assert.deepEqual(seen, { events: ['b', 'c'], waits: [1000], problems: ['Error'] });
  });
});

describe('stopping', { timeout: 20000 }, () => {
  // Starts a follower from position 'a' on a relay giving `answers`.
  function started(answers, wait) {
    const events = [];
    const problems = [];
    const relay = scriptedRelay(answers, events);
    const follower = follow({ relay: relayURL, topic: 't', position: 'a' }, {
      onEvent: (event) => { events.push(event.id); },
      onProblem: (error) => { problems.push(error); },
    }, { fetchImpl: relay.fetchImpl, wait });
    return { follower, asked: relay.asked, events, problems };
  }

  test('while a stream is open', async () => {
    const { follower, asked, events, problems } = started([polled(), streamed(['b'], 'open')]);
    await until(() => events.length === 1, 'the streamed event');
    follower.stop();
    await follower.done;
    assert.deepEqual({ asked, events, problems }, { asked: ['poll a', 'stream a'], events: ['b'], problems: [] });
  });

  test('while it waits after a failure', async () => {
    let waiting = false;
    const wait = (ms, signal) => new Promise((resolve) => {
      waiting = true;
      signal.addEventListener('abort', resolve, { once: true });
    });
    const { follower, asked, problems } = started([unreachable], wait);
    await until(() => waiting, 'the wait');
    follower.stop();
    await follower.done;
    assert.deepEqual(asked, ['poll a']);
    assert.equal(problems.length, 1);
  });

  test('while a poll is under way: its events are dropped and no stream follows', async () => {
    let answerPoll;
    const { follower, asked, events, problems } = started([() => new Promise((resolve) => { answerPoll = resolve; })]);
    await until(() => answerPoll, 'the poll');
    follower.stop();
    answerPoll(new Response(`${line('b')}\n${line('c')}\n`));
    await follower.done;
    assert.deepEqual({ asked, events, problems }, { asked: ['poll a'], events: [], problems: [] });
  });

  test('the default wait ends when stopped, without its timer firing', async (t) => {
    mock.timers.enable({ apis: ['setTimeout'] });
    t.after(() => mock.timers.reset());
    const { follower, asked, problems } = started([unreachable]);
    await until(() => problems.length === 1, 'the failure');
    follower.stop();
    await follower.done;
    assert.deepEqual(asked, ['poll a']);
  });
});

test('the follower waits longer after each failure, and far longer for a relay that asks to slow down', () => {
  const slowDown = (retryAfter = null) => new RelayError(429, retryAfter);
  const other = new RelayError(500);
  const network = new TypeError('Failed to fetch');
  // [error, the delay before, the wait, the delay after]
  const cases = [
    [network, 1000, 1000, 2000],
    [other, 16000, 16000, 30000],
    [network, 30000, 30000, 30000],
    [slowDown(), 1000, 30000, 60000],
    [slowDown(), 60000, 60000, 120000],
    [slowDown(), 600000, 600000, slowDownLast],
    [slowDown(), slowDownLast, slowDownLast, slowDownLast],
    [slowDown(120), 1000, 120000, 60000],
    [slowDown(0), 1000, 1000, 60000],
    [slowDown(10 ** 9), 1000, 24 * 3600 * 1000, 60000],
    // A failure after a slow-down episode waits no more than other failures do.
    [network, slowDownLast, 30000, 30000],
  ];
  for (const [error, before, wait, next] of cases) {
    assert.deepEqual(retryWait(error, before), { wait, next }, `${error.message} after ${before}`);
  }
});

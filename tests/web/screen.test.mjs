// Which screen the web phone shows for its state, and for which pairing.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenOf } from '../../web/phone/screen.js';

const pairing = (keyID, fields = {}) => ({ keyID, confirmed: false, requested: false, ...fields });

test('the screen and pairing for each state', () => {
  const fresh = pairing('k1');
  const requested = pairing('k2', { requested: true });
  const confirmed = pairing('k3', { confirmed: true });
  const all = [fresh, requested, confirmed];
  // [what, state, screen, pairing]
  const cases = [
    ['nothing paired', { pairings: [], current: null, adding: false }, 'welcome', null],
    ['a key id no longer paired', { pairings: all, current: 'gone', adding: false }, 'welcome', null],
    ['a pairing to confirm', { pairings: all, current: 'k1', adding: false }, 'confirm', fresh],
    ['a requested pairing', { pairings: all, current: 'k2', adding: false }, 'computer', requested],
    ['a confirmed pairing', { pairings: all, current: 'k3', adding: false }, 'computer', confirmed],
    ['adding another computer', { pairings: all, current: 'k3', adding: true }, 'welcome', confirmed],
    ['adding while one awaits confirmation', { pairings: all, current: 'k1', adding: true }, 'welcome', fresh],
  ];
  for (const [what, state, screen, shown] of cases) {
    const result = screenOf(state);
    assert.equal(result.screen, screen, what);
    assert.equal(result.pairing, shown, what);
  }
});

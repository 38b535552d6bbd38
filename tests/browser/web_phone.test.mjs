// The web phone in a real browser: Debian's Chromium, headless, at a phone's viewport, driven by
// puppeteer-core, against the built torvo-relay (serving the page at /phone/) and two agents in
// simulate mode, with torvo-ctl as the desktop app. As root, the agents and torvo-ctl run as
// nobody (simulate mode refuses root). Screenshots of the main screens go to
// TORVO_SCREENSHOTS (default: TORVO_BIN_DIR).
//
// Environment: TORVO_BIN_DIR (the built programs), CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Rig, phoneDir } from './harness.mjs';

let rig;
let relayURL;
let phone;
let page;
let den; // the second computer, still paired after the first test

before(async () => {
  rig = new Rig();
  const relay = rig.start('torvo-relay', ['--listen', '127.0.0.1:0', '--phone-dir', phoneDir]);
  relayURL = (await relay.waitFor(/listening on (http:\/\/\S+)/))[1];
  phone = await rig.openPhone();
  ({ page } = phone);
});

after(async () => {
  await rig?.close();
});

test('the relay serves the page with its own Content-Security-Policy', async () => {
  const response = await fetch(`${relayURL}/phone/`);
  assert.equal(response.status, 200);
  const html = await response.text();
  assert.match(html, /http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'self';[^"]*connect-src 'self'/);
});

test('pair from the web link, wake for 2 hours, end, reload, add a second computer', async () => {
  await page.goto(`${relayURL}/phone/`, { waitUntil: 'load' });
  await page.waitForSelector('#welcome:not([hidden])', { timeout: 10000 });
  await phone.shoot('welcome');

  const desk = await rig.startComputer('desk', relayURL);
  const before = Math.floor(Date.now() / 1000);
  await phone.pairFrom(desk.webLink(), 'Anna’s phone');
  await phone.shoot('paired');
  const paired = desk.status().devices;
  assert.equal(paired.length, 1);
  assert.equal(paired[0].name, 'Anna’s phone', 'the confirming request carries the chosen name');
  assert.ok(paired[0].lastSeen, 'the first request confirms the pairing');

  await page.tap('[data-wake="2"]');
  await phone.waitText('headline', /^Awake until (\w{3} )?\d\d:\d\d/);
  await phone.waitText('notes', /Awake until/);
  const until = desk.status().awakeUntil;
  assert.ok(until >= before + 2 * 3600 && until <= Math.floor(Date.now() / 1000) + 2 * 3600 + 60, `awake until ${until}`);
  await phone.shoot('awake');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await phone.shoot('awake-dark');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  await page.tap('[data-interval="30"]');
  await page.waitForSelector('[data-interval="30"][aria-pressed="true"]', { timeout: 30000 });
  assert.equal(desk.status().config.checkIn, 30);

  await page.tap('#end');
  await phone.waitText('headline', /^Asleep$/);
  assert.equal(desk.status().awakeUntil, undefined, desk.log());
  assert.ok(!(await phone.visible('pending')), 'the End was answered');

  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#computer:not([hidden])', { timeout: 10000 });
  assert.equal(await phone.text('headline'), 'Asleep', 'the stored report shows at once');
  await page.tap('#refresh');
  await phone.waitText('notes', /./);
  await page.waitForFunction(() => document.getElementById('pending').hidden, { timeout: 30000 });

  den = await rig.startComputer('den', relayURL);
  await phone.pairFrom(den.webLink(), 'Anna’s phone');
  assert.equal(den.status().devices.length, 1);
  const options = await page.$$eval('#computer-select option', (all) => all.map((o) => [o.value, o.selected]));
  assert.equal(options.length, 2);
  await phone.shoot('two-computers');

  // Back to the first computer: its stored state and its buttons reach it, not the second.
  const first = options.find(([, selected]) => !selected)[0];
  await page.select('#computer-select', first);
  await phone.waitText('headline', /^Asleep$/);
  await page.tap('[data-wake="1"]');
  await phone.waitText('headline', /^Awake until/);
  assert.ok(desk.status().awakeUntil);
  assert.equal(den.status().awakeUntil, undefined);

  await page.tap('.manage summary');
  await page.tap('#forget');
  await page.tap('#forget');
  await page.waitForFunction(() => document.querySelectorAll('#computer-select option').length === 1, { timeout: 10000 });
  assert.equal(phone.refusals(), '');
});

test('a broken pairing link is refused with a sentence, and the page stays usable', async () => {
  await page.goto(`${relayURL}/phone/#${encodeURIComponent('torvo://pair?v=2')}`, { waitUntil: 'load' });
  await phone.waitText('banner', /version 2/, 10);
  assert.ok(!page.url().includes('#'));
  assert.ok(await phone.visible('computer'), 'the paired computer is still shown');
});

test('a new link for a paired computer: Cancel keeps the pairing as it was, Pair replaces it', async () => {
  const stored = await phone.computerOptions();
  assert.equal(stored.length, 1, 'the first test leaves one computer paired');
  const link = den.webLink();
  await page.goto(link, { waitUntil: 'load' });
  await page.waitForSelector('#confirm:not([hidden])', { timeout: 10000 });
  await page.tap('#confirm-cancel');
  await page.waitForSelector('#computer:not([hidden])', { timeout: 10000 });

  // After a reload the stored pairing is the old one, and the computer still answers it.
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#computer:not([hidden])', { timeout: 10000 });
  assert.deepEqual(await phone.computerOptions(), stored);
  await page.tap('#refresh');
  await page.waitForFunction(() => document.getElementById('pending').hidden && document.querySelector('#notes li:not(.problem)'),
    { timeout: 30000 });

  await phone.pairFrom(link, 'Anna’s phone');
  const replaced = await phone.computerOptions();
  assert.equal(replaced.length, 1, 'the confirmed key takes the place of the old one');
  assert.notEqual(replaced[0], stored[0]);
  assert.equal(phone.refusals(), '');
});

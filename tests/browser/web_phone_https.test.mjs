// The web phone over https, where browsers give it WebCrypto: served by torvo-relay's TLS
// listener, and from a second https origin (a static site, as any static host would serve
// web/phone/) with the relay on the first. Chromium trusts the two self-signed certificates by
// their public-key pins.
//
// The agents reach the relay on its plain-http listener: their libcurl trusts only the system's
// certificate authorities. The links the phone opens name the relay's https listener in its
// place (the same relay, the same topics): torvo-ctl does so by itself for a page over https on
// the relay's own host, and with --phone-relay for a page elsewhere.
//
// Environment: as web_phone.test.mjs.
import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { connect } from 'node:tls';
import { Rig, phoneDir, spkiPin } from './harness.mjs';
import { startStaticSite } from './static_site.mjs';

let rig;
let site;
let relay;
let relayHTTP;
let relayHTTPS;
let relayCert;
let chromiumArgs;

// The relay named by the pairing link in the fragment of `webLink`.
function relayOf(webLink) {
  const link = decodeURIComponent(webLink.slice(webLink.indexOf('#') + 1));
  return decodeURIComponent(link.match(/[?&]r=([^&]*)/)[1]);
}

// The fingerprint of the certificate the TLS listener at `url` presents.
function servedFingerprint(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolveFingerprint, reject) => {
    const socket = connect({ host: hostname, port: Number(port), rejectUnauthorized: false }, () => {
      resolveFingerprint(socket.getPeerCertificate().fingerprint256);
      socket.end();
    });
    socket.once('error', reject);
  });
}

before(async () => {
  rig = new Rig();
  const cert = join(rig.scratch, 'relay-cert.pem');
  relay = rig.start('torvo-relay', ['--listen', '127.0.0.1:0', '--listen-tls', '127.0.0.1:0',
    '--tls-cert', cert, '--tls-key', join(rig.scratch, 'relay-key.pem'), '--tls-self-signed', '--phone-dir', phoneDir]);
  relayHTTP = (await relay.waitFor(/listening on (http:\/\/\S+)/))[1];
  relayHTTPS = (await relay.waitFor(/listening on (https:\/\/\S+)/))[1];
  relayCert = readFileSync(cert, 'utf8');
  const siteFolder = join(rig.scratch, 'site');
  mkdirSync(siteFolder);
  site = await startStaticSite({ root: phoneDir, prefix: '/apps/torvo/', certFolder: siteFolder });
  chromiumArgs = [`--ignore-certificate-errors-spki-list=${spkiPin(relayCert)},${spkiPin(site.cert)}`];
});

after(async () => {
  await site?.close();
  await rig?.close();
});

test('the relay prints the fingerprint of the certificate it made and serves', async () => {
  const printed = (await relay.waitFor(/certificate SHA-256 fingerprint: ([0-9A-F:]+)/))[1];
  assert.equal(printed, new X509Certificate(relayCert).fingerprint256);
  assert.equal(await servedFingerprint(relayHTTPS), printed);
});

const origins = [
  { name: 'served by the relay over https', page: () => `${relayHTTPS}/phone/`, phoneRelay: undefined },
  { name: 'from another https origin', page: () => site.url, phoneRelay: () => relayHTTPS },
];
for (const [index, origin] of origins.entries()) {
  test(`the page ${origin.name}: pair, wake for 2 hours, end`, async () => {
    const phone = await rig.openPhone(chromiumArgs);
    const { page } = phone;
    const relayResponses = [];
    page.on('response', (r) => { if (r.url().startsWith(`${relayHTTPS}/rr-`)) relayResponses.push(r); });
    const computer = await rig.startComputer(`computer-${index}`, relayHTTP, origin.page());
    const webLink = computer.webLink(origin.phoneRelay?.());
    assert.equal(relayOf(webLink), relayHTTPS, 'the page\'s link names the relay\'s https side');
    await phone.pairFrom(webLink, 'Anna’s phone');
    assert.equal(new URL(page.url()).origin, new URL(origin.page()).origin);
    assert.equal(computer.status().devices[0]?.name, 'Anna’s phone');

    // From here the service worker controls the page; relay calls still go past it.
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 10000 });
    await page.tap('[data-wake="2"]');
    await phone.waitText('headline', /^Awake until/);
    assert.ok(computer.status().awakeUntil > Date.now() / 1000 + 3600, 'the Wake reached the computer');
    await page.tap('#end');
    await phone.waitText('headline', /^Asleep$/);
    assert.equal(computer.status().awakeUntil, undefined, computer.log());

    assert.ok(relayResponses.some((r) => r.request().method() === 'POST'), 'the page published on the https relay');
    assert.deepEqual(relayResponses.filter((r) => r.fromServiceWorker()).map((r) => r.url()), []);
    assert.deepEqual(phone.problems, []);
    await page.close();
  });
}

test('from another origin, a pairing link with a plain-http relay is refused, and the policy blocks such relays', async () => {
  const phone = await rig.openPhone(chromiumArgs);
  const { page } = phone;
  const computer = await rig.startComputer('computer-plain', relayHTTP, site.url);
  await page.goto(site.url, { waitUntil: 'load' });
  const stored = await phone.computerOptions();
  await page.goto(computer.webLink(relayHTTP), { waitUntil: 'load' });
  await phone.waitText('banner', /plain http/, 10);
  assert.ok(!(await phone.visible('confirm')), 'nothing is offered to confirm');
  assert.deepEqual(await phone.computerOptions(), stored, 'nothing was kept');

  const fetched = (url) => page.evaluate((u) => fetch(u, { cache: 'no-store' }).then((r) => r.status, (e) => e.name), url);
  assert.equal(await fetched(`${relayHTTP}/v1/health`), 'TypeError');
  assert.match(phone.refusals(), /Content Security Policy directive: "connect-src 'self' https:"/);
  assert.equal(await fetched(`${relayHTTPS}/v1/health`), 200);
  await page.close();
});

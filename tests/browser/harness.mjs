// What the web phone's browser tests share: a Rig is one test file's scratch folder, holding
// copies of the built programs (so that nobody may run them when the tests run as root), the
// programs it started, the simulated computers (an agent in simulate mode and torvo-ctl as the
// desktop app) and one headless Chromium; a Phone is one page in that Chromium at a phone's
// viewport, with the steps the tests drive it by and the problems (console errors, CSP refusals,
// uncaught errors) it reported. Node's test runner calls all of it from its one thread.
//
// Environment: TORVO_BIN_DIR (the built programs), CHROMIUM (default /usr/bin/chromium),
// TORVO_SCREENSHOTS (default: TORVO_BIN_DIR).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const phoneDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../web/phone');
const binDir = process.env.TORVO_BIN_DIR;
const shots = process.env.TORVO_SCREENSHOTS || binDir;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const nobody = 65534;
const asUser = process.getuid() === 0 ? { uid: nobody, gid: nobody } : {};
const phoneUA =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36';
const viewport = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

// The value Chromium's --ignore-certificate-errors-spki-list takes for a PEM certificate: the
// base64 of the SHA-256 of its public key's DER SubjectPublicKeyInfo.
export function spkiPin(pem) {
  const spki = new X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

export class Rig {
  scratch = mkdtempSync(join(tmpdir(), 'torvo-web-phone-'));
  children = [];
  browser = null;

  constructor() {
    assert.ok(binDir, 'TORVO_BIN_DIR names the folder of the built programs');
    chmodSync(this.scratch, 0o755);
    for (const program of ['torvo-relay', 'torvo-agent', 'torvo-ctl']) {
      copyFileSync(join(binDir, program), join(this.scratch, program));
      chmodSync(join(this.scratch, program), 0o755);
    }
  }

  // A started program of the scratch folder; `waitFor` resolves with the first match of
  // `pattern` in its output.
  start(program, args, options = {}) {
    const child = spawn(join(this.scratch, program), args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.children.push(child);
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.waitFor = (pattern, seconds = 10) => new Promise((resolveMatch, reject) => {
      const check = () => {
        const match = child.output.match(pattern);
        if (match) {
          clearInterval(timer);
          resolveMatch(match);
        }
      };
      const timer = setInterval(check, 50);
      setTimeout(() => {
        clearInterval(timer);
        reject(new Error(`${program} did not print ${pattern} in ${seconds} s:\n${child.output}`));
      }, seconds * 1000);
      check();
    });
    return child;
  }

  // One simulated computer: an agent with its own home on `relay`, and torvo-ctl to reach it.
  // `webLink` is the pairing link `torvo-ctl pair --web` makes for the page at `pageURL`, with
  // `--phone-relay` when a relay for the phone is given.
  async startComputer(name, relay, pageURL = `${relay}/phone/`) {
    const home = join(this.scratch, name);
    mkdirSync(home, { mode: 0o700 });
    if (asUser.uid !== undefined) chownSync(home, nobody, nobody);
    const agent = this.start('torvo-agent', ['--simulate', '--home', home, '--relay', relay, '--poll-seconds', '2'], asUser);
    for (let i = 0; i < 400 && !existsSync(join(home, 'agent.sock')); i += 1) await new Promise((r) => setTimeout(r, 25));
    assert.ok(existsSync(join(home, 'agent.sock')), `the agent did not start:\n${agent.output}`);
    const ctl = (...args) => execFileSync(join(this.scratch, 'torvo-ctl'), args, {
      encoding: 'utf8',
      env: { ...process.env, TORVO_AGENT_SOCKET: join(home, 'agent.sock'), TZ: 'UTC' },
      ...asUser,
    });
    return {
      ctl,
      status: () => JSON.parse(ctl('status', '--json')),
      webLink: (phoneRelay) => ctl('pair', '--web', pageURL, ...(phoneRelay ? ['--phone-relay', phoneRelay] : []))
        .match(/^web: (\S+)$/m)[1],
      log: () => readFileSync(join(home, 'logs', 'agent.log'), 'utf8'),
    };
  }

  // A new page in this rig's Chromium, started on first use with `chromiumArgs` added.
  async openPhone(chromiumArgs = []) {
    this.browser ??= await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: join(this.scratch, 'profile'),
      args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', ...chromiumArgs],
    });
    const page = await this.browser.newPage();
    await page.emulate({ viewport, userAgent: phoneUA });
    return new Phone(page);
  }

  async close() {
    await this.browser?.close();
    for (const child of this.children) child.kill('SIGTERM');
    await Promise.all(this.children.map((c) => (c.exitCode === null ? new Promise((r) => c.on('exit', r)) : null)));
    rmSync(this.scratch, { recursive: true, force: true });
  }
}

export class Phone {
  problems = []; // console errors, CSP refusals and uncaught errors seen by the page

  constructor(page) {
    this.page = page;
    page.on('console', (m) => { if (m.type() === 'error') this.problems.push(m.text()); });
    page.on('pageerror', (e) => this.problems.push(e.message));
  }

  text(id) {
    return this.page.$eval(`#${id}`, (e) => e.textContent);
  }

  visible(id) {
    return this.page.$eval(`#${id}`, (e) => !e.hidden);
  }

  computerOptions() {
    return this.page.$$eval('#computer-select option', (all) => all.map((o) => o.value));
  }

  // The problems that are CSP refusals or uncaught errors, one a line ('' for none).
  refusals() {
    return this.problems.filter((p) => /Content Security Policy|Uncaught/.test(p)).join('\n');
  }

  // Waits until the element's text matches; on time-out the error shows what the page said.
  async waitText(id, pattern, seconds = 30) {
    try {
      await this.page.waitForFunction(
        (elementID, source) => new RegExp(source).test(document.getElementById(elementID)?.textContent ?? ''),
        { timeout: seconds * 1000 }, id, pattern.source,
      );
    } catch (error) {
      const said = await this.page.evaluate(() => ['headline', 'pending', 'notes', 'banner']
        .map((i) => `${i}: ${document.getElementById(i)?.textContent}`).join('\n'));
      throw new Error(`#${id} never matched ${pattern}:\n${said}\n${this.problems.join('\n')}`, { cause: error });
    }
  }

  shoot(name) {
    return this.page.screenshot({ path: join(shots, `web-phone-${name}.png`) });
  }

  // Opens the page with a computer's web link and confirms the pairing under `phoneName`.
  async pairFrom(link, phoneName) {
    const { page } = this;
    await page.goto(link, { waitUntil: 'load' });
    await page.waitForSelector('#confirm:not([hidden])', { timeout: 10000 });
    assert.ok(!page.url().includes('#'), `the pairing link left the address bar: ${page.url()}`);
    await page.$eval('#phone-name', (e) => { e.value = ''; });
    await page.type('#phone-name', phoneName);
    await page.tap('#confirm-pair');
    // Answered: the computer's card is up, nothing is waiting and its report says asleep.
    await page.waitForFunction(() => !document.getElementById('computer').hidden && document.getElementById('pending').hidden,
      { timeout: 30000 });
    await this.waitText('headline', /^Asleep$/);
  }
}

// The web phone's service worker keeps the whole app shell: every file the page loads (from
// index.html, the manifest, the stylesheet and the scripts' imports, followed to the end) is in
// the list the worker caches on install, and that list names only files that exist. The list is
// read by running sw.js's install handler against a recording cache, so the test sees what the
// worker really asks for.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const phoneDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../web/phone');
const scope = 'https://phone.example/phone/';
const read = (name) => readFileSync(join(phoneDir, name), 'utf8');

// The paths sw.js's install handler hands to the cache.
async function cachedOnInstall() {
  const handlers = {};
  let added = null;
  const self = {
    registration: { scope },
    addEventListener: (type, handler) => { handlers[type] = handler; },
    skipWaiting: async () => {},
  };
  const caches = { open: async () => ({ addAll: async (paths) => { added = paths; } }) };
  vm.runInNewContext(read('sw.js'), { self, caches, URL, Promise });
  let installed;
  handlers.install({ waitUntil: (promise) => { installed = promise; } });
  await installed;
  assert.ok(Array.isArray(added), 'the install handler caches a list of paths');
  return Array.from(added, String); // out of the worker's realm, so that deepEqual compares values
}

// The file under web/phone/ a page address stands for (the folder itself is index.html).
function fileOf(url) {
  const path = new URL(url).pathname;
  assert.ok(path.startsWith(new URL(scope).pathname), `${url} lies outside the page's folder`);
  const name = decodeURIComponent(path.slice(new URL(scope).pathname.length));
  return name === '' ? 'index.html' : name;
}

// Every address (resolved against the scope) that one file of the page refers to.
function referencesOf(name) {
  const text = read(name);
  const patterns = {
    html: [/<(?:link|script|img)\b[^>]*?\b(?:href|src)="([^"]+)"/g],
    css: [/url\(\s*['"]?([^'")]+)['"]?\s*\)/g, /@import\s+['"]([^'"]+)['"]/g],
    js: [/\bimport\s[^'"]*?\bfrom\s*['"]([^'"]+)['"]/g, /\bimport\s*['"]([^'"]+)['"]/g, /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
      /\bexport\s[^'"]*?\bfrom\s*['"]([^'"]+)['"]/g],
  };
  const kind = name.split('.').pop();
  if (kind === 'webmanifest') {
    const manifest = JSON.parse(text);
    return [manifest.start_url, ...manifest.icons.map((icon) => icon.src)].map((ref) => new URL(ref, scope).href);
  }
  return (patterns[kind] ?? []).flatMap((pattern) => [...text.matchAll(pattern)].map((m) => new URL(m[1], new URL(name, scope)).href));
}

// Every address the page loads, from index.html on.
function pageLoads() {
  const seen = new Set([scope]);
  const queue = [scope];
  while (queue.length > 0) {
    const name = fileOf(queue.shift());
    for (const url of referencesOf(name)) {
      if (!seen.has(url)) {
        seen.add(url);
        queue.push(url);
      }
    }
  }
  return seen;
}

test('the reference reader finds what the page and its modules load', () => {
  const loads = [...pageLoads()].map(fileOf);
  for (const name of ['index.html', 'style.css', 'app.js', 'manifest.webmanifest', 'icon.svg', 'icon-192.png', 'icon-512.png',
    'relay.js', 'text.js', 'envelope.js', 'messages.js', 'pairing.js']) {
    assert.ok(loads.includes(name), `${name} in ${loads.join(' ')}`);
  }
});

test('the service worker caches every file the page loads', async () => {
  const cached = new Set((await cachedOnInstall()).map((path) => new URL(path, scope).href));
  const missing = [...pageLoads()].filter((url) => !cached.has(url)).map(fileOf);
  assert.deepEqual(missing, [], 'loaded by the page but not kept by the service worker');
});

test('the service worker caches no file that does not exist', async () => {
  const absent = (await cachedOnInstall()).map((path) => fileOf(new URL(path, scope).href))
    .filter((name) => !existsSync(join(phoneDir, name)) || !statSync(join(phoneDir, name)).isFile());
  assert.deepEqual(absent, []);
});

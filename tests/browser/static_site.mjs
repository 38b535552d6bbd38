// A static https site on 127.0.0.1 for the browser tests: serves the files of one folder under a
// path prefix, as any static host would serve the web phone, with a self-signed certificate
// that the `openssl` command makes in a given folder. GET and HEAD only; no folder listings;
// nothing outside the folder.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { extname, join, resolve, sep } from 'node:path';

const contentTypes = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.webmanifest', 'application/manifest+json'],
  ['.json', 'application/json'],
  ['.svg', 'image/svg+xml'],
  ['.png', 'image/png'],
]);

// Makes key.pem and cert.pem in `folder`: a P-256 key and a certificate for 127.0.0.1.
function makeCertificate(folder) {
  const key = join(folder, 'key.pem');
  const cert = join(folder, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'pipe' });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

// The file of `root` that the request path names below `prefix`, or null.
function fileFor(root, prefix, rawPath) {
  if (!rawPath.startsWith(prefix)) return null;
  let relative;
  try {
    relative = decodeURIComponent(rawPath.slice(prefix.length));
  } catch {
    return null;
  }
  if (relative === '') relative = 'index.html';
  const file = resolve(root, relative);
  if (!file.startsWith(root + sep)) return null;
  try {
    return statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// Serves `root` under `prefix` (which ends with "/") at https://127.0.0.1 on a free port, its
// certificate made in `certFolder`. Resolves with { url, cert (PEM text), close() } once listening.
export function startStaticSite({ root, prefix, certFolder }) {
  const tls = makeCertificate(certFolder);
  const folder = resolve(root);
  const server = createServer(tls, (request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      response.writeHead(405, { Allow: 'GET, HEAD' }).end();
      return;
    }
    const file = fileFor(folder, prefix, new URL(request.url, 'https://127.0.0.1').pathname);
    if (file === null) {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
      return;
    }
    const body = readFileSync(file);
    response.writeHead(200, {
      'Content-Type': contentTypes.get(extname(file)) ?? 'application/octet-stream',
      'Content-Length': body.length,
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    response.end(request.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolveSite, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolveSite({
        url: `https://127.0.0.1:${server.address().port}${prefix}`,
        cert: tls.cert.toString(),
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(done);
        }),
      });
    });
  });
}

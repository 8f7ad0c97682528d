// The demo ticket bridge: the organisation's small web service that turns a
// user's access token into a one-time VPN ticket, for the demo stack and the
// end-to-end tests. It also plays the two other outside services the tray
// client needs around it on loopback:
//
//   POST /api/vpn/ticket        Authorization: Bearer <access token>
//       The token must be an RS256 JWT signed by one of the identity
//       provider's published keys (<issuer>/protocol/openid-connect/certs),
//       issued by <issuer>, for the audience urn:corvex:ticket-bridge, and not
//       expired. Answers {"username": <sub>, "ticket": <fresh random ticket>}
//       or 401 with a short text.
//   POST /remote/logincheck     username=…&credential=…&realm=…&ajax=1
//       The gateway's side of the ticket, as the gateway simulator (a stand-in
//       openfortivpn) asks it, with the body the real openfortivpn sends: a
//       ticket is good once, for the user it was issued to, for two minutes.
//       Answers "ret=1,…" or 401 with "ret=0,reason=…".
//   GET  /corvex/latest.json    with --latest-version V: {"version": V}, so
//       the client's update check has a download server that says it is
//       current.
//
//   node bridge.js --issuer URL [--host 127.0.0.1] [--port 0] [--latest-version V]
//                  [--hold-dir DIR]
//
// With --hold-dir, tests hold the answers so that the client's intermediate
// states stay on screen until they have looked: while DIR/hold-tickets
// exists, ticket requests wait before they are answered; while
// DIR/hold-logins exists, login checks do.
//
// Once listening it prints "listening on http://HOST:PORT" on standard output;
// everything else (one line per ticket issued, accepted or refused) goes to
// standard error. Tickets live in memory only.
import { randomBytes } from 'node:crypto';
import { existsSync, watch } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { createRemoteJWKSet, errors as joseErrors, jwtVerify } from 'jose';

const AUDIENCE = 'urn:corvex:ticket-bridge';
const TICKET_LIFETIME_MS = 120_000;
const MAX_FORM_BYTES = 16 * 1024;

function options() {
  const { values } = parseArgs({
    options: {
      issuer: { type: 'string' },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '0' },
      'latest-version': { type: 'string' },
      'hold-dir': { type: 'string' },
    },
  });
  if (!values.issuer) throw new Error('--issuer URL is required');
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`not a port number: ${values.port}`);
  return {
    issuer: values.issuer, host: values.host, port, latestVersion: values['latest-version'], holdDir: values['hold-dir'],
  };
}

// Resolves once `name` is absent from `dir` (at once without a directory).
async function whileHeld(dir, name) {
  if (!dir) return;
  const path = join(dir, name);
  while (existsSync(path)) {
    await new Promise((resolve) => {
      const watcher = watch(dir, () => {
        watcher.close();
        resolve();
      });
      if (!existsSync(path)) {
        watcher.close();
        resolve();
      }
    });
  }
}

const log = (line) => process.stderr.write(`${line}\n`);

function send(res, status, body, headers = {}) {
  const type = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(typeof body === 'string' ? `${body}\n` : JSON.stringify(body));
}

// Why a token was refused, in a few words for the 401 body and the log.
function refusal(error) {
  if (error instanceof joseErrors.JWTExpired) return 'token expired';
  if (error instanceof joseErrors.JWTClaimValidationFailed) return `token claim ${error.claim} rejected`;
  if (error instanceof joseErrors.JWSSignatureVerificationFailed) return 'bad token signature';
  if (error instanceof joseErrors.JWKSNoMatchingKey) return 'token signed by an unknown key';
  if (error instanceof joseErrors.JOSEAlgNotAllowed) return 'token algorithm not allowed';
  return 'invalid token';
}

// A failure to fetch the provider's keys is the bridge's problem, not the
// caller's: it must not read as a bad token.
function isKeyFetchFailure(error) {
  return error instanceof joseErrors.JWKSTimeout || error instanceof joseErrors.JWKSInvalid ||
    error instanceof TypeError || error?.code === 'ERR_JOSE_GENERIC';
}

class Tickets {
  #byTicket = new Map();
  #serial = 0;

  issue(username) {
    this.#prune();
    const ticket = randomBytes(24).toString('base64url');
    const serial = ++this.#serial;
    this.#byTicket.set(ticket, { username, serial, expires: Date.now() + TICKET_LIFETIME_MS, used: false });
    return { ticket, serial };
  }

  // Marks the ticket used and returns its entry, or returns the reason it
  // cannot be used.
  redeem(username, ticket) {
    const entry = this.#byTicket.get(ticket);
    if (!entry) return { reason: 'unknown ticket' };
    if (entry.used) return { reason: 'ticket already used' };
    if (entry.expires < Date.now()) return { reason: 'ticket expired' };
    if (entry.username !== username) return { reason: 'ticket issued to another user' };
    entry.used = true;
    return { entry };
  }

  #prune() {
    const now = Date.now();
    for (const [ticket, entry] of this.#byTicket) {
      if (entry.expires < now) this.#byTicket.delete(ticket);
    }
  }
}

async function readForm(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_FORM_BYTES) throw new Error('form too large');
    chunks.push(chunk);
  }
  return new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
}

function makeHandler({ issuer, latestVersion, holdDir }) {
  const keys = createRemoteJWKSet(new URL(`${issuer}/protocol/openid-connect/certs`));
  const tickets = new Tickets();

  async function ticket(req, res) {
    const match = /^Bearer +(\S+)$/i.exec(req.headers.authorization ?? '');
    if (!match) {
      log('[demo-bridge] refused a ticket request: no bearer token');
      return send(res, 401, 'missing bearer token', { 'WWW-Authenticate': 'Bearer' });
    }
    let payload;
    try {
      ({ payload } = await jwtVerify(match[1], keys, {
        issuer, audience: AUDIENCE, algorithms: ['RS256'], requiredClaims: ['exp', 'sub'],
      }));
    } catch (error) {
      if (isKeyFetchFailure(error)) {
        log(`[demo-bridge] cannot fetch the identity provider's keys: ${error.message}`);
        return send(res, 503, 'identity provider unreachable');
      }
      const reason = refusal(error);
      log(`[demo-bridge] refused a ticket request: ${reason}`);
      return send(res, 401, reason, { 'WWW-Authenticate': 'Bearer error="invalid_token"' });
    }
    // The name goes into the tunnel's configuration file: one plain line.
    const username = payload.sub;
    if (typeof username !== 'string' || username === '' || /[\x00-\x1f\x7f]/.test(username)) {
      log('[demo-bridge] refused a ticket request: unusable subject');
      return send(res, 401, 'token subject unusable as a VPN user name');
    }
    await whileHeld(holdDir, 'hold-tickets');
    const { ticket: value, serial } = tickets.issue(username);
    log(`[demo-bridge] ticket #${serial} issued to ${username}`);
    return send(res, 200, { username, ticket: value });
  }

  async function loginCheck(req, res) {
    const form = await readForm(req);
    await whileHeld(holdDir, 'hold-logins');
    const username = form.get('username') ?? '';
    const { entry, reason } = tickets.redeem(username, form.get('credential') ?? '');
    if (!entry) {
      log(`[demo-gateway] refused the login of ${JSON.stringify(username)}: ${reason}`);
      return send(res, 401, `ret=0,reason=${reason}`);
    }
    log(`[demo-gateway] ticket #${entry.serial} accepted for ${username} (realm ${form.get('realm') ?? ''})`);
    return send(res, 200, `ret=1,redir=/remote/index,ticket=${entry.serial}`, {
      'Set-Cookie': `SVPNCOOKIE=${randomBytes(16).toString('hex')}; path=/; secure; httponly`,
    });
  }

  return async (req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    if (path === '/api/vpn/ticket') {
      return req.method === 'POST' ? ticket(req, res) : send(res, 405, 'use POST', { Allow: 'POST' });
    }
    if (path === '/remote/logincheck') {
      return req.method === 'POST' ? loginCheck(req, res) : send(res, 405, 'use POST', { Allow: 'POST' });
    }
    if (path === '/corvex/latest.json' && latestVersion && req.method === 'GET') {
      return send(res, 200, { version: latestVersion });
    }
    return send(res, 404, 'not found');
  };
}

async function main() {
  const settings = options();
  const handle = makeHandler(settings);
  const server = createServer((req, res) => {
    handle(req, res).catch((error) => {
      log(`[demo-bridge] request failed: ${error.message}`);
      if (!res.headersSent) send(res, 400, 'bad request');
      else res.end();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(settings.port, settings.host, resolve);
  });
  const { address, port, family } = server.address();
  console.log(`listening on http://${family === 'IPv6' ? `[${address}]` : address}:${port}`);

  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((error) => {
  log(`[demo-bridge] ${error.message}`);
  process.exit(1);
});

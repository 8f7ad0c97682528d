// The demo stack's own parts, as processes: the demo ticket bridge
// (demo/bridge.js) checking access tokens and one-time tickets, and the
// gateway simulator (demo/gateway-simulator/openfortivpn) signing in with
// them. The tokens come from this file's own issuer, whose key the test holds,
// so that it can also make the tokens a real provider never hands out
// (expired, for another audience, signed by a stranger). The end-to-end tests
// run the same parts with the real identity provider.
//
//   node --test tests/e2e/demo_stack.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bridgeScript = join(root, 'demo', 'bridge.js');
const simulator = join(root, 'demo', 'gateway-simulator', 'openfortivpn');
const AUDIENCE = 'urn:corvex:ticket-bridge';
const LIMIT = { timeout: 30_000 };  // a hard deadline for a hung process, not a timing check

const b64url = (value) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');

function makeKey() {
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { privateKey, publicKey, kid: randomUUID() };
}

// Runs a program; resolves with its output once the output has a line that
// matches `ready`, and gives access to its exit.
function run(command, args, { env = {}, ready } = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const result = { child, stdout: '', stderr: '' };
  result.exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  child.stdout.setEncoding('utf8').on('data', (chunk) => { result.stdout += chunk; });
  child.stderr.setEncoding('utf8').on('data', (chunk) => { result.stderr += chunk; });
  result.waitFor = (pattern) => new Promise((resolve, reject) => {
    const check = () => {
      const match = pattern.exec(result.stdout);
      if (match) {
        child.stdout.off('data', check);
        resolve(match);
      }
    };
    child.stdout.on('data', check);
    result.exited.then(({ code }) => reject(new Error(`${command} exited with ${code} before ${pattern}:\n${result.stdout}${result.stderr}`)));
    check();
  });
  if (ready) result.ready = result.waitFor(ready);
  return result;
}

describe('demo stack', () => {
  const key = makeKey();
  const stranger = makeKey();
  let issuerServer;
  let issuer;
  let bridge;
  let bridgeUrl;
  let gateway;
  let stateDir;

  const token = (claims = {}, { signer = key, header = {} } = {}) => {
    const now = Math.floor(Date.now() / 1000);
    const head = b64url({ alg: 'RS256', typ: 'at+jwt', kid: key.kid, ...header });
    const body = b64url({ iss: issuer, aud: AUDIENCE, sub: 'demo', iat: now, exp: now + 300, jti: randomUUID(), ...claims });
    return `${head}.${body}.${sign('sha256', Buffer.from(`${head}.${body}`), signer.privateKey).toString('base64url')}`;
  };

  const askTicket = async (authorization) => {
    const response = await fetch(`${bridgeUrl}/api/vpn/ticket`, {
      method: 'POST', headers: authorization === undefined ? {} : { Authorization: authorization },
    });
    const text = await response.text();
    return { status: response.status, text };
  };

  const freshTicket = async () => {
    const { status, text } = await askTicket(`Bearer ${token()}`);
    assert.equal(status, 200, text);
    return JSON.parse(text);
  };

  const writeConf = ({ username, ticket }) => {
    const [host, port] = gateway.split(':');
    const path = join(stateDir, `conf-${randomUUID()}`);
    writeFileSync(path, `host = ${host}\nport = ${port}\nusername = ${username}\npassword = ${ticket}\n` +
      `trusted-cert = ${'ab'.repeat(32)}\n`, { mode: 0o600 });
    return path;
  };

  const startSimulator = (conf) =>
    run(simulator, ['-c', conf, '--realm', 'radius'], { env: { CORVEX_SIMULATOR_DIR: stateDir } });

  const events = () => {
    try {
      return readFileSync(join(stateDir, 'events'), 'utf8').trim().split('\n');
    } catch {
      return [];
    }
  };

  before(async () => {
    stateDir = mkdtempSync(join(tmpdir(), 'corvex-demo-stack-'));
    // The realm's published keys: only `key`.
    issuerServer = createServer((req, res) => {
      if (req.url !== '/realms/employees/protocol/openid-connect/certs') {
        res.writeHead(404).end();
        return;
      }
      const jwk = { ...key.publicKey.export({ format: 'jwk' }), kid: key.kid, alg: 'RS256', use: 'sig' };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ keys: [jwk] }));
    });
    issuerServer.listen(0, '127.0.0.1');
    await once(issuerServer, 'listening');
    issuer = `http://127.0.0.1:${issuerServer.address().port}/realms/employees`;
    bridge = run(process.execPath, [bridgeScript, '--issuer', issuer, '--port', '0'], { ready: /^listening on (\S+)$/m });
    bridgeUrl = (await bridge.ready)[1];
    gateway = new URL(bridgeUrl).host;
  });

  after(async () => {
    bridge?.child.kill('SIGTERM');
    await bridge?.exited;
    issuerServer?.close();
    rmSync(stateDir, { recursive: true, force: true });
  });

  test('the bridge hands a fresh one-time ticket for a valid token', LIMIT, async () => {
    const first = await freshTicket();
    const second = await freshTicket();
    assert.equal(first.username, 'demo');
    assert.match(first.ticket, /^[A-Za-z0-9_-]{32}$/);
    assert.notEqual(first.ticket, second.ticket);
  });

  test('the bridge refuses every token it cannot trust with 401 and a short text', LIMIT, async () => {
    const now = Math.floor(Date.now() / 1000);
    const [head, body] = token().split('.');
    const cases = [
      ['no header', undefined, 'missing bearer token'],
      ['another scheme', `Basic ${b64url('demo:demo-password')}`, 'missing bearer token'],
      ['not a token', 'Bearer not-a-token', 'invalid token'],
      ['expired', `Bearer ${token({ iat: now - 600, exp: now - 300 })}`, 'token expired'],
      ['another issuer', `Bearer ${token({ iss: 'http://127.0.0.1:1/realms/other' })}`, 'token claim iss rejected'],
      ['another audience', `Bearer ${token({ aud: 'account' })}`, 'token claim aud rejected'],
      ['no subject', `Bearer ${token({ sub: undefined })}`, 'token claim sub rejected'],
      ['signed by a stranger under the realm key id', `Bearer ${token({}, { signer: stranger })}`, 'bad token signature'],
      ['signed by an unknown key', `Bearer ${token({}, { signer: stranger, header: { kid: stranger.kid } })}`,
        'token signed by an unknown key'],
      ['payload changed after signing', `Bearer ${head}.${b64url({ ...JSON.parse(Buffer.from(body, 'base64url')), sub: 'admin' })}.${token().split('.')[2]}`,
        'bad token signature'],
      ['unsigned', `Bearer ${b64url({ alg: 'none', kid: key.kid })}.${body}.`, 'token algorithm not allowed'],
    ];
    for (const [name, authorization, expected] of cases) {
      assert.deepEqual(await askTicket(authorization), { status: 401, text: `${expected}\n` }, name);
    }
  });

  test('the simulator brings the tunnel up with a ticket, and logs out on SIGTERM', LIMIT, async () => {
    const sim = startSimulator(writeConf(await freshTicket()));
    await sim.waitFor(/^INFO: {3}Tunnel is up and running\.$/m);
    assert.match(sim.stdout, /^INFO: {3}Corvex gateway simulator \(a stand-in for openfortivpn/m);
    sim.child.kill('SIGTERM');
    assert.deepEqual(await sim.exited, { code: 0, signal: null });
    assert.match(sim.stdout, /Logged out\.\n$/);
    assert.match(events().at(-3), /^up #\d+ demo$/);
    assert.deepEqual(events().slice(-2), ['sigterm', 'exit 0']);
  });

  test('a replayed ticket is refused and the simulator ends with status 1', LIMIT, async () => {
    const conf = writeConf(await freshTicket());
    const first = startSimulator(conf);
    await first.waitFor(/Tunnel is up/);
    first.child.kill('SIGTERM');
    await first.exited;

    const replay = startSimulator(conf);
    assert.deepEqual(await replay.exited, { code: 1, signal: null });
    assert.doesNotMatch(replay.stdout, /Tunnel is up/);
    assert.match(replay.stderr, /^ERROR: {2}Gateway simulator: the gateway refused the ticket: ticket already used\.$/m);
    assert.match(replay.stderr, /^ERROR: {2}Could not authenticate to gateway\./m);
    assert.deepEqual(events().slice(-2), ['refused ticket already used', 'exit 1']);
  });

  test('a ticket is good only for the user it was issued to', LIMIT, async () => {
    const { ticket } = await freshTicket();
    const sim = startSimulator(writeConf({ username: 'eve', ticket }));
    assert.deepEqual(await sim.exited, { code: 1, signal: null });
    assert.match(sim.stderr, /refused the ticket: ticket issued to another user/);
  });

  test('a drop file ends the tunnel as a lost gateway would', LIMIT, async () => {
    const sim = startSimulator(writeConf(await freshTicket()));
    await sim.waitFor(/Tunnel is up/);
    writeFileSync(join(stateDir, 'drop'), '');
    assert.deepEqual(await sim.exited, { code: 1, signal: null });
    assert.match(sim.stderr, /the gateway dropped the connection \(simulated\)/);
    assert.deepEqual(events().slice(-2), ['drop', 'exit 1']);
  });
});

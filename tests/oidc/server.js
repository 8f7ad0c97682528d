// An OpenID Connect provider that stands in for the organisation's Keycloak
// realm "employees": the same endpoint paths, the public client "vpn-cli",
// PKCE S256, loopback redirects on any port, refresh tokens, and one demo user
// who signs in with a name and password.
//
//   node server.js [--host 127.0.0.1] [--port 0]
//
// The port also comes from CORVEX_OIDC_PORT; 0 lets the kernel choose. Once
// listening it prints one line, "listening on <issuer URL>", which is what
// test fixtures wait for. Everything lives in memory: signing keys and cookie
// keys are drawn at start, so tokens do not outlive the process.
import { randomBytes, randomUUID, generateKeyPairSync } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

import { renderLogin } from './views.js';

const REALM_PATH = '/realms/employees';
const CLIENT_ID = 'vpn-cli';
// Access tokens are signed JWTs for this audience, so that a ticket bridge
// can check them against the published keys (protocol/openid-connect/certs).
const BRIDGE_AUDIENCE = 'urn:corvex:ticket-bridge';

const DEMO_USER = {
  username: 'demo',
  password: 'demo-password',
  name: 'Demo User',
  email: 'demo@example.org',
};

function options() {
  const { values } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: process.env.CORVEX_OIDC_PORT ?? '0' },
    },
  });
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new Error(`not a port number: ${values.port}`);
  }
  return { host: values.host, port };
}

function signingKey() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: randomUUID(), alg: 'RS256', use: 'sig' };
}

async function findAccount(_ctx, sub) {
  if (sub !== DEMO_USER.username) return undefined;
  return {
    accountId: sub,
    async claims() {
      return {
        sub,
        name: DEMO_USER.name,
        preferred_username: DEMO_USER.username,
        email: DEMO_USER.email,
        email_verified: true,
      };
    },
  };
}

function configuration() {
  return {
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      // A native client's loopback redirect URI matches on every port.
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    scopes: ['openid', 'email', 'offline_access'],
    claims: {
      openid: ['sub', 'name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    findAccount,
    jwks: { keys: [signingKey()] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    pkce: { required: () => true },
    // The provider drops offline_access from requests without prompt=consent,
    // which the client never sends; like Keycloak, every sign-in of a client
    // allowed the grant gets a refresh token, and it is not tied to the
    // browser session that produced it.
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => BRIDGE_AUDIENCE,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, resource) => {
          if (resource !== BRIDGE_AUDIENCE) throw new Provider.errors.InvalidTarget();
          return { scope: '', audience: BRIDGE_AUDIENCE, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } } };
        },
      },
    },
    // Keycloak's paths under the realm.
    routes: {
      authorization: '/protocol/openid-connect/auth',
      token: '/protocol/openid-connect/token',
      jwks: '/protocol/openid-connect/certs',
      userinfo: '/protocol/openid-connect/userinfo',
      revocation: '/protocol/openid-connect/revoke',
      end_session: '/protocol/openid-connect/logout',
    },
    interactions: {
      url: async (_ctx, interaction) => `${REALM_PATH}/interaction/${interaction.uid}`,
    },
  };
}

async function readForm(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > 16 * 1024) throw new Error('form too large');
    chunks.push(chunk);
  }
  return new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
}

function sendHtml(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
  });
  res.end(html);
}

// The realm's first-party client needs no consent page: every scope and
// claim the request asks for is granted.
async function grantRequested(provider, details) {
  const { prompt: { details: missing }, params, session } = details;
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
    grant.addResourceScope(indicator, scopes.join(' '));
  }
  return grant.save();
}

// GET  {realm}/interaction/{uid}         the sign-in page (or the silent consent)
// POST {realm}/interaction/{uid}/login   checks name and password
// GET  {realm}/interaction/{uid}/abort   the user cancels: the client gets error=access_denied
async function interaction(provider, req, res, rest) {
  const [uid, action = ''] = rest.split('/');
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return sendHtml(res, 400, 'interaction mismatch');
  const base = `${REALM_PATH}/interaction/${uid}`;

  if (req.method === 'GET' && action === '' && details.prompt.name === 'login') {
    return sendHtml(res, 200, renderLogin({ action: `${base}/login`, abort: `${base}/abort` }));
  }
  if (req.method === 'GET' && action === '' && details.prompt.name === 'consent') {
    const grantId = await grantRequested(provider, details);
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }
  if (req.method === 'POST' && action === 'login' && details.prompt.name === 'login') {
    const form = await readForm(req);
    if (form.get('username') !== DEMO_USER.username || form.get('password') !== DEMO_USER.password) {
      return sendHtml(res, 200, renderLogin({
        action: `${base}/login`, abort: `${base}/abort`, username: form.get('username') ?? '', failed: true,
      }));
    }
    return provider.interactionFinished(req, res, { login: { accountId: DEMO_USER.username } },
      { mergeWithLastSubmission: false });
  }
  if (req.method === 'GET' && action === 'abort') {
    return provider.interactionFinished(req, res,
      { error: 'access_denied', error_description: 'End-User aborted interaction' },
      { mergeWithLastSubmission: false });
  }
  return sendHtml(res, 404, 'not found');
}

// With CORVEX_OIDC_ISSUED set, every secret the provider hands out (access,
// refresh and ID tokens, authorization codes) is appended to that file, one
// a line, so that tests can look for them where they must not be.
function recordIssued(provider, file) {
  provider.use(async (ctx, next) => {
    await next();
    const secrets = [];
    const body = ctx.body;
    if (body && typeof body === 'object' && !Buffer.isBuffer(body)) {
      for (const key of ['access_token', 'refresh_token', 'id_token']) {
        if (typeof body[key] === 'string') secrets.push(body[key]);
      }
    }
    const location = ctx.response.get('location');
    if (location) {
      const code = new URL(location, 'http://127.0.0.1').searchParams.get('code');
      if (code) secrets.push(code);
    }
    if (secrets.length > 0) appendFileSync(file, secrets.map((secret) => `${secret}\n`).join(''));
  });
}

async function main() {
  const { host, port } = options();
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  const hostPart = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  const issuer = `http://${hostPart}:${address.port}${REALM_PATH}`;

  const provider = new Provider(issuer, configuration());
  provider.on('grant.error', (_ctx, error) =>
    console.error(`[oidc] token request refused: ${error.error_detail ?? error.error_description}`));
  provider.on('server_error', (_ctx, error) => console.error(`[oidc] server error: ${error.stack}`));
  const issuedFile = process.env.CORVEX_OIDC_ISSUED;
  if (issuedFile) recordIssued(provider, issuedFile);
  const handle = provider.callback();

  server.on('request', (req, res) => {
    const url = req.url ?? '/';
    const interactionPrefix = `${REALM_PATH}/interaction/`;
    if (url.startsWith(interactionPrefix)) {
      const rest = url.slice(interactionPrefix.length).split('?')[0];
      interaction(provider, req, res, rest).catch((error) => {
        console.error(`[oidc] interaction failed: ${error.message}`);
        if (!res.headersSent) sendHtml(res, 400, 'This sign-in request is no longer valid.');
        else res.end();
      });
    } else if (url === REALM_PATH || url.startsWith(`${REALM_PATH}/`) || url.startsWith(`${REALM_PATH}?`)) {
      // The provider sits below the realm path; it finds its mount point from
      // originalUrl, as it would under a framework's mount.
      req.originalUrl = url;
      req.url = url.slice(REALM_PATH.length) || '/';
      handle(req, res);
    } else {
      sendHtml(res, 404, 'not found');
    }
  });

  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);

  console.log(`listening on ${issuer}`);
}

main().catch((error) => {
  console.error(`[oidc] ${error.message}`);
  process.exit(1);
});

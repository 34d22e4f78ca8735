// An OAuth 2.1 authorization server for the OAuth client tests: the MCP
// SDK's mcpAuthRouter (which checks the S256 verifier, the redirect URI and
// the client secret, and answers errors in the RFC 6749 form) over a small
// in-memory provider, on 127.0.0.1.
//
//   node oauth_server.mjs      prints "listening {port}" on stdout
//
// Clients: "public-client" (no secret) and "confidential-client" (secret
// "conf-secret", client_secret_post), both with the redirect URI
// http://127.0.0.1:9/callback. Access tokens live `expires_in` seconds;
// refresh tokens rotate unless rotation is off.
//
// Test routes beside the router:
//   GET  /_log        the form bodies received at /token and /revoke, in order:
//                     [{path, body}] with the raw body text
//   POST /_reset      clears the log; JSON {expires_in, rotate, omit_refresh}
//                     sets how later tokens are issued
//   POST /redirect    answers 307 to /token (a redirect the client must not follow)
//   POST /status/:n   answers status n with an empty JSON object
import crypto from "node:crypto";
import express from "express";
import { mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { InvalidGrantError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";

const REDIRECT = "http://127.0.0.1:9/callback";
const clients = new Map([
  ["public-client", { client_id: "public-client", redirect_uris: [REDIRECT], token_endpoint_auth_method: "none" }],
  [
    "confidential-client",
    {
      client_id: "confidential-client",
      client_secret: "conf-secret",
      redirect_uris: [REDIRECT],
      token_endpoint_auth_method: "client_secret_post",
    },
  ],
]);

const settings = { expires_in: 3600, rotate: true, omit_refresh: false };
const codes = new Map(); // code -> {clientId, challenge, redirectUri, scopes}
const accessTokens = new Map(); // token -> {clientId, scopes, expiresAt}
const refreshTokens = new Map(); // token -> {clientId, scopes}
const log = [];

const fresh = (prefix) => `${prefix}-${crypto.randomBytes(12).toString("base64url")}`;

function issue(clientId, scopes, keepRefresh) {
  const access = fresh("at");
  accessTokens.set(access, { clientId, scopes, expiresAt: Math.floor(Date.now() / 1000) + settings.expires_in });
  const tokens = { access_token: access, token_type: "Bearer", expires_in: settings.expires_in };
  if (scopes.length > 0) tokens.scope = scopes.join(" ");
  if (!settings.omit_refresh) {
    const refresh = keepRefresh ?? fresh("rt");
    refreshTokens.set(refresh, { clientId, scopes });
    tokens.refresh_token = refresh;
  }
  return tokens;
}

const provider = {
  clientsStore: { getClient: (id) => clients.get(id) },
  async authorize(client, params, res) {
    const code = fresh("code");
    codes.set(code, {
      clientId: client.client_id,
      challenge: params.codeChallenge,
      redirectUri: params.redirectUri,
      scopes: params.scopes ?? [],
    });
    const target = new URL(params.redirectUri);
    target.searchParams.set("code", code);
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    res.redirect(302, target.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown authorization code");
    return entry.challenge;
  },
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri) {
    const entry = codes.get(code);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown authorization code");
    if (redirectUri !== entry.redirectUri) throw new InvalidGrantError("redirect_uri does not match");
    codes.delete(code);
    return issue(client.client_id, entry.scopes);
  },
  async exchangeRefreshToken(client, refreshToken, scopes) {
    const entry = refreshTokens.get(refreshToken);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown refresh token");
    if (settings.rotate) refreshTokens.delete(refreshToken);
    return issue(client.client_id, scopes ?? entry.scopes, settings.rotate ? undefined : refreshToken);
  },
  async verifyAccessToken(token) {
    const entry = accessTokens.get(token);
    if (!entry) throw new InvalidTokenError("unknown access token");
    return { token, clientId: entry.clientId, scopes: entry.scopes, expiresAt: entry.expiresAt };
  },
  async revokeToken(client, request) {
    accessTokens.delete(request.token);
    refreshTokens.delete(request.token);
  },
};

const app = express();
// The recording wrapper: reads each form body once as text, logs it, and
// hands the parsed pairs on (the router's own body parser then skips it).
const recorded = express.text({ type: "application/x-www-form-urlencoded" });
for (const path of ["/token", "/revoke"]) {
  app.use(path, recorded, (req, _res, next) => {
    if (req.method === "POST") {
      const body = typeof req.body === "string" ? req.body : "";
      log.push({ path, body });
      req.body = Object.fromEntries(new URLSearchParams(body));
    }
    next();
  });
}
app.get("/_log", (_req, res) => res.json(log));
app.post("/_reset", express.json(), (req, res) => {
  log.length = 0;
  Object.assign(settings, { expires_in: 3600, rotate: true, omit_refresh: false }, req.body ?? {});
  res.json(settings);
});
app.post("/redirect", (_req, res) => res.redirect(307, "/token"));
app.post("/status/:n", (req, res) => res.status(Number(req.params.n)).json({}));

const server = app.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  const issuerUrl = new URL(`http://127.0.0.1:${port}`);
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl,
      authorizationOptions: { rateLimit: false },
      tokenOptions: { rateLimit: false },
      revocationOptions: { rateLimit: false },
      clientRegistrationOptions: { rateLimit: false },
    }),
  );
  process.stdout.write(`listening ${port}\n`);
});
process.on("SIGTERM", () => process.exit(0));

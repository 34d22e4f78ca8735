// jose as a peer: one JSON request per line on stdin, one JSON answer per line.
//   {"op":"sign","alg":"ES256","private_pem":"...","kid":?,"claims":{...}}
//   {"op":"jwk","alg":"ES256","public_pem":"...","kid":"..."}
//   {"op":"verify","alg":"ES256","token":"...","public_pem":?,"jwks":?}
import * as jose from "jose";
import readline from "node:readline";

async function handle(req) {
  if (req.op === "sign") {
    const key = await jose.importPKCS8(req.private_pem, req.alg);
    const header = { alg: req.alg, typ: "JWT" };
    if (req.kid) header.kid = req.kid;
    return await new jose.SignJWT(req.claims).setProtectedHeader(header).sign(key);
  }
  if (req.op === "jwk") {
    const jwk = await jose.exportJWK(await jose.importSPKI(req.public_pem, req.alg, { extractable: true }));
    return { ...jwk, kid: req.kid, use: "sig" };
  }
  if (req.op === "verify") {
    const key = req.jwks ? jose.createLocalJWKSet(JSON.parse(req.jwks))
                         : await jose.importSPKI(req.public_pem, req.alg);
    const { payload } = await jose.jwtVerify(req.token, key, { algorithms: [req.alg] });
    return payload;
  }
  throw new Error(`unknown op ${req.op}`);
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  let answer;
  try {
    answer = { ok: await handle(JSON.parse(line)) };
  } catch (e) {
    answer = { error: String(e.code || e.message) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}

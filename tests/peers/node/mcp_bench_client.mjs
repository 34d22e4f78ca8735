// The SDK's own Client calling "add" on the peer server over stdio, N times
// one after another, or spread over W concurrent callers (third argument);
// prints "{calls} {seconds}" for the benchmark beside ours.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const calls = Number(process.argv[2] ?? 2000);
const workers = Number(process.argv[3] ?? 1);
const here = path.dirname(fileURLToPath(import.meta.url));
const client = new Client({ name: "bench", version: "0" });
await client.connect(new StdioClientTransport({ command: "node", args: [path.join(here, "mcp_server.mjs"), "stdio"] }));
for (let i = 0; i < 50; i++) await client.callTool({ name: "add", arguments: { a: i, b: 1 } });
const start = process.hrtime.bigint();
async function worker(n) {
  for (let i = 0; i < n; i++) await client.callTool({ name: "add", arguments: { a: i, b: 1 } });
}
await Promise.all(Array.from({ length: workers }, () => worker(Math.floor(calls / workers))));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(`${calls} ${seconds}\n`);
await client.close();

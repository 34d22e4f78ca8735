// A bare stdio MCP server (no SDK, so it starts fast): answers "initialize",
// and its tools/call result lists every message received so far, for the
// tests that check which ids a client sends.
import { createInterface } from "node:readline";

const received = [];
const reply = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
for await (const line of createInterface({ input: process.stdin })) {
  const msg = JSON.parse(line);
  received.push({ id: msg.id ?? null, method: msg.method });
  if (msg.method === "initialize") {
    reply(msg.id, { protocolVersion: "2025-06-18", capabilities: {}, serverInfo: { name: "rec", version: "0" } });
  } else if (msg.method === "tools/call") {
    reply(msg.id, { content: [{ type: "text", text: JSON.stringify(received) }] });
  }
}

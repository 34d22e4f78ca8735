// The SDK's own Client driving an MCP server over stdio: every method, a
// 2 MiB argument, a cancelled request, and the refusals. Prints one JSON
// report for the test to check.
//
//   node mcp_sdk_client.mjs <server command> [server args...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, McpError } from "@modelcontextprotocol/sdk/types.js";

const [command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk-check", version: "1.0.0" });
let negotiated;
const setVersion = transport.setProtocolVersion?.bind(transport);
transport.setProtocolVersion = (v) => {
  negotiated = v;
  setVersion?.(v);
};
await client.connect(transport);

const report = {};
// Runs one step; its value, or the McpError's code and message.
async function step(name, fn) {
  try {
    report[name] = { ok: await fn() };
  } catch (e) {
    report[name] = e instanceof McpError ? { code: e.code, message: e.message } : { thrown: String(e) };
  }
}

report.protocolVersion = negotiated;
report.serverVersion = client.getServerVersion();
report.capabilities = client.getServerCapabilities();
await step("tools", async () => (await client.listTools()).tools.map((t) => t.name));
await step("echo", async () => (await client.callTool({ name: "echo", arguments: { text: "hi" } })).content[0].text);
await step("add", async () => (await client.callTool({ name: "add", arguments: { a: 2, b: 5 } })).content[0].text);
await step("fail", () => client.callTool({ name: "fail", arguments: {} }));
await step("unknown", () => client.callTool({ name: "nope", arguments: {} }));
await step("resources", async () => (await client.listResources()).resources);
await step("read", async () => (await client.readResource({ uri: "mem://greeting" })).contents);
await step("prompts", async () => (await client.listPrompts()).prompts);
await step("prompt", async () => (await client.getPrompt({ name: "greet", arguments: { who: "Ada" } })).messages);
await step("setLevel", () => client.setLoggingLevel("warning"));
await step("badLevel", () => client.request({ method: "logging/setLevel", params: { level: "LOUD" } }, EmptyResultSchema));
await step("ping", () => client.ping());
await step("complete", () => client.complete({ ref: { type: "ref/prompt", name: "greet" }, argument: { name: "who", value: "A" } }));
const big = "x".repeat(2 * 1024 * 1024);
await step("big", async () => (await client.callTool({ name: "echo", arguments: { text: big } })).content[0].text.length);
// Cancelled: the SDK sends notifications/cancelled, which gets no reply; the
// session goes on.
const controller = new AbortController();
const cancelled = client.callTool({ name: "echo", arguments: { text: "late" } }, undefined, { signal: controller.signal });
controller.abort("changed my mind");
await step("cancelled", () => cancelled);
await step("afterCancel", () => client.ping());
process.stdout.write(JSON.stringify(report) + "\n");
await client.close();

// A small MCP server built on the official TypeScript SDK (low-level Server),
// the peer of the MCP client tests and benchmark.
//
//   node mcp_server.mjs stdio           serve one client over stdin/stdout
//   node mcp_server.mjs http [--json]   stateless Streamable HTTP on 127.0.0.1,
//                                       paths /mcp and /message; prints
//                                       "listening {port}" on stdout
//
// Tools: add {a, b} (text sum), fail (a result with isError), slow {ms}
// (answers after ms milliseconds with "slept {ms}"), notify (sends a log
// notification, then answers). Unknown tools: -32601. Resource: mem://greeting.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { serveStatelessHttp } from "./mcp_http_host.mjs";
import {
  CallToolRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
  ErrorCode,
  McpError,
} from "@modelcontextprotocol/sdk/types.js";

function makeServer() {
  const server = new Server(
    { name: "peer-server", version: "1.2.3" },
    { capabilities: { tools: { listChanged: true }, resources: {}, logging: {} } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      {
        name: "add",
        description: "Adds two numbers",
        inputSchema: { type: "object", properties: { a: { type: "number" }, b: { type: "number" } } },
      },
      { name: "fail", description: "Reports a failure", inputSchema: { type: "object" } },
      { name: "slow", description: "Answers after ms milliseconds", inputSchema: { type: "object" } },
      { name: "notify", description: "Logs, then answers", inputSchema: { type: "object" } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case "add":
        return { content: [{ type: "text", text: String(Number(args.a) + Number(args.b)) }] };
      case "fail":
        return { content: [{ type: "text", text: "it failed" }], isError: true };
      case "slow": {
        const ms = Number(args.ms ?? 0);
        await new Promise((resolve) => setTimeout(resolve, ms));
        return { content: [{ type: "text", text: `slept ${ms}` }] };
      }
      case "notify":
        await extra.sendNotification({
          method: "notifications/message",
          params: { level: "info", data: "about to answer" },
        });
        return { content: [{ type: "text", text: "notified" }] };
      default:
        throw new McpError(ErrorCode.MethodNotFound, `Unknown tool: ${request.params.name}`);
    }
  });
  server.setRequestHandler(ListResourcesRequestSchema, async () => ({
    resources: [{ uri: "mem://greeting", name: "greeting", mimeType: "text/plain" }],
  }));
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    if (request.params.uri !== "mem://greeting") {
      throw new McpError(ErrorCode.InvalidParams, `Unknown resource: ${request.params.uri}`);
    }
    return { contents: [{ uri: "mem://greeting", mimeType: "text/plain", text: "hello" }] };
  });
  return server;
}

const mode = process.argv[2] ?? "stdio";
if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else if (mode === "http") {
  // Stateless: one server and transport per request.
  serveStatelessHttp(makeServer, { json: process.argv.includes("--json"), paths: ["/mcp", "/message"] });
} else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}

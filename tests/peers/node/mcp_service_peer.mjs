// One MCP service for the executor node tests, built on the official
// TypeScript SDK (low-level Server):
//
//   node mcp_service_peer.mjs stdio NAME BEHAVIOUR
//   node mcp_service_peer.mjs http NAME BEHAVIOUR    stateless Streamable HTTP on
//                                                    127.0.0.1, path /mcp; prints
//                                                    "listening {port}" on stdout
//
// Tool "whoami" {tag}: BEHAVIOUR "ok" answers with the text "{NAME}:{tag}",
// "fail" answers with a JSON-RPC error, "hang" never answers, and
// "stubborn" never answers and does not end when its input closes or on
// SIGTERM (only SIGKILL stops it).
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { serveStatelessHttp } from "./mcp_http_host.mjs";
import { CallToolRequestSchema, ListToolsRequestSchema, ErrorCode, McpError } from "@modelcontextprotocol/sdk/types.js";

const [mode = "stdio", name = "service", behaviour = "ok"] = process.argv.slice(2);
if (behaviour === "stubborn") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
}

function makeServer() {
  const server = new Server({ name, version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: "whoami", description: "Names the service", inputSchema: { type: "object" } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name !== "whoami") {
      throw new McpError(ErrorCode.MethodNotFound, `Unknown tool: ${request.params.name}`);
    }
    if (behaviour === "fail") throw new McpError(ErrorCode.InternalError, `${name} is failing`);
    if (behaviour === "hang" || behaviour === "stubborn") await new Promise(() => {});
    const tag = String(request.params.arguments?.tag ?? "");
    return { content: [{ type: "text", text: `${name}:${tag}` }] };
  });
  return server;
}

if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else if (mode === "http") {
  serveStatelessHttp(makeServer, { json: true });
} else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}

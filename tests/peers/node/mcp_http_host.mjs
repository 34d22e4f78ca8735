// Serves MCP servers over stateless Streamable HTTP on 127.0.0.1 for the
// peers of the tests: one server and transport per POST to one of `paths`,
// and "listening {port}" on stdout once the port is open.
import http from "node:http";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

export function serveStatelessHttp(makeServer, { json = false, paths = ["/mcp"] } = {}) {
  const httpServer = http.createServer(async (req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    if (req.method !== "POST" || !paths.includes(path)) {
      res.writeHead(404).end("not found");
      return;
    }
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      res.writeHead(400).end("bad json");
      return;
    }
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(0, "127.0.0.1", () => {
    process.stdout.write(`listening ${httpServer.address().port}\n`);
  });
  return httpServer;
}

// A GraphQL server over graphql-http on loopback, for the GraphQL node's
// tests. Prints its port on the first line, then serves until killed.
//   POST /graphql   the schema below
//   POST /status/N  answers status N with an HTML body (not JSON)
import http from "node:http";
import { buildSchema } from "graphql";
import { createHandler } from "graphql-http/lib/use/http";

const schema = buildSchema(`
  type Item { id: Int!, name: String! }
  type Query { hello(name: String): String, items: [Item!]!, big: Float, fails: String, headers: String }
  type Mutation { add(name: String!): Item! }
`);
const items = [{ id: 1, name: "one" }];
const root = {
  hello: ({ name }) => `hello ${name ?? "world"}`,
  items: () => items,
  big: () => 18446744073709551616,
  fails: () => { throw new Error("it failed"); },
  headers: (_args, context) => context.authorization ?? "none",
  add: ({ name }) => { const item = { id: items.length + 1, name }; items.push(item); return item; },
};
const handler = createHandler({
  schema,
  rootValue: root,
  context: (req) => ({ authorization: req.raw.headers["authorization"] }),
});

const server = http.createServer((req, res) => {
  if (req.url.startsWith("/status/")) {
    res.writeHead(Number(req.url.slice(8)), { "content-type": "text/html" });
    res.end("<html>bad gateway</html>");
    return;
  }
  if (req.url.startsWith("/graphql")) return handler(req, res);
  res.writeHead(404);
  res.end();
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));

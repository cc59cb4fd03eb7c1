// An MCP server built on the MCP SDK's own McpServer, the peer of the connector tests: over
// standard input and output, or (--http) over the SDK's streamable HTTP transport on a free
// 127.0.0.1 port, where it prints "port N" and serves until its standard input ends.
//
//   node mcp_sdk_server.mjs [--http [--json]] [--count-file FILE]
//
// Tools: "echo" answers "echo: <text>"; "add" answers the sum of a and b; "fail" answers an error
// result (isError) with the text "refused: <why>"; "exit" ends the process while the call is
// under way. --json makes the HTTP transport answer with JSON bodies instead of event streams.
// --count-file: a line "start <pid>" is appended at every start (stdio) or session (http).
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const value = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : '';
};
const countFile = value('--count-file');
const countStart = () => {
  if (countFile) fs.appendFileSync(countFile, `start ${process.pid}\n`);
};

function newServer() {
  const server = new McpServer({ name: 'sdk-tools', version: '2.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echo the text back.\nSecond line.', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
  );
  server.registerTool(
    'add',
    { description: 'Add two numbers.', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }),
  );
  server.registerTool(
    'fail',
    { description: 'Refuse with a reason.', inputSchema: { why: z.string() } },
    async ({ why }) => ({ isError: true, content: [{ type: 'text', text: `refused: ${why}` }] }),
  );
  server.registerTool('exit', { description: 'End the server mid-call.' }, async () => {
    process.exit(7);
  });
  return server;
}

if (!flag('--http')) {
  countStart();
  await newServer().connect(new StdioServerTransport());
} else {
  const transports = new Map();
  const readBody = (req) =>
    new Promise((resolve, reject) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve(chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined));
      req.on('error', reject);
    });
  const httpServer = http.createServer(async (req, res) => {
    try {
      const body = req.method === 'POST' ? await readBody(req) : undefined;
      const id = req.headers['mcp-session-id'];
      let transport = id ? transports.get(id) : undefined;
      if (!transport) {
        if (id || !body || body.method !== 'initialize') {
          res.writeHead(400, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'no such session' }, id: null }));
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: flag('--json'),
          onsessioninitialized: (sid) => {
            transports.set(sid, transport);
            countStart();
          },
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await newServer().connect(transport);
      }
      await transport.handleRequest(req, res, body);
    } catch (err) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(err));
    }
  });
  httpServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(`port ${httpServer.address().port}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

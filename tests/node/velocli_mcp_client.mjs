// The MCP SDK's client against a running velocli server: it connects over two named pipes (the
// server's standard input and output), lists the tools and makes the calls given on the command
// line, and prints one JSON report on standard output. It never starts the server itself.
//
//   node velocli_mcp_client.mjs <to-server fifo> <from-server fifo> <calls JSON>
//
// calls: [{"name": ..., "arguments": {...}, "fill": {"key": bytes}}]; fill sets each named
// argument to a text of that many bytes (a size no command line could carry). Each report entry
// holds the call's result or the protocol error's code and message.
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

class PipeTransport {
  constructor(toServer, fromServer) {
    this.toServer = toServer;
    this.fromServer = fromServer;
    this.buffer = new ReadBuffer();
  }

  async start() {
    this.out = fs.createWriteStream(this.toServer);
    this.in = fs.createReadStream(this.fromServer);
    this.in.on('data', (chunk) => {
      this.buffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.buffer.readMessage();
        } catch (err) {
          this.onerror?.(err);
          continue;
        }
        if (message === null) break;
        this.onmessage?.(message);
      }
    });
    this.in.on('end', () => this.onclose?.());
    this.in.on('error', (err) => this.onerror?.(err));
  }

  async send(message) {
    await new Promise((resolve, reject) => this.out.write(serializeMessage(message), (err) => (err ? reject(err) : resolve())));
  }

  async close() {
    await new Promise((resolve) => this.out.end(resolve));
  }
}

const [toServer, fromServer, callsJSON] = process.argv.slice(2);
const calls = JSON.parse(callsJSON ?? '[]');
const client = new Client({ name: 'sdk-e2e', version: '1.0.0' });
const transport = new PipeTransport(toServer, fromServer);
await client.connect(transport);

const report = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  calls: [],
};
for (const { fill, ...call } of calls) {
  for (const [key, bytes] of Object.entries(fill ?? {})) {
    call.arguments = { ...call.arguments, [key]: 'x'.repeat(bytes) };
  }
  try {
    report.calls.push({ result: await client.callTool(call) });
  } catch (err) {
    report.calls.push({ code: err.code, message: err.message });
  }
}
await client.close();
process.stdout.write(JSON.stringify(report) + '\n');

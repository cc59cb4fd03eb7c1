#!/usr/bin/env python3
"""A fake MCP server for tests: newline-delimited JSON-RPC on standard input and output, or
streamable HTTP on a free 127.0.0.1 port (--http; it prints "port N" and serves until its standard
input ends). It is written from the protocol alone, independent of the client under test.

Tools: "echo" answers "echo: <text>"; "add" answers the sum of a and b; "fail" answers an error
result; "wait" blocks until the file named by its "release" argument exists (or --hold-file's, when
none is given); "getenv" answers the variable "name" of its environment; "spawn" starts a
"sleep 300" and answers its pid; "image" answers an image of type image/heic. Only "echo" and "add"
are listed. Modes (--mode, default "plain"):
  banner            a line of plain text on standard output before anything else
  stderr-then-exit  a line on standard error, then exit 3 before the handshake
  slow              every tools/call waits --delay seconds before answering
  iserror           every tools/call answers an error result with text "tool failed"
  noisy             --stderr-bytes bytes on standard error before the handshake
  paged             tools/list answers one tool per page
  sse               (http) answers requests as event streams with a notification first
--count-file: a line "start <pid>" is appended at every start (stdio) or initialize (http).
--record-file: (http) every request's method, headers and body are appended as JSON lines.
"""
import argparse
import json
import os
import sys
import threading
import time

TOOLS = [
    {
        "name": "echo",
        "description": "Echo the text back.\nSecond line.",
        "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
    },
    {
        "name": "add",
        "description": "Add two numbers.",
        "inputSchema": {"type": "object", "properties": {"b": {"type": "number"}, "a": {"type": "number"}}},
    },
]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="plain")
    p.add_argument("--count-file", default="")
    p.add_argument("--record-file", default="")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--stderr-bytes", type=int, default=0)
    p.add_argument("--hold-file", default="")
    p.add_argument("--http", action="store_true")
    return p.parse_args()


ARGS = parse_args()


def count_start():
    if ARGS.count_file:
        with open(ARGS.count_file, "a") as f:
            f.write("start %d\n" % os.getpid())


def wait_for_file(path):
    while path and not os.path.exists(path):
        time.sleep(0.01)


def call_tool(params):
    name = params.get("name")
    args = params.get("arguments") or {}
    if ARGS.mode == "slow":
        time.sleep(ARGS.delay)
    if ARGS.mode == "iserror" or name == "fail":
        return {"content": [{"type": "text", "text": "tool failed"}], "isError": True}
    if name == "echo":
        return {"content": [{"type": "text", "text": "echo: %s" % args.get("text", "")}]}
    if name == "add":
        return {"content": [{"type": "text", "text": str(args.get("a", 0) + args.get("b", 0))}]}
    if name == "wait":
        wait_for_file(args.get("release") or ARGS.hold_file)
        return {"content": [{"type": "text", "text": "released"}]}
    if name == "getenv":
        return {"content": [{"type": "text", "text": os.environ.get(args.get("name", ""), "<unset>")}]}
    if name == "spawn":
        import subprocess
        child = subprocess.Popen(["sleep", "300"])
        return {"content": [{"type": "text", "text": str(child.pid)}]}
    if name == "image":
        return {"content": [{"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/heic"}]}
    return None


def handle(msg):
    """The answer to one message, or None for a notification or a response."""
    if "method" not in msg or "id" not in msg:
        return None
    method, mid, params = msg["method"], msg["id"], msg.get("params") or {}
    if method == "initialize":
        if ARGS.http:
            count_start()
        version = params.get("protocolVersion", "2025-06-18")
        return {"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": version,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "fake-mcp", "version": "1"}}}
    if method == "ping":
        return {"jsonrpc": "2.0", "id": mid, "result": {}}
    if method == "tools/list":
        if ARGS.mode == "paged":
            cursor = int(params.get("cursor") or 0)
            result = {"tools": [TOOLS[cursor]]}
            if cursor + 1 < len(TOOLS):
                result["nextCursor"] = str(cursor + 1)
            return {"jsonrpc": "2.0", "id": mid, "result": result}
        return {"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS}}
    if method == "tools/call":
        result = call_tool(params)
        if result is None:
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "unknown tool %s" % params.get("name")}}
        return {"jsonrpc": "2.0", "id": mid, "result": result}
    return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}}


def serve_stdio():
    count_start()
    if ARGS.mode == "stderr-then-exit":
        sys.stderr.write("fake mcp: cannot start, missing token\n")
        sys.stderr.flush()
        sys.exit(3)
    if ARGS.mode == "noisy":
        chunk = "x" * 65535 + "\n"
        left = ARGS.stderr_bytes
        while left > 0:
            part = chunk[:left]
            sys.stderr.write(part)
            left -= len(part)
        sys.stderr.flush()
    out_lock = threading.Lock()

    def send(obj):
        with out_lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    if ARGS.mode == "banner":
        with out_lock:
            sys.stdout.write("fake mcp server 1.0 ready\n")
            sys.stdout.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        if msg.get("method") == "tools/call":
            # Calls run on their own threads, so a slow one holds back nothing else.
            threading.Thread(target=lambda m=msg: send(handle(m)), daemon=True).start()
            continue
        answer = handle(msg)
        if answer is not None:
            send(answer)


def serve_http():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    record_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, body):
            if not ARGS.record_file:
                return
            with record_lock, open(ARGS.record_file, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body}) + "\n")

        def do_DELETE(self):
            self.record("")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode()
            self.record(body)
            msg = json.loads(body)
            answer = handle(msg)
            if answer is None:
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if ARGS.mode == "sse":
                note = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}}
                data = "event: message\ndata: %s\n\n" % json.dumps(note)
                data += "event: message\ndata: %s\n\n" % json.dumps(answer)
                payload = data.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
            else:
                payload = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
            if msg.get("method") == "initialize":
                self.send_header("Mcp-Session-Id", "fake-session-1")
                self.send_header("Set-Cookie", "route=r1; Path=/")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()  # serve until the test closes our input
    server.shutdown()


if __name__ == "__main__":
    if ARGS.http:
        serve_http()
    else:
        serve_stdio()

#!/usr/bin/env python3
"""Plays the browser extension of quillo-nmhost against a real browser, for the CDP relay's tests.

It starts the native host as a browser does (its standard input and output are the native-messaging
link) and answers it as the extension would: the connection and each session start are accepted,
a ping gets its pong, and each relayed "cdp.command" is sent over the browser's DevTools WebSocket
(the first page target of the browser listening on the given port); the browser's answer goes back
as "cdp.response". It prints "ready" once linked and ends, with the host, when its own standard
input ends.

    cdp_extension.py <quillo-nmhost> <devtools port>
"""
import asyncio
import json
import struct
import sys
import time
import urllib.request

import websockets


async def main():
    host, port = sys.argv[1], int(sys.argv[2])
    # A browser that has just opened its DevTools port may list no page yet: ask again, for a while.
    page = None
    deadline = time.monotonic() + 60
    while page is None:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as r:
            page = next((t for t in json.load(r) if t.get("type") == "page"), None)
        if page is None:
            if time.monotonic() > deadline:
                sys.exit("the browser lists no page target")
            await asyncio.sleep(0.1)
    ws = await websockets.connect(page["webSocketDebuggerUrl"], max_size=None, open_timeout=60)
    proc = await asyncio.create_subprocess_exec(host, "chrome-extension://quillo-test/", stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    waiting = {}

    def send(msg):
        body = json.dumps(msg).encode()
        proc.stdin.write(struct.pack("<I", len(body)) + body)

    async def browser_answers():
        async for raw in ws:
            msg = json.loads(raw)
            if "id" in msg and msg["id"] in waiting:
                waiting.pop(msg["id"]).set_result(msg)

    async def relay(cmd):
        fut = asyncio.get_running_loop().create_future()
        waiting[cmd["id"]] = fut
        await ws.send(json.dumps({"id": cmd["id"], "method": cmd["method"], "params": cmd.get("params") or {}}))
        answer = await fut
        out = {"type": "cdp.response", "id": cmd["id"], "session_id": cmd.get("session_id", "")}
        if "error" in answer:
            out["error"] = answer["error"]
        else:
            out["result"] = answer.get("result", {})
        send(out)

    async def host_frames():
        while True:
            head = await proc.stdout.readexactly(4)
            msg = json.loads(await proc.stdout.readexactly(struct.unpack("<I", head)[0]))
            kind = msg.get("type")
            if kind == "connect":
                send({"type": "status", "state": "accepted"})
                print("ready", flush=True)
            elif kind == "ping":
                send({"type": "pong"})
            elif kind == "session_start":
                send({"type": "status", "state": "accepted", "session_id": msg.get("session_id", "")})
            elif kind == "cdp.command":
                asyncio.ensure_future(relay(msg))

    async def own_input_ends():
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)

    tasks = [asyncio.ensure_future(t) for t in (browser_answers(), host_frames())]
    await own_input_ends()
    proc.stdin.close()
    await proc.wait()
    for t in tasks:
        t.cancel()
    await ws.close()
    sys.exit(proc.returncode)


asyncio.run(main())

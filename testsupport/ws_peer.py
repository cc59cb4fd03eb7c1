#!/usr/bin/env python3
"""A WebSocket peer for tests, independent of the client under test (python3-websockets).

It listens on 127.0.0.1 on a free port and prints "port N" once ready. Each connection follows
the script given as the first argument (JSON), then the peer prints one line "report {...}" with
what it saw: the request path and headers, the messages received (type, size, text) and the close
code the client sent. It exits when its standard input ends (the test process went away).

Script: {"tls": {"cert": PEM, "key": PEM}, "reject": {"status": 429, "headers": {..}, "body": ".."},
         "steps": [STEP, ...]}
Steps:  {"send": "text"}            a text message
        {"send_binary": N}          a binary message of N bytes
        {"send_fragments": [..]}    one text message in several frames
        {"recv": N}                 receive N messages
        {"recv_until": "text"}      receive until this text message arrives (recorded too)
        {"ping": "data"}            ping and wait for the pong
        {"close": CODE, "reason": ""}  a closing handshake with this code
        {"drop": true}              end the connection without a close frame
        {"wait_closed": true}       stay silent until the client goes
"""
import asyncio
import http
import json
import ssl
import sys

import websockets
from websockets.exceptions import ConnectionClosed


def main():
    script = json.loads(sys.argv[1])

    async def process_request(path, headers):
        reject = script.get("reject")
        if not reject:
            return None
        extra = list(reject.get("headers", {}).items())
        return http.HTTPStatus(reject["status"]), extra, reject.get("body", "").encode()

    async def handler(ws, path):
        report = {"path": path, "headers": dict(ws.request_headers.raw_items()), "received": [], "close": None}

        async def receive():
            msg = await ws.recv()
            kind = "text" if isinstance(msg, str) else "binary"
            entry = {"type": kind, "size": len(msg)}
            if kind == "text":
                entry["text"] = msg
            report["received"].append(entry)
            return msg

        try:
            for step in script.get("steps", []):
                if "send" in step:
                    await ws.send(step["send"])
                elif "send_binary" in step:
                    await ws.send(b"\x07" * step["send_binary"])
                elif "send_fragments" in step:
                    await ws.send(iter(step["send_fragments"]))
                elif "recv" in step:
                    for _ in range(step["recv"]):
                        await receive()
                elif "recv_until" in step:
                    while await receive() != step["recv_until"]:
                        pass
                elif "ping" in step:
                    waiter = await ws.ping(step["ping"].encode())
                    await asyncio.wait_for(waiter, 30)
                    report["pong"] = True
                elif "close" in step:
                    await ws.close(step["close"], step.get("reason", ""))
                elif "drop" in step:
                    ws.transport.abort()
                elif "wait_closed" in step:
                    await ws.wait_closed()
        except ConnectionClosed:
            pass
        await ws.wait_closed()
        report["close"] = ws.close_rcvd.code if ws.close_rcvd else None
        print("report " + json.dumps(report), flush=True)

    async def serve():
        tls = None
        if script.get("tls"):
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(script["tls"]["cert"], script["tls"]["key"])
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, process_request=process_request,
                                    max_size=None, close_timeout=5) as server:
            port = server.sockets[0].getsockname()[1]
            print(f"port {port}", flush=True)
            loop = asyncio.get_running_loop()
            # Runs until standard input ends: the test process closed it or went away.
            await loop.run_in_executor(None, sys.stdin.read)

    asyncio.run(serve())


if __name__ == "__main__":
    main()

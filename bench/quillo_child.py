"""What bench/pipe and bench/big-request share: a `quillo --stdin` child in a throw-away home,
the handshake, and a reader that collects the answers to a set of request ids.

The child is started with a temporary HOME, log directory, data directory and auth file, and with
QUILLO_VELO_SID set, so that it binds an account at start: a small backend on 127.0.0.1 (this
module's FakeBackend) answers who the account is and keeps its session directory in memory. It dies
with this process (PR_SET_PDEATHSIG), is killed on any error or signal, and its directory is removed.
Its standard error goes to a file in that directory, whose tail is shown when something fails.
"""

import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where scripts/run (build/release) and bench/run (build/bench) put the Release binary.
DEFAULT_BINARIES = [os.path.join(REPO, "build", "release", "bin", "quillo"),
                    os.path.join(REPO, "build", "bench", "bin", "quillo")]

INITIALIZE = (b'{"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocol_version":"2026-08-13",'
              b'"client_info":{"name":"bench","version":"1"}}}\n')
INITIALIZED = b'{"jsonrpc":"2.0","method":"initialized"}\n'
# Every answer the server writes starts so; the id follows up to the next comma.
ANSWER_PREFIX = b'{"jsonrpc":"2.0","id":'


class BenchError(Exception):
    pass


def find_binary(path):
    if path:
        candidates = [path]
    else:
        candidates = DEFAULT_BINARIES
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    if path:
        raise BenchError(f"no executable quillo at {path}")
    raise BenchError("no quillo binary at " + " or ".join(DEFAULT_BINARIES) +
                     "; build the Release one first (scripts/run builds build/release/bin/quillo:"
                     " cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release"
                     " -DQUILLO_BUILD_TESTS=OFF && cmake --build build/release --target quillo),"
                     " or pass the path")


def install_signal_handlers():
    """Turns SIGTERM and SIGHUP into SystemExit so that the finally blocks kill the child."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # A server that starts hundreds of requests at once must not overflow the listen queue (the
    # default holds 5): dropped connections are retried a second later, which is not quillo's time.
    request_queue_size = 4096

    def handle_error(self, request, client_address):
        # quillo resetting a kept-alive connection as it exits is no failure of the benchmark.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class FakeBackend:
    """The backend a bound server talks to, on 127.0.0.1: the account profile, the session
    directory (create, list, detail, delete, pin) in memory, and the conversation store's calls
    (groups read back empty, writes taken). Answers are in the backend's envelope."""

    def __init__(self):
        sessions = {}
        lock = self._lock = threading.Lock()
        counts = self.counts = {}  # requests answered, by (method, path with a session's id as {id})

        def envelope(data):
            return json.dumps({"v7code": 0, "result": "ok", "msg": "", "data": data}).encode()

        def detail(sid, s):
            return {"session_id": sid, "session_title": "", "creator_id": "u1", "company_id": "",
                    "session_type": s["type"], "extra": None, "create_time": s["created"],
                    "update_time": s["created"], "env": None, "resolved_agent_id": "", "wiki_snapshot": None,
                    "membership": ""}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body are written apart: with Nagle's algorithm the body would wait for the
            # client's delayed acknowledgement of the headers (about 40 ms).
            disable_nagle_algorithm = True

            def log_message(self, *_args):
                pass

            def _body(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                try:
                    return json.loads(raw) if raw else {}
                except ValueError:
                    return {}

            def _answer(self, data):
                body = envelope(data)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _route(self, method):
                path = self.path.split("?", 1)[0]
                body = self._body() if method in ("POST", "PUT") else {}
                parts = path.strip("/").split("/")
                with lock:
                    key = (method, "/".join("{id}" if p in sessions else p for p in path.split("/")))
                    counts[key] = counts.get(key, 0) + 1
                if path == "/api/public/v1/account/profile":
                    return self._answer({"id": "u1", "name": "Bench User", "corp_id": "c1"})
                if method == "POST" and path == "/api/smartdesk/v1/tandem/sessions":
                    sid = str(uuid.uuid4())
                    with lock:
                        s = sessions[sid] = {"type": body.get("session_type", ""), "created": int(time.time())}
                    # The create answers the session's detail, as a read of it would.
                    return self._answer(detail(sid, s))
                if path in ("/api/public/v1/sessions", "/api/public/v1/session_list"):
                    with lock:
                        items = [{"session_id": sid, "title": "", "creator_id": "u1", "company_id": "",
                                  "create_time": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(s["created"] + 8 * 3600)),
                                  "update_time": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(s["created"] + 8 * 3600)),
                                  "session_type": s["type"], "project_id": "", "device_id": "", "group_length": 0,
                                  "is_pinned": False, "read_status": "", "status": "", "execution_status": "",
                                  "execution_group_id": "", "terminal_status": "", "terminal_group_id": "",
                                  "last_read_group_id": "", "extra_info": None} for sid, s in sessions.items()]
                    return self._answer({"total": len(items), "list": items, "next_cursor": ""})
                if len(parts) == 5 and parts[:4] == ["api", "public", "v1", "sessions"]:
                    sid = parts[4]
                    with lock:
                        s = sessions.get(sid)
                        if method == "DELETE":
                            sessions.pop(sid, None)
                            return self._answer({})
                    if s is None:
                        return self._answer({"session_id": ""})
                    return self._answer(detail(sid, s))
                if path.endswith("/messages/groups"):
                    return self._answer({"groups": [], "total_groups": 0, "next_cursor": "", "has_more": False,
                                         "revision": "", "status": ""})
                if path.endswith("/messages") and method == "GET":
                    return self._answer({"list": [], "total": 0})
                if path.endswith("/messages"):
                    return self._answer({"count": 0})
                if path.endswith("/chunks"):
                    return self._answer({"chunk_id": 1, "chunk_version": "1", "storage_key": "k",
                                         "message_count": 0, "group_count": 1, "already_exists": False})
                if path.endswith("/execution_status"):
                    return self._answer({"accepted": True, "execution_group_id": "", "execution_status": "",
                                         "terminal_group_id": "", "terminal_status": "", "terminal_reason": "",
                                         "confirm_failed": False})
                if path.endswith("/memory/status"):
                    return self._answer({"memory_enabled": False})
                return self._answer({})

            def do_GET(self):
                self._route("GET")

            def do_POST(self):
                self._route("POST")

            def do_PUT(self):
                self._route("PUT")

            def do_DELETE(self):
                self._route("DELETE")

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def requests(self):
        """The requests answered so far: a copy of counts."""
        with self._lock:
            return dict(self.counts)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


class Quillo:
    """A running `quillo --stdin`: write bytes to it, collect the answers by id."""

    def __init__(self, binary, extra_env=None, extra_args=None, launcher=None, data_dir=None):
        """launcher: a command the binary runs under (e.g. a profiler and its options); data_dir:
        the data folder, the caller's to keep (default: a fresh one in the throw-away home)."""
        self.home = tempfile.mkdtemp(prefix="quillo-bench-")
        self.backend = FakeBackend()
        config_path = os.path.join(self.home, "config.json")
        with open(config_path, "w") as f:
            json.dump({"runtime_api": {"base_url": self.backend.url}}, f)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZLOG_", "QUILLO_")) and k not in ("log_dir", "TRACE_ID")}
        env.update({
            "HOME": self.home,
            "log_dir": os.path.join(self.home, "logs"),
            "QUILLO_AUTH_FILE": os.path.join(self.home, "auth", "auth.json"),
            "QUILLO_VELO_SID": "bench-credential",
        })
        env.update(extra_env or {})
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        args = list(launcher or []) + [binary, "--stdin", "--config", config_path,
                "--data-dir", data_dir or os.path.join(self.home, "state")] + (extra_args or [])
        self.spawned_at = time.perf_counter()
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self._stderr, env=env, cwd=self.home,
                                         preexec_fn=_die_with_parent, bufsize=0)
        except OSError as e:
            self._stderr.close()
            self.backend.close()
            shutil.rmtree(self.home, ignore_errors=True)
            raise BenchError(f"cannot start {binary}: {e}")
        self.pid = self.proc.pid
        self.out_fd = self.proc.stdout.fileno()
        self.in_fd = self.proc.stdin.fileno()
        self._pending = b""  # bytes of an answer line not complete yet
        self.others = []  # lines that answer no request: notifications
        self._writer = None
        self._write_error = None
        self.write_done_at = None

    # ---- lifetime

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        if self._writer is not None:
            self._writer.join(timeout=10)
        self._stderr.close()
        self.backend.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def finish(self, timeout):
        """Ends the input and waits for a clean exit; fails on a timeout or a non-zero status."""
        self.wait_written(timeout)
        self.proc.stdin.close()
        deadline = time.monotonic() + timeout
        # Drain what is still written so that the child never blocks on a full pipe.
        while self.proc.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"quillo did not exit within {timeout:.0f} s after its input ended"
                                 + self.stderr_tail())
            r, _, _ = select.select([self.out_fd], [], [], min(left, 0.5))
            if r and not os.read(self.out_fd, 1 << 20):
                try:
                    self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
        if self.proc.returncode != 0:
            raise BenchError(f"quillo exited with status {self.proc.returncode}" + self.stderr_tail())

    def stderr_tail(self, lines=20):
        """The last lines of quillo's standard error and of its newest log file, for a failure, and
        how quillo ended if it has."""
        out = ""
        try:
            code = self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            code = None
        if code is not None:
            out += f"\n--- quillo ended: {'signal ' + str(-code) if code < 0 else 'status ' + str(code)} ---"
        newest = None
        for root, _dirs, files in os.walk(os.path.join(self.home, "logs")):
            for name in files:
                path = os.path.join(root, name)
                if newest is None or os.path.getmtime(path) > os.path.getmtime(newest):
                    newest = path
        try:
            self._stderr.flush()
        except (OSError, ValueError):
            pass
        for title, path in (("standard error", self.stderr_path), ("log " + str(newest), newest)):
            if path is None:
                continue
            try:
                with open(path, "rb") as f:
                    f.seek(0, os.SEEK_END)
                    f.seek(max(0, f.tell() - 8192))
                    text = f.read().decode("utf-8", "replace")
            except OSError:
                continue
            tail = "\n".join(line[:400] for line in text.splitlines()[-lines:])
            if tail:
                out += f"\n--- quillo {title} (tail) ---\n{tail}"
        return out

    def state(self):
        code = self.proc.poll()
        return "still running" if code is None else f"exit status {code}"

    # ---- process figures from /proc

    def status_kib(self, field):
        """A kB field of /proc/<pid>/status (VmHWM, VmRSS, ...), in KiB."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise BenchError(f"no {field} in /proc/{self.pid}/status")

    def cpu_seconds(self):
        """User plus system CPU time of the child so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / clock_ticks()

    # ---- writing

    def write(self, data):
        """Writes data on a side thread, so that answers can be read while it is being written."""
        self.wait_written(60)
        self._write_error = None
        self.write_done_at = None

        def run():
            view = memoryview(data)
            try:
                while view:
                    n = os.write(self.in_fd, view[:1 << 20])
                    view = view[n:]
                self.write_done_at = time.perf_counter()
            except OSError as e:
                self._write_error = e

        self._writer = threading.Thread(target=run, daemon=True)
        self._writer.start()

    def wait_written(self, timeout):
        if self._writer is None:
            return
        self._writer.join(timeout)
        if self._writer.is_alive():
            raise BenchError("writing to quillo did not finish within %.0f s" % timeout + self.stderr_tail())
        self._writer = None
        if self._write_error is not None:
            raise BenchError(f"writing to quillo failed: {self._write_error}" + self.stderr_tail())

    # ---- reading

    def collect(self, first_id, count, want, timeout, what):
        """Reads until requests first_id .. first_id+count-1 (numeric ids) are all answered.

        want is "result" or an error code: each answer must be of that kind. Fails on a duplicate
        answer, an answer to an id not asked for, end of output or timeout.
        """
        seen = bytearray(count)
        missing = count
        deadline = time.monotonic() + timeout
        want_prefix = b'"result":' if want == "result" else b'"error":{"code":%d' % want
        while missing:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"{what}: {missing} of {count} answers missing after {timeout:.0f} s"
                                 + self.stderr_tail())
            r, _, _ = select.select([self.out_fd], [], [], min(left, 1.0))
            if not r:
                continue
            chunk = os.read(self.out_fd, 1 << 20)
            if not chunk:
                raise BenchError(f"{what}: quillo closed its output with {missing} answers missing"
                                 + f" ({self.state()})" + self.stderr_tail())
            lines = (self._pending + chunk).split(b"\n")
            self._pending = lines.pop()
            for line in lines:
                if not line:
                    continue
                rid, rest = self._split_answer(line)
                if rid is None:
                    self.others.append(line)
                    continue
                try:
                    i = int(rid) - first_id
                except ValueError:
                    i = -1
                if not 0 <= i < count:
                    raise BenchError(f"{what}: answer to an id not asked for: {line[:200]!r}")
                if seen[i]:
                    raise BenchError(f"{what}: second answer to id {rid.decode()}")
                if not rest.startswith(want_prefix):
                    raise BenchError(f"{what}: unexpected answer to id {rid.decode()}: {line[:300]!r}")
                seen[i] = 1
                missing -= 1
        return seen

    @staticmethod
    def _split_answer(line):
        """(id bytes, the rest after the id's comma) of an answer; (None, None) for other lines."""
        if line.startswith(ANSWER_PREFIX):
            cut = line.find(b",", len(ANSWER_PREFIX))
            if cut > 0:
                return line[len(ANSWER_PREFIX):cut], line[cut + 1:]
        # Not in the server's own field order: decode it properly.
        try:
            m = json.loads(line)
        except ValueError:
            raise BenchError(f"quillo wrote a line that is not JSON: {line[:200]!r}")
        if not isinstance(m, dict) or "id" not in m or "method" in m:
            return None, None
        rest = {k: v for k, v in m.items() if k in ("result", "error")}
        return json.dumps(m["id"]).encode(), json.dumps(rest, separators=(",", ":"))[1:].encode()

    def handshake(self, timeout):
        """initialize, its answer, then the initialized notification."""
        self.write(INITIALIZE)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"no answer to initialize within {timeout:.0f} s" + self.stderr_tail())
            r, _, _ = select.select([self.out_fd], [], [], min(left, 1.0))
            if not r:
                continue
            chunk = os.read(self.out_fd, 1 << 16)
            if not chunk:
                raise BenchError(f"quillo closed its output before answering initialize"
                                 f" ({self.state()})" + self.stderr_tail())
            lines = (self._pending + chunk).split(b"\n")
            self._pending = lines.pop()
            for line in lines:
                rid, rest = self._split_answer(line) if line else (None, None)
                if rid == b'"init"':
                    self.initialize_answered_at = time.perf_counter()
                    if not rest.startswith(b'"result":'):
                        raise BenchError(f"initialize failed: {line[:300]!r}" + self.stderr_tail())
                    self.write(INITIALIZED)
                    self.wait_written(timeout)
                    return
                if line:
                    self.others.append(line)


def request_lines(method, params, first_id, count):
    """count requests of method, ids first_id.., as one byte string of lines."""
    head = b'{"jsonrpc":"2.0","id":'
    tail = b',"method":' + json.dumps(method).encode() + b',"params":' + params + b'}\n'
    return b"".join(head + str(i).encode() + tail for i in range(first_id, first_id + count))


def die(msg):
    print(f"{os.path.basename(sys.argv[0])}: {msg}", file=sys.stderr)
    sys.exit(1)

# The preview renderer: turns one request (JSON text: path, width, height, device_scale_factor,
# format, quality, full_page, ready_timeout_ms, max_page_height, max_edge) into the bytes of one
# PNG or JPEG image and its MIME type.
#
# A bitmap image is scaled down onto a fixed canvas with Pillow; any other local file (an HTML
# page) is opened in a headless Chromium that the module drives over the DevTools protocol on a
# pipe, and screenshotted. The Python worker runs each program on a thread of its own, so one
# long-lived thread of this module owns the browser and renders the jobs one at a time; the
# browser closes after ten idle minutes. Pages may load only file: and data: resources.
import atexit
import base64
import fcntl
import json
import math
import os
import queue
import select
import shutil
import tempfile
import threading
import time
import urllib.parse

IDLE_CLOSE_SECONDS = 600
LAUNCH_ARGS = (
    "--disable-dev-shm-usage",
    "--disable-gpu",
    "--hide-scrollbars",
    "--disable-extensions",
    "--no-first-run",
    "--no-default-browser-check",
)
# Nothing of the browser's own reaches the network, and neither does a page: every request other
# than file: and data: is refused, and a connection that slips past the refusal would have to
# pass a proxy whose name does not resolve.
QUIET_ARGS = (
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-breakpad",
    "--no-pings",
    "--mute-audio",
    "--proxy-server=http://preview-proxy.invalid:9",
    "--proxy-bypass-list=<-loopback>",
    "--host-resolver-rules=MAP * ~NOTFOUND",
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
)
BROWSER_CANDIDATES = ("/usr/lib/chromium/chromium", "chromium", "chromium-browser")
IMAGE_EXTENSIONS = frozenset((".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".ico"))
MAX_IMAGE_PIXELS = 50_000_000
LAUNCH_TIMEOUT_SECONDS = 30.0
# The page is ready when the document has loaded, its fonts have and every image has finished.
READY_TEST = """() => document.readyState === "complete"
  && (!document.fonts || document.fonts.status === "loaded")
  && Array.from(document.images).every((img) => img.complete)"""
PAGE_HEIGHT = """Math.max(document.body ? document.body.scrollHeight : 0,
  document.documentElement ? document.documentElement.scrollHeight : 0)"""
NOT_READY_NOTE = "页面未完全就绪，按当前状态截图"


class RenderTimeout(TimeoutError):
    pass


class BrowserError(RuntimeError):
    pass


def _timeout(what):
    return RenderTimeout("渲染超时（%s）" % what)


class _Box:
    """What a job shares with its caller: the done signal, the deadline, the outcome."""

    def __init__(self, deadline):
        self.done = threading.Event()
        self.deadline = deadline
        self.result = None
        self.error = None
        self.cancelled = False


class _Job:
    def __init__(self, request, box):
        self.request = request
        self.box = box


def _checkpoint(box, stage):
    if box.cancelled or time.monotonic() > box.deadline:
        raise _timeout(stage)


def _request_int(request, key, default):
    value = request.get(key)
    try:
        value = int(value) if value is not None else 0
    except (TypeError, ValueError):
        value = 0
    return value if value else default


def _request_format(request):
    fmt = str(request.get("format") or "").strip().lower()
    return "jpeg" if fmt == "jpeg" else "png"


# ---- the browser, over the DevTools protocol on a pipe (messages are JSON ended by a zero byte)


def _high_fd(fd):
    """A close-on-exec copy of fd numbered 10 or more, so that moving it to 3 or 4 in the child
    never lands on itself."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


def _browser_executable():
    for name in BROWSER_CANDIDATES:
        path = name if os.path.isabs(name) else shutil.which(name)
        if path and os.access(path, os.X_OK):
            return path
    raise BrowserError("预览执行器缺少 Chromium 浏览器，无法生成页面预览")


BROWSER_DIR_PREFIX = "qu-preview-browser-"
# The browser's singleton socket lies at TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket, a path
# that must fit a socket address (108 bytes with its end).
SINGLETON_SOCKET_TAIL = "/org.chromium.Chromium.XXXXXX/SingletonSocket"
SOCKET_PATH_MAX = 108


def _remove_stale_browser_dirs():
    """Removes the browser folders of workers that ended without closing their browser. A folder
    in use holds its lock; one whose lock is free (or that never got one and is old) is left over."""
    base = tempfile.gettempdir()
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        if not name.startswith(BROWSER_DIR_PREFIX):
            continue
        path = os.path.join(base, name)
        try:
            fd = os.open(os.path.join(path, ".lock"), os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            try:
                if time.time() - os.stat(path).st_mtime > 3600:
                    shutil.rmtree(path, ignore_errors=True)
            except OSError:
                pass
            continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass  # in use
        finally:
            os.close(fd)


class _Browser:
    def __init__(self):
        executable = _browser_executable()
        _remove_stale_browser_dirs()
        self._dir = tempfile.mkdtemp(prefix=BROWSER_DIR_PREFIX)
        # Held while this worker lives: a folder whose lock is free belongs to no one.
        self._lock = os.open(os.path.join(self._dir, ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self._pending = []
        self._next_id = 0
        self._responses = {}
        self._events = []
        self._closed = False
        to_browser_r, to_browser_w = (_high_fd(fd) for fd in os.pipe())
        from_browser_r, from_browser_w = (_high_fd(fd) for fd in os.pipe())
        self._log_path = os.path.join(self._dir, "browser.log")
        log_fd = os.open(self._log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        args = [executable]
        # The browser's own sandbox stays on, except for root, where it cannot start.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args += list(LAUNCH_ARGS) + list(QUIET_ARGS)
        args += ["--headless", "--remote-debugging-pipe", "--user-data-dir=" + os.path.join(self._dir, "profile"),
                 "about:blank"]
        # The browser's temporary files (the folder of its singleton socket among them) stay in its
        # folder, which goes with it even when the browser is killed; not where the socket's path
        # would be too long for its address.
        env = dict(os.environ)
        if len(os.fsencode(self._dir)) + len(SINGLETON_SOCKET_TAIL) < SOCKET_PATH_MAX:
            env["TMPDIR"] = self._dir
        try:
            self._pid = os.posix_spawn(
                executable,
                args,
                env,
                file_actions=[
                    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_DUP2, log_fd, 2),
                    (os.POSIX_SPAWN_DUP2, to_browser_r, 3),
                    (os.POSIX_SPAWN_DUP2, from_browser_w, 4),
                ],
                setsigmask=(),
            )
        except OSError as e:
            for fd in (to_browser_r, to_browser_w, from_browser_r, from_browser_w, log_fd):
                os.close(fd)
            shutil.rmtree(self._dir, ignore_errors=True)
            os.close(self._lock)
            raise BrowserError("浏览器启动失败: %s" % e) from e
        for fd in (to_browser_r, from_browser_w, log_fd):
            os.close(fd)
        self._out = to_browser_w
        self._in = from_browser_r
        try:
            self.call("Browser.getVersion", timeout=LAUNCH_TIMEOUT_SECONDS)
        except Exception as e:
            detail = self._log_tail()
            self.close()
            raise BrowserError("浏览器启动失败: %s%s" % (e, (" (" + detail + ")") if detail else "")) from e

    def _log_tail(self):
        try:
            with open(self._log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - 600))
                return f.read().decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def connected(self):
        if self._closed:
            return False
        try:
            pid, _ = os.waitpid(self._pid, os.WNOHANG)
        except ChildProcessError:
            pid = self._pid
        if pid != 0:
            self._closed = True
        return not self._closed

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode("utf-8") + b"\0"
        try:
            while data:
                data = data[os.write(self._out, data):]
        except OSError as e:
            self._closed = True
            raise BrowserError("浏览器连接已断开") from e
        return self._next_id

    def _pump(self, wait):
        """Reads what the browser sent within wait seconds and files it."""
        ready, _, _ = select.select([self._in], [], [], max(0.0, wait))
        if not ready:
            return
        chunk = os.read(self._in, 1 << 20)
        if not chunk:
            self._closed = True
            raise BrowserError("浏览器连接已断开")
        if b"\0" not in chunk:
            self._pending.append(chunk)  # a large answer (a screenshot) comes in many pieces
            return
        self._pending.append(chunk)
        messages = b"".join(self._pending).split(b"\0")
        rest = messages.pop()  # what follows the last zero byte: the start of the next message
        self._pending = [rest] if rest else []
        for raw in messages:
            message = json.loads(raw)
            if "id" in message:
                self._responses[message["id"]] = message
            elif message.get("method") == "Fetch.requestPaused":
                self._answer_request(message)
            elif "method" in message:
                self._events.append(message)

    def _answer_request(self, message):
        params = message.get("params") or {}
        url = str((params.get("request") or {}).get("url", ""))
        if url.startswith(("file:", "data:")):
            self._send("Fetch.continueRequest", {"requestId": params.get("requestId")}, message.get("sessionId"))
        else:
            self._send("Fetch.failRequest", {"requestId": params.get("requestId"), "errorReason": "BlockedByClient"},
                       message.get("sessionId"))

    def call(self, method, params=None, session=None, timeout=30.0):
        if self._closed:
            raise BrowserError("浏览器连接已断开")
        call_id = self._send(method, params, session)
        end = time.monotonic() + timeout
        while call_id not in self._responses:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("%s: no answer within %.0f s" % (method, timeout))
            self._pump(left)
        answer = self._responses.pop(call_id)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, (answer["error"] or {}).get("message", "failed")))
        return answer.get("result") or {}

    def wait_event(self, method, session, timeout):
        end = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self._events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self._events[i]
                    return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            self._pump(left)

    def forget_events(self):
        self._events = []
        self._responses = {}

    def close(self):
        if not self._closed:
            try:
                self._send("Browser.close")
            except Exception:
                pass
        self._closed = True
        # Without its pipe the browser ends as well; it gets a few seconds before it is killed.
        for fd in (self._out, self._in):
            try:
                os.close(fd)
            except OSError:
                pass
        self._out = self._in = -1
        _wait_exit(self._pid, 5.0)
        shutil.rmtree(self._dir, ignore_errors=True)
        try:
            os.close(self._lock)
        except OSError:
            pass


def _wait_exit(pid, grace):
    try:
        handle = os.pidfd_open(pid)
    except (AttributeError, OSError):
        handle = None
    try:
        if handle is not None:
            select.select([handle], [], [], grace)
        if os.waitpid(pid, os.WNOHANG)[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    except (ChildProcessError, ProcessLookupError):
        pass
    finally:
        if handle is not None:
            os.close(handle)


def _file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path))


def _render_page(request, box, worker):
    path = str(request.get("path") or "").strip()
    if not os.path.isfile(path):
        raise FileNotFoundError("文件不可访问: " + path)
    width = _request_int(request, "width", 1000)
    height = _request_int(request, "height", 800)
    try:
        scale = float(request.get("device_scale_factor") or 0) or 1.0
    except (TypeError, ValueError):
        scale = 1.0
    full_page = bool(request.get("full_page", False))
    fmt = _request_format(request)
    quality = _request_int(request, "quality", 85)
    ready_ms = _request_int(request, "ready_timeout_ms", 20000)
    max_page_height = _request_int(request, "max_page_height", 12000)
    ready_seconds = ready_ms / 1000.0

    _checkpoint(box, "开始渲染")
    browser = worker.browser()
    context = browser.call("Target.createBrowserContext", {"disposeOnDetach": True})["browserContextId"]
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank", "browserContextId": context})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Fetch.enable", {"patterns": [{"urlPattern": "*"}]}, session)
        browser.call("Page.enable", {}, session)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": height, "deviceScaleFactor": scale, "mobile": False}, session)
        navigated = browser.call("Page.navigate", {"url": _file_url(path)}, session, timeout=ready_seconds + 5)
        if navigated.get("errorText"):
            raise BrowserError("页面打开失败: %s" % navigated["errorText"])
        if not browser.wait_event("Page.loadEventFired", session, ready_seconds):
            raise RenderTimeout("页面加载超时（%dms）" % ready_ms)
        wait_ready = "new Promise((resolve) => { const ready = %s; const end = Date.now() + %d;" \
                     " const check = () => { if (ready()) resolve(true); else if (Date.now() > end) resolve(false);" \
                     " else setTimeout(check, 50); }; check(); })" % (READY_TEST, ready_ms)
        ready = browser.call("Runtime.evaluate", {"expression": wait_ready, "awaitPromise": True, "returnByValue": True},
                             session, timeout=ready_seconds + 5)
        if (ready.get("result") or {}).get("value") is not True:
            print(NOT_READY_NOTE)

        shot = {"format": fmt}
        if fmt == "jpeg":
            shot["quality"] = quality
        if full_page:
            measured = browser.call("Runtime.evaluate", {"expression": PAGE_HEIGHT, "returnByValue": True}, session)
            page_height = (measured.get("result") or {}).get("value") or 0
            if page_height > max_page_height:
                clip = {"x": 0, "y": 0, "width": width, "height": max_page_height, "scale": 1}
            else:
                size = browser.call("Page.getLayoutMetrics", {}, session).get("cssContentSize") or {}
                clip = {"x": 0, "y": 0, "width": math.ceil(size.get("width") or width),
                        "height": math.ceil(size.get("height") or height), "scale": 1}
            shot["clip"] = clip
            shot["captureBeyondViewport"] = True
        _checkpoint(box, "截图")
        data = browser.call("Page.captureScreenshot", shot, session, timeout=max(30.0, box.deadline - time.monotonic()))
    finally:
        try:
            browser.call("Target.disposeBrowserContext", {"browserContextId": context}, timeout=10.0)
        except Exception:
            pass
        browser.forget_events()
    image = base64.b64decode(data.get("data") or "")
    if not image:
        raise BrowserError("浏览器返回空截图")
    return image, "image/jpeg" if fmt == "jpeg" else "image/png"


# ---- images


def _render_image(request, box, path):
    try:
        from PIL import Image, ImageOps
    except ImportError:
        raise RuntimeError("预览执行器缺少 Pillow，无法生成图片预览") from None
    import io

    max_edge = _request_int(request, "max_edge", 400)
    quality = _request_int(request, "quality", 85)
    fmt = _request_format(request)
    canvas_w = min(max(_request_int(request, "width", max_edge), 1), 4096)
    canvas_h = min(max(_request_int(request, "height", max_edge), 1), 4096)

    _checkpoint(box, "准备图片")
    # Only the header is read here; the pixel limit below is checked before anything is decoded,
    # so Pillow's own, larger bomb limit is lifted for the open alone.
    limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        img = Image.open(path)
    finally:
        Image.MAX_IMAGE_PIXELS = limit
    with img:
        width, height = img.size
        if width <= 0 or height <= 0:
            raise ValueError("图片尺寸非法: %dx%d" % (width, height))
        if width * height > MAX_IMAGE_PIXELS:
            raise ValueError("图片像素过多（%dx%d），超过上限 %d" % (width, height, MAX_IMAGE_PIXELS))
        try:
            img.seek(0)
        except (EOFError, AttributeError):
            pass
        upright = ImageOps.exif_transpose(img)
        _checkpoint(box, "解码图片")
        upright.load()
        if upright.mode not in ("RGB", "RGBA", "L", "LA"):
            alpha = "A" in upright.getbands() or "transparency" in upright.info
            upright = upright.convert("RGBA" if alpha else "RGB")
        upright.thumbnail((canvas_w, canvas_h), Image.LANCZOS)
        _checkpoint(box, "编码图片")
        offset = ((canvas_w - upright.width) // 2, (canvas_h - upright.height) // 2)
        out = io.BytesIO()
        if fmt == "jpeg":
            canvas = Image.new("RGB", (canvas_w, canvas_h), (255, 255, 255))
            canvas.paste(upright.convert("RGB"), offset)
            canvas.save(out, format="JPEG", quality=quality, optimize=True)
            return out.getvalue(), "image/jpeg"
        rgba = upright.convert("RGBA")
        canvas = Image.new("RGBA", (canvas_w, canvas_h), (0, 0, 0, 0))
        canvas.paste(rgba, offset, rgba)
        canvas.save(out, format="PNG", optimize=True)
        return out.getvalue(), "image/png"


def _render_request(request, box, worker):
    path = str(request.get("path") or "").strip()
    if not path:
        raise ValueError("path 必须提供")
    if os.path.splitext(os.path.basename(path))[1].lower() in IMAGE_EXTENSIONS:
        return _render_image(request, box, path)
    return _render_page(request, box, worker)


# ---- the job worker


class _JobWorker:
    def __init__(self):
        self._jobs = queue.Queue()
        self._browser = None
        self._thread = threading.Thread(target=self._loop, name="qu-preview", daemon=True)
        self._thread.start()

    def browser(self):
        if self._browser is None or not self._browser.connected():
            self.close_browser()
            self._browser = _Browser()
        return self._browser

    def close_browser(self):
        browser, self._browser = self._browser, None
        if browser is not None:
            try:
                browser.close()
            except Exception:
                pass

    def submit(self, request, timeout):
        box = _Box(time.monotonic() + timeout)
        self._jobs.put(_Job(request, box))
        try:
            finished = box.done.wait(timeout)
        except BaseException:
            box.cancelled = True
            raise
        if not finished:
            box.cancelled = True
            raise _timeout("%ds" % round(timeout))
        if box.error is not None:
            raise box.error
        return box.result

    def _loop(self):
        while True:
            try:
                job = self._jobs.get(timeout=IDLE_CLOSE_SECONDS)
            except queue.Empty:
                self.close_browser()
                continue
            box = job.box
            try:
                if box.cancelled or time.monotonic() > box.deadline:
                    raise _timeout("已取消")
                box.result = _render_request(job.request, box, self)
            except BaseException as e:
                box.error = e
            finally:
                box.done.set()


_worker = None
_worker_lock = threading.Lock()


def _job_worker():
    global _worker
    with _worker_lock:
        if _worker is None:
            _worker = _JobWorker()
        return _worker


def render(args, timeout=120.0):
    """Renders the request (JSON text) and returns the image bytes and their MIME type."""
    request = json.loads(args)
    if not isinstance(request, dict):
        raise ValueError("预览参数必须是对象")
    return _job_worker().submit(request, timeout)


@atexit.register
def _close_at_exit():
    if _worker is not None:
        _worker.close_browser()

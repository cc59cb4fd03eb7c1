# Tests of the preview renderer module, run by CTest with the system's Python (Pillow installed).
import http.server
import importlib.util
import io
import json
import os
import shutil
import struct
import tempfile
import threading
import unittest
import zlib

from PIL import Image

_HERE = os.path.dirname(os.path.abspath(__file__))


def _load():
    spec = importlib.util.spec_from_file_location("qu_preview_renderer", os.path.join(_HERE, "renderer.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


renderer = _load()


def _has_browser():
    try:
        renderer._browser_executable()
        return True
    except renderer.BrowserError:
        return False


def _png_header_only(width, height):
    """A PNG whose header claims width x height and whose pixel data is garbage: decoding it fails."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"not zlib") + chunk(b"IEND", b"")


class _Dir:
    def __init__(self, short=False):
        # short: in /tmp itself, whatever TMPDIR names, so that a browser's folder in it leaves
        # room for the path of its singleton socket.
        self.short = short

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="rt-" if self.short else "renderer-test-",
                                     dir="/tmp" if self.short else None)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def _render(**request):
    data, mime = renderer.render(json.dumps(request))
    return Image.open(io.BytesIO(data)), mime


class ImageTest(unittest.TestCase):
    def test_a_blank_path_is_refused(self):
        with self.assertRaises(ValueError) as e:
            renderer.render(json.dumps({"path": "  "}))
        self.assertEqual(str(e.exception), "path 必须提供")

    def test_too_many_pixels_are_refused_from_the_header(self):
        with _Dir() as d:
            path = os.path.join(d, "huge.png")
            with open(path, "wb") as f:
                f.write(_png_header_only(8000, 8000))
            with self.assertRaises(ValueError) as e:
                renderer.render(json.dumps({"path": path}))
            # Decoding the garbage would have failed with another text.
            self.assertEqual(str(e.exception), "图片像素过多（8000x8000），超过上限 50000000")

    def test_a_small_image_is_centred_on_the_canvas_not_enlarged(self):
        with _Dir() as d:
            path = os.path.join(d, "small.PNG")
            Image.new("RGB", (100, 50), (200, 10, 10)).save(path)
            png, mime = _render(path=path, width=400, height=219, format="png")
            self.assertEqual(mime, "image/png")
            self.assertEqual(png.size, (400, 219))
            png = png.convert("RGBA")
            self.assertEqual(png.getpixel((150, 84)), (200, 10, 10, 255))
            self.assertEqual(png.getpixel((249, 133)), (200, 10, 10, 255))
            for margin in ((149, 84), (150, 83), (250, 84), (150, 134), (0, 0)):
                self.assertEqual(png.getpixel(margin), (0, 0, 0, 0), margin)

            jpeg, mime = _render(path=path, width=400, height=219, format=" JPEG ")
            self.assertEqual(mime, "image/jpeg")
            self.assertEqual(jpeg.size, (400, 219))
            for margin in ((0, 0), (120, 100), (399, 218)):
                self.assertTrue(all(c >= 245 for c in jpeg.getpixel(margin)), jpeg.getpixel(margin))

    def test_a_large_image_fits_the_canvas_keeping_its_shape(self):
        with _Dir() as d:
            path = os.path.join(d, "wide.gif")
            Image.new("P", (1600, 400), 1).save(path)
            png, _ = _render(path=path, max_edge=200)  # no width or height: a 200 x 200 canvas
            self.assertEqual(png.size, (200, 200))
            box = png.convert("RGBA").getchannel("A").getbbox()
            self.assertEqual(box, (0, 75, 200, 125))


class JobTest(unittest.TestCase):
    def setUp(self):
        self._saved = renderer._render_request, renderer._Box

    def tearDown(self):
        renderer._render_request, renderer._Box = self._saved

    def _record_boxes(self):
        boxes, made = [], threading.Condition()

        class recorded(self._saved[1]):
            def __init__(self, deadline):
                super().__init__(deadline)
                with made:
                    boxes.append(self)
                    made.notify_all()

        renderer._Box = recorded
        return boxes, made

    def test_renders_submitted_at_once_run_one_after_the_other(self):
        boxes, made = self._record_boxes()
        log, lock = [], threading.Lock()

        def fake(request, box, worker):
            with lock:
                log.append("start " + request["path"])
            if request["path"] == "a":
                with made:
                    self.assertTrue(made.wait_for(lambda: len(boxes) == 2, 10))
            with lock:
                log.append("end " + request["path"])
            return request["path"].encode(), "image/png"

        renderer._render_request = fake
        results = {}
        threads = [threading.Thread(target=lambda p=p: results.update({p: renderer.render(json.dumps({"path": p}))}))
                   for p in ("a", "b")]
        threads[0].start()
        with made:
            made.wait_for(lambda: len(boxes) == 1, 10)
        threads[1].start()
        for t in threads:
            t.join(10)
        self.assertEqual(log, ["start a", "end a", "start b", "end b"])
        self.assertEqual(results, {"a": (b"a", "image/png"), "b": (b"b", "image/png")})

    def test_a_job_whose_caller_gave_up_is_not_rendered(self):
        boxes, _ = self._record_boxes()
        started, release, calls = threading.Event(), threading.Event(), []

        def fake(request, box, worker):
            calls.append(request["path"])
            if request["path"] == "busy":
                started.set()
                release.wait(10)
            return b"x", "image/png"

        renderer._render_request = fake
        busy = threading.Thread(target=lambda: renderer.render(json.dumps({"path": "busy"})))
        busy.start()
        self.assertTrue(started.wait(10))
        with self.assertRaises(renderer.RenderTimeout) as e:
            renderer.render(json.dumps({"path": "late"}), timeout=0.05)
        self.assertEqual(str(e.exception), "渲染超时（0s）")
        release.set()
        busy.join(10)
        renderer.render(json.dumps({"path": "after"}))  # queued behind the late one
        self.assertEqual(calls, ["busy", "after"])
        self.assertEqual(str(boxes[1].error), "渲染超时（已取消）")


class BrowserFolderTest(unittest.TestCase):
    def test_only_folders_no_worker_holds_are_removed(self):
        import fcntl

        with _Dir() as d:
            saved, tempfile.tempdir = tempfile.tempdir, d
            try:
                folders = {name: os.path.join(d, renderer.BROWSER_DIR_PREFIX + name)
                           for name in ("held", "free", "new", "old")}
                for path in folders.values():
                    os.makedirs(os.path.join(path, "profile"))
                locks = {}
                for name in ("held", "free"):
                    locks[name] = os.open(os.path.join(folders[name], ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
                fcntl.flock(locks["held"], fcntl.LOCK_EX)
                os.utime(folders["old"], (0, 0))  # no lock and long unused
                os.makedirs(os.path.join(d, "unrelated"))
                renderer._remove_stale_browser_dirs()
                self.assertEqual(sorted(os.listdir(d)),
                                 sorted(["unrelated", renderer.BROWSER_DIR_PREFIX + "held",
                                         renderer.BROWSER_DIR_PREFIX + "new"]))
                for fd in locks.values():
                    os.close(fd)
            finally:
                tempfile.tempdir = saved


class _CountingHandler(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        _CountingHandler.hits.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"x")

    def log_message(self, *args):
        pass


@unittest.skipUnless(_has_browser(), "no Chromium on this machine")
class PageTest(unittest.TestCase):
    def test_a_long_full_page_is_cut_at_the_page_limit(self):
        with _Dir() as d:
            path = os.path.join(d, "long.html")
            with open(path, "w") as f:
                f.write("<!doctype html><body style='margin:0'><div style='height:20000px;background:#08f'></div>")
            shot, mime = _render(path=path, width=320, height=400, device_scale_factor=1.5, full_page=True,
                                 max_page_height=12000)
            self.assertEqual(mime, "image/png")
            self.assertEqual(shot.size, (480, 18000))

            short, _ = _render(path=path, width=320, height=400, full_page=False, format="jpeg", quality=50)
            self.assertEqual(short.size, (320, 400))
            self.assertEqual(short.format, "JPEG")

    def test_the_browsers_temporary_files_stay_in_its_folder(self):
        # A browser that is killed leaves its temporary files (its singleton socket's folder): in its
        # own folder, which the next worker removes, not beside it.
        with _Dir(short=True) as d:
            saved, tempfile.tempdir = tempfile.tempdir, d
            saved_env = os.environ.get("TMPDIR")
            os.environ["TMPDIR"] = d
            try:
                browser = renderer._Browser()
                try:
                    self.assertEqual(os.listdir(d), [os.path.basename(browser._dir)])
                    self.assertTrue(any(name.startswith("org.chromium.") for name in os.listdir(browser._dir)))
                finally:
                    browser.close()
                self.assertEqual(os.listdir(d), [])
            finally:
                tempfile.tempdir = saved
                if saved_env is None:
                    os.environ.pop("TMPDIR", None)
                else:
                    os.environ["TMPDIR"] = saved_env

    def test_a_page_reaches_nothing_but_local_files(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _CountingHandler)
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        try:
            base = "http://127.0.0.1:%d" % server.server_address[1]
            with _Dir() as d:
                Image.new("RGB", (10, 10), (0, 200, 0)).save(os.path.join(d, "local.png"))
                path = os.path.join(d, "page.html")
                with open(path, "w") as f:
                    f.write(
                        "<!doctype html><link rel=stylesheet href='%(b)s/s.css'><body style='margin:0'>"
                        "<img src='local.png' style='display:block'><img src='%(b)s/i.png'><iframe src='%(b)s/f'></iframe>"
                        "<script src='%(b)s/s.js'></script><script>"
                        "fetch('%(b)s/fetch').catch(() => 0);"
                        "const x = new XMLHttpRequest(); x.open('GET', '%(b)s/xhr'); x.send();"
                        "try { new WebSocket('%(w)s/ws'); } catch (e) {}"
                        "navigator.sendBeacon && navigator.sendBeacon('%(b)s/beacon', 'x');"
                        "document.body.dataset.done = document.images[0].complete;"
                        "</script>" % {"b": base, "w": base.replace("http", "ws")})
                shot, _ = _render(path=path, width=400, height=300)
                self.assertEqual(shot.size, (400, 300))
                self.assertEqual(shot.convert("RGB").getpixel((5, 5)), (0, 200, 0), "the local image loads")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(_CountingHandler.hits, [])


if __name__ == "__main__":
    unittest.main()

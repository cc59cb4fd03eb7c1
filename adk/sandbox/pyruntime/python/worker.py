# The persistent Python worker. The server fills in the two constants below, sends this text as
# the first line of standard input (Base64) and the controlled policy command runs it in the main
# module after the site policy is installed. It answers "ready", then serves one JSON request a
# line: cells run in one persistent namespace, on a thread of their own.

__quillo_app_server_compat_source__ = __QUILLO_APP_SERVER_COMPAT_SOURCE__
__quillo_app_server_bootstrap_workdir__ = __QUILLO_APP_SERVER_BOOTSTRAP_WORKDIR__


def __quillo_worker_main__():
    import ast
    import asyncio
    import base64
    import builtins
    import ctypes
    import importlib
    import importlib.abc
    import importlib.util
    import inspect
    import io
    import json
    import os
    import platform
    import queue
    import select
    import signal
    import subprocess
    import sys
    import threading
    import time
    import tokenize
    import traceback
    import types
    import uuid

    for stream in (sys.stdin, sys.__stdout__, sys.__stderr__):
        try:
            stream.reconfigure(encoding="utf-8")
        except Exception:
            pass

    # A confined worker installs packages into its session's user base, the folder its sandbox may
    # write beside the workspace (the runtime is read-only there), and imports them from it. Only a
    # confined worker is given one.
    USER_BASE = os.environ.get("PYTHONUSERBASE", "").strip()
    if USER_BASE:
        import site

        user_site = site.getusersitepackages()
        try:
            os.makedirs(user_site, exist_ok=True)
        except OSError:
            pass
        site.addsitedir(user_site)
    # The worker's own imports come from the runtime alone: the working folder, which sandboxed
    # commands may write, joins the search path only while a cell's own code runs (run_cell).
    while "" in sys.path:
        sys.path.remove("")

    OUTPUT_LIMIT = 500000
    STREAM_CHUNK = 65536  # characters of one stream_output message
    TRUNCATION_SUFFIX = "\n...(输出已截断，超出 500000 字符限制)"
    WATCHDOG_SECONDS = 590
    HEARTBEAT_SECONDS = 30
    DEBUG = os.environ.get("IS_DEV") == "1"
    DIRECTIVE_PREFIX = "::skill-directive::"
    DIRECTIVE_LINE_LIMIT = 4096
    PERMISSION_WAIT = 120
    PIP_TIMEOUT = 300
    HELPER_NAMES = (
        "display",
        "Image",
        "HTML",
        "JSON",
        "set_result",
        "report_progress",
        "emit_component",
        "safe_delete",
        "list_files",
    )
    HOOK_NAMES = (
        "_reinstall_lazy_hook",
        "_install_plotly_show_hook",
        "_install_openpyxl_patch",
        "_install_matplotlib_show_hook",
        "_register_reportlab_cjk_font",
    )
    HIDDEN_NAMES = frozenset(
        (
            "__name__",
            "__builtins__",
            "__file__",
            "__spec__",
            "__loader__",
            "__cached__",
            "__doc__",
            "__package__",
            "display",
            "HTML",
            "JSON",
            "Image",
            "emit_component",
            "set_result",
            "report_progress",
            "list_files",
            "safe_delete",
            "audit_lite",
            "qu_builtins",
        )
    )

    compat_source = __quillo_app_server_compat_source__
    # The folder the first cell starts in; nothing changes into it before then, so that nothing the
    # worker loads at start-up can come from it.
    workdir = __quillo_app_server_bootstrap_workdir__

    main_module = sys.modules["__main__"]
    if not getattr(main_module, "__file__", None):
        main_module.__file__ = "<embedded>"
    namespace = {"__name__": "__main__", "__builtins__": builtins, "__file__": "<embedded>"}

    # The protocol keeps a private copy of the output pipe; descriptor 1 goes to standard error,
    # so a child process or native code that writes to it cannot break a message line.
    proto_fd = os.dup(1)
    os.dup2(2, 1)
    proto_out = os.fdopen(proto_fd, "wb", buffering=0)
    stdin_fd = sys.stdin.fileno()
    send_lock = threading.Lock()

    def _default(value):
        try:
            return str(value)
        except Exception:
            return repr(value)

    def send(message):
        line = json.dumps(message, ensure_ascii=False, separators=(",", ":"), default=_default)
        data = (line + "\n").encode("utf-8", "replace")
        with send_lock:
            view = memoryview(data)
            while view:
                written = proto_out.write(view)
                view = view[written:]

    def log(level, message):
        send({"type": "log", "level": level, "message": message})

    # ---- cell state
    state = types.SimpleNamespace(
        images=[],
        displays=[],
        components=[],
        result=None,
        result_set=False,
        request_id=None,
        running=False,
        timed_out=False,
        entered=False,  # whether a cell has run: the first starts in workdir
    )
    image_lock = threading.Lock()
    display_lock = threading.Lock()
    bridge_lock = threading.Lock()
    permission_events = {}
    permission_results = {}

    # ---- child processes: no inherited input, UTF-8 text

    class WorkerPopen(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            if kwargs.get("stdin") is None and len(args) < 4:
                kwargs["stdin"] = subprocess.DEVNULL
            text = kwargs.get("text") or kwargs.get("universal_newlines")
            if text and kwargs.get("encoding") is None and kwargs.get("errors") is None:
                kwargs["encoding"] = "utf-8"
                kwargs["errors"] = "replace"
            super().__init__(*args, **kwargs)

    subprocess.Popen = WorkerPopen

    # ---- images and display

    def capture_image(data, mime="image/png"):
        if isinstance(data, (bytes, bytearray)):
            encoded = base64.b64encode(bytes(data)).decode("ascii")
        else:
            encoded = str(data)
        with image_lock:
            state.images.append("data:" + mime + ";base64," + encoded)

    class Image:
        def __init__(self, data, format="png"):
            self.data = data
            self.format = str(format).lower()

        def _bytes(self):
            if isinstance(self.data, str):
                return base64.b64decode(self.data)
            return bytes(self.data)

        def _repr_png_(self):
            return self._bytes() if self.format == "png" else None

        def _repr_jpeg_(self):
            return self._bytes() if self.format in ("jpeg", "jpg") else None

        def __repr__(self):
            try:
                size = len(self._bytes())
            except Exception:
                size = len(self.data)
            return "<Image " + self.format + " " + str(size) + " bytes>"

    class HTML:
        def __init__(self, data):
            self.data = data

        def _repr_html_(self):
            return str(self.data)

        def __repr__(self):
            return str(self.data)

    class JSON:
        def __init__(self, data):
            self.data = data

        def _repr_json_(self):
            return self.data

        def __repr__(self):
            return repr(self.data)

    def _image_of(obj):
        try:
            bundle = getattr(obj, "_repr_mimebundle_", None)
            if callable(bundle):
                got = bundle()
                if isinstance(got, tuple):
                    got = got[0]
                if isinstance(got, dict):
                    for mime in ("image/png", "image/jpeg"):
                        if got.get(mime):
                            return got[mime], mime
        except Exception:
            pass
        for method, mime in (("_repr_png_", "image/png"), ("_repr_jpeg_", "image/jpeg")):
            try:
                fn = getattr(obj, method, None)
                if callable(fn):
                    got = fn()
                    if got:
                        return got, mime
            except Exception:
                pass
        for attr in ("data", "_data"):
            try:
                raw = getattr(obj, attr, None)
            except Exception:
                raw = None
            if isinstance(raw, (bytes, bytearray)) and len(raw) >= 4:
                if raw[:8] == b"\x89PNG\r\n\x1a\n":
                    return bytes(raw), "image/png"
                if raw[:3] == b"\xff\xd8\xff":
                    return bytes(raw), "image/jpeg"
        return None, None

    def display(*objs, **_kwargs):
        for obj in objs:
            try:
                data, mime = _image_of(obj)
                if data is not None:
                    capture_image(data, mime)
            except Exception:
                pass
            try:
                print(repr(obj) if not isinstance(obj, str) else obj)
            except Exception:
                pass

    def capture_figures():
        pyplot = sys.modules.get("matplotlib.pyplot")
        if pyplot is None:
            return
        try:
            for number in pyplot.get_fignums():
                buffer = io.BytesIO()
                pyplot.figure(number).savefig(buffer, format="png", bbox_inches="tight")
                capture_image(buffer.getvalue())
            pyplot.close("all")
        except Exception:
            try:
                pyplot.close("all")
            except Exception:
                pass

    # ---- cell helpers

    def set_result(value):
        state.result = value
        state.result_set = True

    def report_progress(progress, message=""):
        try:
            value = float(progress)
        except Exception:
            value = 0.0
        value = min(1.0, max(0.0, value))
        send({"type": "progress", "id": state.request_id, "progress": value, "message": str(message)})

    def emit_component(component_type, payload=None):
        state.components.append({"type": str(component_type), "payload": payload})

    def request_permission(kind, data=None):
        request_id = str(uuid.uuid4())[:12]
        event = threading.Event()
        with bridge_lock:
            permission_events[request_id] = event
        payload = {"type": kind}
        if data:
            payload.update(data)
        send({"type": "permission_request", "request_id": request_id, "data": payload})
        event.wait(PERMISSION_WAIT)
        with bridge_lock:
            permission_events.pop(request_id, None)
            return bool(permission_results.pop(request_id, False))

    def input_bridge(prompt=""):
        prompt = str(prompt)
        if prompt.startswith("__PERM_REQ__"):
            raw = prompt[len("__PERM_REQ__") :].strip()
            try:
                data = json.loads(raw) if raw else {}
            except Exception:
                data = {}
            if not isinstance(data, dict):
                data = {}
            granted = request_permission(data.get("type", "unknown"), data)
            return json.dumps({"granted": granted})
        raise EOFError("input is not available in the Python executor")

    permission_module = types.ModuleType("__executor_permission__")
    permission_module.request_permission = request_permission
    sys.modules["__executor_permission__"] = permission_module

    helpers = {
        "display": display,
        "Image": Image,
        "HTML": HTML,
        "JSON": JSON,
        "set_result": set_result,
        "report_progress": report_progress,
        "emit_component": emit_component,
    }

    # ---- the compatibility module
    if not compat_source:
        raise RuntimeError("app-server compatibility source is unavailable")
    compat = {"__name__": "__quillo_app_server_compat__"}
    exec(compile(compat_source, "<app-server:compat>", "exec"), compat)
    installer = compat.get("install")
    if not callable(installer):
        raise RuntimeError("app-server compatibility installer is unavailable")
    installed = installer(namespace, None, None)
    helpers["list_files"] = installed["list_files"]
    helpers["safe_delete"] = installed["safe_delete"]

    # ---- library hooks
    os.environ.setdefault("MPLBACKEND", "Agg")
    once = {"fonts": False, "warm": False}
    CJK_FONTS = [
        "PingFang SC",
        "Heiti SC",
        "Microsoft YaHei",
        "SimHei",
        "Noto Sans CJK SC",
        "WenQuanYi Micro Hei",
        "Arial Unicode MS",
    ]

    def _font_dirs():
        home = os.path.expanduser("~")
        if sys.platform == "darwin":
            return ["/System/Library/Fonts", "/Library/Fonts", os.path.join(home, "Library", "Fonts")]
        if os.name == "nt":
            return [os.path.join(os.environ.get("WINDIR", "C:\\Windows"), "Fonts")]
        return ["/usr/share/fonts", "/usr/local/share/fonts", os.path.join(home, ".local", "share", "fonts")]

    def _font_cache_path():
        folder = os.path.dirname(sys.executable)
        if folder and os.access(folder, os.W_OK):
            return os.path.join(folder, ".font_cache.json")
        import tempfile

        return os.path.join(tempfile.gettempdir(), ".font_cache.json")

    def _font_paths():
        dirs = [d for d in _font_dirs() if os.path.isdir(d)]
        mtimes = {}
        for d in dirs:
            try:
                mtimes[d] = os.stat(d).st_mtime
            except OSError:
                pass
        cache = _font_cache_path()
        try:
            with open(cache, "r", encoding="utf-8") as fh:
                cached = json.load(fh)
            old = cached.get("font_dirs_mtime") or {}
            paths = cached.get("font_paths") or []
            if paths and set(old) == set(mtimes) and all(abs(old[d] - mtimes[d]) <= 0.01 for d in mtimes):
                return paths
        except Exception:
            pass
        paths = []
        for d in dirs:
            for folder, _subdirs, files in os.walk(d):
                for name in files:
                    if name.lower().endswith((".ttf", ".otf", ".ttc")):
                        paths.append(os.path.join(folder, name))
        try:
            tmp = cache + ".tmp-%d" % os.getpid()
            with open(tmp, "w", encoding="utf-8") as fh:
                json.dump({"font_dirs_mtime": mtimes, "font_paths": paths}, fh)
            os.replace(tmp, cache)
        except Exception:
            pass
        return paths

    def _setup_matplotlib_fonts():
        if once["fonts"]:
            return
        once["fonts"] = True
        import matplotlib
        from matplotlib import font_manager

        for path in _font_paths():
            try:
                font_manager.fontManager.addfont(path)
            except Exception:
                pass
        params = matplotlib.rcParams
        current = [f for f in params.get("font.sans-serif", []) if f not in CJK_FONTS]
        params["font.sans-serif"] = CJK_FONTS + current
        params["axes.unicode_minus"] = False
        params["savefig.dpi"] = 150
        params["savefig.bbox"] = "tight"
        fallback = CJK_FONTS + ["DejaVu Sans", "Arial", "Liberation Sans"]
        params_class = type(params)
        if not getattr(params_class, "__quillo_font_fallback__", False):
            original_setitem = params_class.__setitem__

            def __setitem__(self, key, value):
                if key == "font.sans-serif":
                    value = list([value] if isinstance(value, str) else value)
                    value += [f for f in fallback if f not in value]
                return original_setitem(self, key, value)

            params_class.__setitem__ = __setitem__
            params_class.__quillo_font_fallback__ = True

    def _install_matplotlib_show_hook(module):
        def show(*_args, **_kwargs):
            capture_figures()

        module.show = show
        try:
            _setup_matplotlib_fonts()
        except Exception:
            pass
        if not once["warm"]:
            once["warm"] = True
            try:
                figure = module.figure(figsize=(1, 1), dpi=10)
                figure.canvas.draw()
                module.close(figure)
            except Exception:
                pass

    def _install_plotly_show_hook(module):
        figure_class = getattr(module, "Figure", None)
        if figure_class is None:
            return

        def show(self, *_args, **_kwargs):
            shown = False
            try:
                capture_image(self.to_image(format="png", width=900, height=550, scale=2))
                shown = True
            except Exception:
                pass
            try:
                html = self.to_html(include_plotlyjs="cdn", full_html=False)
                with display_lock:
                    state.displays.append({"type": "html", "data": html})
                shown = True
            except Exception:
                pass
            if not shown:
                try:
                    title = self.layout.title.text
                    print("[Plotly Figure: %d traces, layout=%s]" % (len(self.data), title))
                except Exception:
                    print("[Plotly Figure]")

        figure_class.show = show

    def _install_openpyxl_patch(module):
        try:
            from openpyxl.worksheet.datavalidation import DataValidation
        except Exception:
            return
        original = DataValidation.__init__
        if getattr(original, "__quillo_patched__", False):
            return

        def __init__(self, *args, **kwargs):
            kwargs.pop("id", None)
            original(self, *args, **kwargs)

        __init__.__quillo_patched__ = True
        DataValidation.__init__ = __init__

    def _register_reportlab_cjk_font(module):
        import glob

        if sys.platform == "darwin":
            candidates = [
                "/System/Library/Fonts/PingFang.ttc",
                "/System/Library/Fonts/STHeiti Light.ttc",
                "/System/Library/Fonts/Hiragino Sans GB.ttc",
                "/Library/Fonts/Arial Unicode.ttf",
            ]
        elif os.name == "nt":
            fonts = os.path.join(os.environ.get("WINDIR", "C:\\Windows"), "Fonts")
            candidates = [os.path.join(fonts, n) for n in ("msyh.ttc", "simhei.ttf", "simsun.ttc")]
        else:
            candidates = []
            for pattern in (
                "/usr/share/fonts/**/NotoSansCJK*.otf",
                "/usr/share/fonts/**/NotoSansSC*.otf",
                "/usr/share/fonts/**/wqy-microhei.ttc",
            ):
                candidates.extend(sorted(glob.glob(pattern, recursive=True)))
        from reportlab.pdfbase.ttfonts import TTFont

        for path in candidates:
            try:
                module.registerFont(TTFont("ChineseFont", path))
                return
            except Exception:
                continue

    HOOKS = {
        "matplotlib.pyplot": _install_matplotlib_show_hook,
        "plotly.graph_objects": _install_plotly_show_hook,
        "openpyxl": _install_openpyxl_patch,
        "reportlab.pdfbase.pdfmetrics": _register_reportlab_cjk_font,
    }

    class LazyHookFinder(importlib.abc.MetaPathFinder):
        def __init__(self, target, hook):
            self.target = target
            self.hook = hook

        def find_spec(self, fullname, path, target=None):
            if fullname != self.target:
                return None
            try:
                sys.meta_path.remove(self)
            except ValueError:
                pass
            spec = importlib.util.find_spec(fullname)
            if spec is None or spec.loader is None:
                return spec
            loader, hook = spec.loader, self.hook

            class HookedLoader(importlib.abc.Loader):
                def create_module(self, s):
                    return loader.create_module(s)

                def exec_module(self, module):
                    loader.exec_module(module)
                    try:
                        hook(module)
                    except Exception:
                        pass

            spec.loader = HookedLoader()
            return spec

    def _top_level_available(target):
        try:
            return importlib.util.find_spec(target.split(".")[0]) is not None
        except Exception:
            return False

    def _reinstall_lazy_hook(target):
        hook = HOOKS.get(target)
        if hook is None or not _top_level_available(target):
            return False
        for finder in list(sys.meta_path):
            if isinstance(finder, LazyHookFinder) and finder.target == target:
                sys.meta_path.remove(finder)
        sys.meta_path.insert(0, LazyHookFinder(target, hook))
        return True

    for target in HOOKS:
        if target in sys.modules:
            try:
                HOOKS[target](sys.modules[target])
            except Exception:
                pass
        else:
            _reinstall_lazy_hook(target)
    namespace["_reinstall_lazy_hook"] = _reinstall_lazy_hook
    namespace["_install_plotly_show_hook"] = _install_plotly_show_hook
    namespace["_install_openpyxl_patch"] = _install_openpyxl_patch
    namespace["_install_matplotlib_show_hook"] = _install_matplotlib_show_hook
    namespace["_register_reportlab_cjk_font"] = _register_reportlab_cjk_font

    display_module = types.ModuleType("__executor_display__")
    display_module.display = display
    display_module.Image = Image
    display_module.HTML = HTML
    display_module.JSON = JSON
    display_module.capture_image = capture_image
    sys.modules["__executor_display__"] = display_module

    def install_display_bindings():
        for name in ("display", "Image", "HTML", "JSON", "emit_component"):
            setattr(builtins, name, helpers[name])
        ipython_display = sys.modules.get("IPython.display")
        if ipython_display is not None:
            ipython_display.display = display
            ipython_display.Image = Image
            ipython_display.HTML = HTML

    def put_helpers():
        namespace.update(helpers)

    try:
        import IPython.display  # noqa: F401
    except Exception:
        pass
    install_display_bindings()
    put_helpers()

    # ---- interrupts
    # Cells run on the main thread, where SIGINT ends even a blocking call (a sleep, a lock wait)
    # with a keyboard interrupt; every thread of the worker's own blocks SIGINT, so the signal
    # reaches the main thread.
    main_ident = threading.main_thread().ident

    def on_sigint(_signum, _frame):
        if state.running:
            raise KeyboardInterrupt

    def interrupt_cell():
        if not state.running:
            return
        if threading.get_ident() == main_ident:
            raise KeyboardInterrupt
        try:
            signal.pthread_kill(main_ident, signal.SIGINT)
        except Exception:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main_ident), ctypes.py_object(KeyboardInterrupt))

    def start_thread(target, *args):
        blocked = hasattr(signal, "pthread_sigmask")
        if blocked:
            old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            thread = threading.Thread(target=target, args=args, daemon=True)
            thread.start()
        finally:
            if blocked:
                signal.pthread_sigmask(signal.SIG_SETMASK, old)
        return thread

    if os.name != "nt":
        signal.signal(signal.SIGINT, on_sigint)

    identity = getattr(sys, "__quillo_app_server_policy__", None)
    if not isinstance(identity, dict):
        identity = {}
    send(
        {
            "type": "ready",
            "python_version": sys.version,
            "platform": sys.platform,
            "pid": os.getpid(),
            "cwd": os.getcwd(),
            "executable": sys.executable,
            "policy_owner": str(identity.get("owner", "")),
            "policy_version": str(identity.get("version", "")),
            "policy_canonical_sha256": str(identity.get("canonical_sha256", "")),
            "policy_mode": str(identity.get("mode", "")),
        }
    )

    # ---- cells

    class StreamWriter(io.TextIOBase):
        def __init__(self, request_id, name):
            self.request_id = request_id
            self.name = name
            self.parts = []

        def writable(self):
            return True

        def isatty(self):
            return False

        @property
        def encoding(self):
            return "utf-8"

        def write(self, text):
            if not isinstance(text, str):
                text = str(text)
            if text:
                self.parts.append(text)
                # A long write goes in pieces: the host bounds the lines it reads.
                for at in range(0, len(text), STREAM_CHUNK):
                    send({"type": "stream_output", "id": self.request_id, "stream": self.name,
                          "text": text[at:at + STREAM_CHUNK]})
            return len(text)

        def flush(self):
            pass

        def text(self):
            return "".join(self.parts)

    def run_shell(command):
        done = subprocess.run(command, shell=True, capture_output=True, text=True)
        if done.stdout:
            sys.stdout.write(done.stdout)
        if done.stderr:
            sys.stderr.write(done.stderr)

    def rewrite_shell_lines(code):
        lines = code.splitlines(keepends=True)
        inside = set()
        try:
            for token in tokenize.generate_tokens(io.StringIO(code).readline):
                if token.type == tokenize.STRING or token.type == getattr(tokenize, "FSTRING_MIDDLE", -1):
                    for line in range(token.start[0] + 1, token.end[0] + 1):
                        inside.add(line)
        except Exception:
            pass
        out = []
        for number, line in enumerate(lines, 1):
            body = line.rstrip("\r\n")
            stripped = body.lstrip(" \t")
            command = stripped[1:].strip() if stripped.startswith("!") else ""
            if command and number not in inside:
                indent = body[: len(body) - len(stripped)]
                out.append(indent + "__quillo_shell__(" + repr(command) + ")" + line[len(body) :])
            else:
                out.append(line)
        return "".join(out)

    def compile_cell(code):
        flags = ast.PyCF_ALLOW_TOP_LEVEL_AWAIT
        tree = ast.parse(code, "<cell>", "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        body = compile(tree, "<cell>", "exec", flags=flags)
        expr = compile(last, "<cell>", "eval", flags=flags) if last is not None else None
        return body, expr

    def is_coroutine_code(code):
        return code is not None and bool(code.co_flags & inspect.CO_COROUTINE)

    def run_compiled(body, expr):
        if not is_coroutine_code(body) and not is_coroutine_code(expr):
            exec(body, namespace)
            if expr is not None:
                value = eval(expr, namespace)
                if value is not None:
                    print(repr(value))
            return

        async def run_async():
            result = eval(body, namespace)
            if inspect.iscoroutine(result):
                await result
            if expr is not None:
                value = eval(expr, namespace)
                if inspect.iscoroutine(value):
                    value = await value
                if value is not None:
                    print(repr(value))

        loop = asyncio.new_event_loop()
        try:
            asyncio.set_event_loop(loop)
            loop.run_until_complete(run_async())
        finally:
            try:
                pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
                for task in pending:
                    task.cancel()
                if pending:
                    loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.run_until_complete(loop.shutdown_default_executor())
            except BaseException:
                pass
            closer = start_thread(loop.close)
            closer.join(5)
            asyncio.set_event_loop(None)

    def workbook_modules():
        modules = []
        first = sys.modules.get("cowrite_vcalc") or sys.modules.get("vcalc.cowrite_vcalc")
        if first is not None:
            modules.append(first)
        second = sys.modules.get("vcalc")
        if second is None:
            try:
                second = importlib.import_module("vcalc")
            except Exception:
                second = None
        if second is not None and second not in modules:
            modules.append(second)
        return modules

    def run_workbook_hook(modules, name):
        for module in modules:
            fn = getattr(module, name, None)
            if callable(fn):
                try:
                    fn()
                except Exception as error:
                    log("warn", "VCALC lifecycle hook " + name + " failed: " + str(error))
                    return error
        return None

    def extract_directives(text, directives):
        if DIRECTIVE_PREFIX not in text:
            return text
        kept = []
        for line in text.splitlines(keepends=True):
            if (
                line.endswith("\n")
                and line.startswith(DIRECTIVE_PREFIX)
                and len(line.encode("utf-8")) <= DIRECTIVE_LINE_LIMIT
            ):
                try:
                    value = json.loads(line[len(DIRECTIVE_PREFIX) :].strip())
                except Exception:
                    value = None
                if isinstance(value, dict) and isinstance(value.get("type"), str) and value.get("type"):
                    directives.append({"type": value["type"], "payload": value.get("payload")})
                    continue
            kept.append(line)
        return "".join(kept)

    def limit_output(text):
        if len(text) <= OUTPUT_LIMIT:
            return text
        budget = OUTPUT_LIMIT - len(TRUNCATION_SUFFIX)
        cut = text[:budget]
        newline = cut.rfind("\n")
        if newline > budget // 2:
            cut = cut[:newline]
        return cut + TRUNCATION_SUFFIX

    def session_state():
        modules, variables = [], []
        for name, value in list(namespace.items()):
            if name.startswith("_") or name in HIDDEN_NAMES:
                continue
            if isinstance(value, types.ModuleType):
                modules.append(name)
                continue
            try:
                kind = type(value).__name__
                shape = getattr(value, "shape", None)
                if shape is not None:
                    kind += " shape=" + str(shape)
            except Exception:
                kind = "unknown"
            variables.append(name + " (" + kind + ")")
        parts = []
        if modules:
            parts.append("已导入模块: " + ", ".join(sorted(modules)[:80]))
        if variables:
            parts.append("已定义变量: " + ", ".join(sorted(variables)[:30]))
        return "\n".join(parts)

    def peak_rss_mb():
        try:
            import resource

            usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            return usage / (1024.0 * 1024.0) if sys.platform == "darwin" else usage / 1024.0
        except Exception:
            return 0.0

    def apply_env(env):
        saved = {}

        def remember(key):
            if key not in saved:
                saved[key] = os.environ.get(key)

        for key, value in (env or {}).items():
            key = str(key)
            remember(key)
            os.environ[key] = str(value)
            other = key.lower() if key.isupper() else key.upper()
            if other != key and other not in env:
                remember(other)
                os.environ[other] = str(value)
        return saved

    def restore_env(saved):
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value

    def outcome(error, out_text, err_text, elapsed_seconds):
        both = out_text + err_text
        if error is None:
            return {"err": "", "output": both}
        if isinstance(error, SystemExit):
            return {"err": "", "output": both}
        if isinstance(error, KeyboardInterrupt):
            if state.timed_out:
                return {
                    "err": "代码执行超时 (%ds)" % int(elapsed_seconds),
                    "output": out_text,
                    "crash_type": "timeout",
                    "recoverable": True,
                    "suggestion": "代码执行超时，请简化代码或减少数据量",
                }
            return {
                "err": "代码执行被用户中断",
                "output": out_text,
                "crash_type": "interrupted",
                "recoverable": True,
                "suggestion": "代码执行已被用户中断",
            }
        if isinstance(error, PermissionError):
            return {
                "err": str(error) or "权限被拒绝",
                "output": both,
                "crash_type": "permission_denied",
                "recoverable": True,
                "suggestion": "操作被沙箱权限拒绝，请检查文件路径或请求所需权限",
            }
        if isinstance(error, SyntaxError):
            text = str(error)
            return {
                "err": text,
                "output": both + ("\n" if both else "") + "SyntaxError: " + text,
                "crash_type": "syntax_error",
                "recoverable": True,
                "suggestion": "代码存在语法错误，请检查并修正后重试",
            }
        trace = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        result = {
            "err": str(error) or type(error).__name__,
            "output": both + trace,
            "crash_type": type(error).__name__,
            "recoverable": not isinstance(error, (MemoryError, RecursionError)),
        }
        if isinstance(error, MemoryError):
            result["suggestion"] = "内存不足，尝试减少数据量或分批处理"
        elif isinstance(error, RecursionError):
            result["suggestion"] = "递归深度超限，检查是否存在无限递归"
        elif isinstance(error, ModuleNotFoundError) and getattr(error, "name", None):
            name = error.name
            result["suggestion"] = "模块 %s 未安装，可尝试 pip install %s" % (name, name)
        return result

    def dump_stack(thread, limit):
        frame = sys._current_frames().get(thread.ident) if thread is not None else None
        if frame is None:
            return ""
        return "".join(traceback.format_stack(frame)[-limit:])

    def cell_search_path(own_path):
        # A cell's own code finds the skills' modules first and the working folder's last, as user
        # code expects; the worker's own imports before and after it see own_path alone.
        skills = []
        for root in os.environ.get("SKILL_PATH", "").split(os.pathsep):
            root = root.strip()
            if not root:
                continue
            for candidate in (os.path.join(root, "scripts"), root):
                if os.path.isdir(candidate) and candidate not in own_path and candidate not in skills:
                    skills.insert(0, candidate)
        return skills + list(own_path) + [""]

    def run_cell(request_id, code, env):
        started = time.time()
        state.request_id = request_id
        state.timed_out = False
        with image_lock:
            state.images = []
        with display_lock:
            state.displays = []
        state.components = []
        state.result = None
        state.result_set = False
        saved_env = apply_env(env)
        try:
            target = os.environ.get("WORKSPACE_DIR") or ("" if state.entered else workdir)
            state.entered = True
            if target:
                os.chdir(target)
        except Exception:
            pass
        saved_path = list(sys.path)
        cell_path = cell_search_path(saved_path)
        install_display_bindings()
        put_helpers()
        namespace["__quillo_shell__"] = run_shell
        saved_input, saved_stdin = builtins.input, sys.stdin
        builtins.input = input_bridge
        sys.stdin = io.StringIO("")
        out = StreamWriter(request_id, "stdout")
        err = StreamWriter(request_id, "stderr")
        saved_out, saved_err = sys.stdout, sys.stderr
        stop = threading.Event()

        def heartbeat():
            while not stop.wait(HEARTBEAT_SECONDS):
                send({"type": "heartbeat", "id": request_id, "timestamp": time.time()})

        cell_thread = threading.current_thread()

        def watchdog():
            waited = 0
            if DEBUG:
                for mark in (30, 120):
                    if stop.wait(mark - waited):
                        return
                    waited = mark
                    log("warn", "[watchdog-%ds] exec stack (id=%s):\n%s" % (mark, request_id, dump_stack(cell_thread, 8)))
            if stop.wait(WATCHDOG_SECONDS - waited):
                return
            state.timed_out = True
            log("warn", "[watchdog-timeout] code execution timed out (id=%s)" % request_id)
            lines = [
                "%s alive=%s daemon=%s id=%s" % (t.name, t.is_alive(), t.daemon, t.ident) for t in threading.enumerate()
            ]
            log("warn", "[watchdog-timeout] active threads:\n" + "\n".join(lines))
            log("warn", "[watchdog-timeout] exec stack:\n" + dump_stack(cell_thread, 15))
            interrupt_cell()

        error = None
        beat = None
        try:
            sys.stdout, sys.stderr = out, err
            try:
                source = rewrite_shell_lines(code)
                body, expr = compile_cell(source)
                beat = start_thread(heartbeat)
                start_thread(watchdog)
                modules = workbook_modules()
                run_workbook_hook(modules, "_clear_all_buffers")
                try:
                    state.running = True
                    try:
                        sys.path[:] = cell_path
                        run_compiled(body, expr)
                    finally:
                        sys.path[:] = saved_path
                        state.running = False
                except KeyboardInterrupt:
                    run_workbook_hook(modules, "_clear_all_buffers")
                    raise
                except BaseException as cell_error:
                    flush_error = run_workbook_hook(modules, "_flush_all")
                    run_workbook_hook(modules, "_clear_all_buffers")
                    if flush_error is not None and hasattr(cell_error, "add_note"):
                        cell_error.add_note(
                            "VCALC buffered operations before the error failed to flush: " + str(flush_error)
                        )
                    raise
                flush_error = run_workbook_hook(modules, "_flush_all")
                run_workbook_hook(modules, "_clear_all_buffers")
                if flush_error is not None:
                    raise flush_error
            except BaseException as cell_error:
                error = cell_error
            try:
                capture_figures()
            except BaseException:
                pass
        finally:
            sys.stdout, sys.stderr = saved_out, saved_err
            state.running = False
            stop.set()
            if beat is not None and beat.is_alive():
                beat.join(1)
            restore_env(saved_env)
            sys.path[:] = saved_path
            builtins.input, sys.stdin = saved_input, saved_stdin
        elapsed = time.time() - started
        result = {"id": request_id, "type": "exec_result"}
        result.update(outcome(error, out.text(), err.text(), elapsed))
        directives = []
        result["output"] = limit_output(extract_directives(result["output"], directives))
        if error is None and state.result_set:
            result["structured_data"] = state.result
        with image_lock:
            result["images"] = state.images
            state.images = []
        result["elapsed_ms"] = int(elapsed * 1000)
        if state.components:
            result["components"] = state.components
        if directives:
            result["directives"] = directives
        summary = session_state()
        if summary:
            result["session_state"] = summary
        rss = peak_rss_mb()
        if rss > 0:
            result["memory_rss_mb"] = round(rss, 1)
            if rss > 1000:
                log("error", "内存使用超限: %.1f MB，后续执行可能受影响" % rss)
            elif rss > 500:
                log("warn", "内存使用较高: %.1f MB，建议重置会话以释放内存" % rss)
        send(result)

    # ---- package installation

    def site_packages_dirs():
        dirs = []
        try:
            import site

            dirs.extend(site.getsitepackages())
            user = site.getusersitepackages()
            if user:
                dirs.append(user)
        except Exception:
            pass
        return [d for d in dirs if os.path.isdir(d)]

    def pip_install(request_id, packages, upgrade, index_url):
        index = index_url or os.environ.get("PIP_INDEX_URL", "").strip()
        command = [sys.executable, "-m", "pip", "install"] + [str(p) for p in packages]
        if USER_BASE:
            command.append("--user")
        if upgrade:
            command.append("--upgrade")
        if index:
            command += ["--index-url", index]
        command.append("--no-warn-script-location")
        env = dict(os.environ)
        env.pop("PYTHONHOME", None)
        env.pop("PYTHONPATH", None)
        env.update(PYTHONNOUSERSITE="1", PYTHONIOENCODING="utf-8", PYTHONUTF8="1")
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=PIP_TIMEOUT, env=env)
        except subprocess.TimeoutExpired:
            send({"type": "pip_result", "id": request_id, "err": "pip install 超时 (300s)", "output": ""})
            return
        except Exception as error:
            send({"type": "pip_result", "id": request_id, "err": str(error), "output": ""})
            return
        output = (done.stdout or "") + (done.stderr or "")
        if done.returncode != 0:
            send({"type": "pip_result", "id": request_id, "err": done.stderr or output, "output": output})
            return
        added = 0
        for directory in site_packages_dirs():
            if directory not in sys.path:
                sys.path.append(directory)
                added += 1
        # What was installed into a folder already on the path is found by the next import too.
        importlib.invalidate_caches()
        if added:
            sys.stderr.write("[python-pip] added %d site-packages dirs to sys.path\n" % added)
        send({"type": "pip_result", "id": request_id, "err": "", "output": output})

    # ---- reset and inspect

    def reset():
        namespace.clear()
        namespace.update(
            {
                "__name__": "__main__",
                "__builtins__": builtins,
                "__spec__": None,
                "__loader__": None,
                "__cached__": None,
                "__package__": None,
                "__file__": "<embedded>",
            }
        )
        put_helpers()
        with image_lock:
            state.images = []
        state.components = []
        state.result = None
        state.result_set = False

    def inspect_variables():
        variables = {}
        for name, value in list(namespace.items()):
            if name.startswith("_") or name in HIDDEN_NAMES:
                continue
            try:
                if isinstance(value, (types.FunctionType, types.BuiltinFunctionType, types.ModuleType, type)):
                    variables[name] = {"type": type(value).__name__}
                else:
                    text = repr(value)
                    if len(text) > 200:
                        text = text[:200] + "..."
                    variables[name] = {"type": type(value).__name__, "repr": text}
            except Exception:
                variables[name] = {"type": "unknown"}
        return variables

    # ---- the request loop

    def read_lines():
        pending = b""
        while True:
            try:
                ready, _, _ = select.select([stdin_fd], [], [], 0.005)
            except (OSError, ValueError):
                ready = [stdin_fd]
            if not ready:
                continue
            chunk = os.read(stdin_fd, 65536)
            if not chunk:
                if pending:
                    yield pending
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                yield line

    cells = queue.SimpleQueue()
    idle = threading.Event()
    idle.set()

    def serve():
        for raw in read_lines():
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except Exception:
                continue
            if not isinstance(message, dict):
                continue
            kind = message.get("type")
            if kind == "exec":
                request_id = message.get("id")
                # A cell whose result went out may still be finishing.
                if not idle.wait(2):
                    result = {
                        "id": request_id,
                        "type": "exec_result",
                        "err": "已有代码正在执行",
                        "output": "",
                        "images": [],
                    }
                    summary = session_state()
                    if summary:
                        result["session_state"] = summary
                    send(result)
                    continue
                idle.clear()
                cells.put((request_id, message.get("code") or "", message.get("env") or {}))
            elif kind == "pip_install":
                start_thread(
                    pip_install,
                    message.get("id"),
                    message.get("packages") or [],
                    bool(message.get("upgrade", False)),
                    message.get("index_url") or "",
                )
            elif kind == "reset":
                reset()
                send({"type": "reset_done", "id": message.get("id")})
            elif kind == "inspect":
                request_id = message.get("id")
                send(
                    {
                        "type": "inspect_result",
                        "id": "" if request_id is None else request_id,
                        "variables": inspect_variables(),
                    }
                )
            elif kind == "permission_response":
                request_id = message.get("request_id")
                with bridge_lock:
                    permission_results[request_id] = bool(message.get("granted", False))
                    event = permission_events.get(request_id)
                if event is not None:
                    event.set()
            elif kind == "interrupt":
                interrupt_cell()
            elif kind == "shutdown":
                interrupt_cell()
                break
            elif kind == "ping":
                send({"type": "pong", "id": message.get("id")})
        else:
            # The input ended: the program ends now, a running cell with it.
            if not idle.is_set():
                os._exit(0)
        cells.put(None)

    start_thread(serve)
    while True:
        try:
            item = cells.get()
        except KeyboardInterrupt:
            continue
        if item is None:
            break
        try:
            run_cell(*item)
        except KeyboardInterrupt:
            pass
        finally:
            idle.set()


__quillo_worker_main__()

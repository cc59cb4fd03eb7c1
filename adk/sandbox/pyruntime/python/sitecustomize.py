# App-server site policy for the Python workers and probes.
#
# Installed as sitecustomize.py in the runtime's site-packages. It audits process creation and
# permanent deletion made by user code, denies dangerous shell commands and forks, and reports an
# identity the server checks before it trusts the interpreter. It never writes to standard output:
# a worker's standard output carries its protocol.
#
# State that must survive a reload, or a second import under another module object, lives in one
# dictionary on sys, so the audit hook is added once per interpreter and a wrapper is never wrapped.

import os
import sys

__QUILLO_APP_SERVER_POLICY__ = {
    "owner": "quillo-app-server",
    "version": "2",
    "canonical_sha256": "{SOURCE_SHA256}",
}

_STATE_ATTR = "_quillo_app_server_policy_state"
_state = getattr(sys, _STATE_ATTR, None)
if _state is None:
    import _thread
    import subprocess as _subprocess_module

    _state = {
        "mode": "apply-acl" if os.environ.get("QUILLO_SANDBOX_POLICY_MODE") == "apply-acl" else "static",
        "token": object(),
        "hook_installed": False,
        "hook_generation": 0,
        "system": os.system,
        "popen": os.popen,
        "Popen": _subprocess_module.Popen,
        "remove": os.remove,
        "unlink": os.unlink,
        "rmdir": os.rmdir,
        "tls": _thread._local(),
        "guards": {},
        "wrappers": {},
    }
    setattr(sys, _STATE_ATTR, _state)

import subprocess

__QUILLO_APP_SERVER_POLICY__["mode"] = _state["mode"]
_CONFINED = _state["mode"] == "apply-acl"

_SPAWN_EVENTS = frozenset(
    ("subprocess.Popen", "os.system", "os.exec", "os.execve", "os.posix_spawn", "os.spawnve", "os.spawn")
)
_DELETE_EVENTS = frozenset(("os.remove", "os.rmdir"))
_WATCHED = _SPAWN_EVENTS | _DELETE_EVENTS | frozenset(("os.fork", "os.rename"))
if _CONFINED:
    _REENTRANT_DENIED = _SPAWN_EVENTS | frozenset(("os.fork",))
else:
    _REENTRANT_DENIED = _SPAWN_EVENTS | _DELETE_EVENTS | frozenset(("os.fork",))

_DANGEROUS = frozenset(
    """sh bash dash zsh fish csh tcsh ksh cmd powershell pwsh rm rmdir mkfs dd shred shutdown reboot
    systemctl service passwd useradd userdel chmod chown mount umount sudo su nsenter kill killall pkill
    crontab iptables del erase rd format diskpart sc net icacls cacls takeown netsh runas taskkill
    schtasks reg remove-item format-volume clear-disk initialize-disk stop-computer restart-computer
    stop-service restart-service set-acl stop-process set-executionpolicy ri spps diskutil launchctl
    dscl srm""".split()
)
_WRAPPERS = frozenset(("env", "nice", "nohup", "setsid", "xargs"))
_SEPARATORS = "|;&`\n"


def _norm(path):
    return os.path.normcase(os.path.abspath(path))


def _under(path, directory):
    if not directory:
        return False
    if path == directory:
        return True
    prefix = directory if directory.endswith(os.sep) else directory + os.sep
    return path.startswith(prefix)


def _unique(paths):
    out = []
    for p in paths:
        if p and p not in out:
            out.append(p)
    return out


_POLICY_FILE = _norm(__file__) if "__file__" in globals() else ""
_POLICY_FILE_RAW = globals().get("__file__", "") or ""
_POLICY_DIR = os.path.dirname(_POLICY_FILE) if _POLICY_FILE else ""
_PREFIXES = _unique([_norm(p) for p in (sys.prefix, sys.exec_prefix) if p])
_MANAGED_DIRS = _unique([_POLICY_DIR] + [p for p in _PREFIXES if _POLICY_DIR and _under(_POLICY_DIR, p)])
_HOST_DIRS = [
    p
    for p in _unique(
        [_norm(p) for p in (sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix) if p]
    )
    if p not in _MANAGED_DIRS
]


def _cached_tempdir():
    # Taken once here: the hook must never take the temporary-directory module's lock.
    try:
        import tempfile

        return os.path.realpath(_norm(tempfile.gettempdir()))
    except Exception:
        return ""


_TEMP_DIR = _cached_tempdir()


def _temp_dir():
    if _TEMP_DIR:
        return _TEMP_DIR
    for name in ("TMPDIR", "TEMP", "TMP"):
        value = os.environ.get(name)
        if value:
            try:
                return os.path.realpath(_norm(value))
            except Exception:
                break
    return "/tmp"


def _home():
    try:
        return _norm(os.path.expanduser("~"))
    except Exception:
        return ""


# ---- dangerous commands


def _command_name_matches(token, names, any_suffix):
    base = token.replace("\\", "/").rsplit("/", 1)[-1].lower()
    if not base:
        return False
    parts = base.split(".")
    if parts[0] not in names:
        return False
    rest = parts[1:]
    if not rest:
        return True
    if any_suffix:
        return all(p and all(c.isalnum() or c == "_" for c in p) for p in rest)
    return rest == ["exe"]


def _dangerous_word(word):
    return _command_name_matches(word, _DANGEROUS, True) or _command_name_matches(word, _WRAPPERS, False)


def _as_text(item):
    if isinstance(item, str):
        return item
    if isinstance(item, (bytes, bytearray)):
        return os.fsdecode(bytes(item))
    if isinstance(item, os.PathLike):
        value = os.fspath(item)
        return os.fsdecode(value) if isinstance(value, bytes) else value
    return None


def _command_items(command):
    items = []
    for item in command:
        text = _as_text(item)
        if text is not None:
            items.append(text)
    return items


def _is_dangerous(command):
    if _CONFINED or command is None:
        return False
    if isinstance(command, (list, tuple)):
        items = _command_items(command)
        return bool(items) and _dangerous_word(items[0].strip())
    text = _as_text(command)
    if text is None:
        text = str(command)
    segments, current = [], []
    for ch in text.strip():
        if ch in _SEPARATORS:
            segments.append("".join(current))
            current = []
        else:
            current.append(ch)
    segments.append("".join(current))
    for segment in segments:
        words = [w for w in segment.split() if not ("=" in w and not w.startswith("="))]
        if words and _dangerous_word(words[0]):
            return True
    return False


def _command_text(command):
    if isinstance(command, (list, tuple)):
        return " ".join(_command_items(command))
    text = _as_text(command)
    return text if text is not None else str(command)


def _deny_command(command):
    raise PermissionError(
        "禁止执行危险命令 `" + _command_text(command) + "`。\n沙箱环境不允许执行此系统命令。\n"
    )


# ---- origin of a call


def _user_origin(frame):
    while frame is not None:
        name = frame.f_code.co_filename or ""
        if name.startswith("<frozen") or name == _POLICY_FILE_RAW:
            frame = frame.f_back
            continue
        if not os.path.isabs(name):
            return True
        if "site-packages" in name.replace("\\", "/").split("/"):
            return False
        normalised = os.path.normcase(name)
        if normalised == _POLICY_FILE or any(_under(normalised, d) for d in _MANAGED_DIRS):
            frame = frame.f_back
            continue
        return True
    return True


# ---- deletion


def _disposable(path):
    lowered = path.lower()
    parts = path.split(os.sep)
    home = _home()
    if sys.platform == "darwin":
        if home and _under(path, os.path.join(home, ".Trash")):
            return True
        if "/.trashes/" in lowered or lowered.endswith("/.trashes"):
            return True
    elif os.name == "nt":
        if any(p.lower() == "$recycle.bin" for p in parts):
            return True
    else:
        data = os.environ.get("XDG_DATA_HOME") or (os.path.join(home, ".local", "share") if home else "")
        if data and _under(path, _norm(os.path.join(data, "Trash"))):
            return True
        if any(p.startswith(".trash-") for p in parts):
            return True
    try:
        if _under(os.path.realpath(path), _temp_dir()):
            return True
    except Exception:
        pass
    if path == "/tmp" or path.startswith("/tmp/"):
        return True
    if "__pycache__" in parts:
        return True
    if home and any(_under(path, os.path.join(home, d)) for d in (".cache", ".matplotlib", ".u2net")):
        return True
    return any(_under(path, d) for d in _MANAGED_DIRS)


def _target_path(path, dir_fd=None):
    if isinstance(path, int):
        return None
    text = _as_text(path)
    if text is None or text == "":
        return None
    if dir_fd is not None and isinstance(dir_fd, int) and not os.path.isabs(text):
        # A removal relative to an open folder (as the standard tree removal does it) is judged at
        # that folder.
        base = os.readlink("/proc/self/fd/%d" % dir_fd)
        text = os.path.join(base, text)
    return _norm(text)


def _check_delete(event, path, dir_fd, frame):
    if _CONFINED:
        return
    try:
        target = _target_path(path, dir_fd)
    except Exception:
        target = None
    if not target:
        raise PermissionError("permanent deletion is blocked by app-server policy")
    if any(_under(target, d) for d in _HOST_DIRS):
        raise PermissionError("permanent deletion of host Python runtime is blocked by app-server policy")
    try:
        if _disposable(target):
            return
    except Exception:
        pass
    if not _user_origin(frame):
        return
    raise PermissionError(
        "禁止使用 "
        + event
        + " 永久删除文件或目录，该操作不可恢复。\n请改用 bash(rm) 来删除，它会将文件安全地移入系统回收站：\n  rm "
        + repr(_as_text(path) if _as_text(path) is not None else path)
        + "\n执行完成后，请在输出中明确告知用户：文件已移至回收站（而非永久删除），如需恢复可从回收站还原。"
    )


# ---- the audit hook


def _spawn_command(event, args):
    if _CONFINED:
        return None
    if event in ("subprocess.Popen", "os.exec", "os.execve", "os.posix_spawn"):
        index = 1
    elif event in ("os.spawnve", "os.spawn"):
        index = 2
    else:
        index = 0
    return args[index] if len(args) > index else None


def _audit_hook(event, args):
    if event not in _WATCHED:
        return
    tls = _state["tls"]
    if getattr(tls, "active", False):
        if event in _REENTRANT_DENIED:
            raise PermissionError("reentrant protected operation is blocked by app-server policy")
        return
    tls.active = True
    try:
        if event in _DELETE_EVENTS:
            if args and not _CONFINED:
                dir_fd = args[1] if len(args) > 1 else None
                _check_delete(event, args[0], dir_fd, sys._getframe(1))
            return
        if event == "os.rename":
            return
        if event in _SPAWN_EVENTS:
            command = _spawn_command(event, args)
            if command is not None and _is_dangerous(command):
                _deny_command(command)
            return
        if event == "os.fork" and _user_origin(sys._getframe(1)):
            raise PermissionError("fork is blocked by app-server policy")
    finally:
        tls.active = False


# ---- guards and wrappers


def _make_guards():
    guards = _state["guards"]
    token = _state["token"]
    if not guards:
        saved_system, saved_popen, saved_Popen = _state["system"], _state["popen"], _state["Popen"]

        def system(command):
            if _is_dangerous(command):
                _deny_command(command)
            return saved_system(command)

        def popen(cmd, mode="r", buffering=-1):
            if _is_dangerous(cmd):
                _deny_command(cmd)
            return saved_popen(cmd, mode, buffering)

        class Popen(saved_Popen):
            def __init__(self, args, *rest, **kwargs):
                if _is_dangerous(args):
                    _deny_command(args)
                super().__init__(args, *rest, **kwargs)

        Popen.__module__ = "subprocess"
        Popen.__qualname__ = "Popen"
        for guard in (system, popen, Popen):
            setattr(guard, "__quillo_app_server_policy_stack__", token)
        guards.update(system=system, popen=popen, Popen=Popen)
    wrappers = _state["wrappers"]
    if not wrappers:
        saved_remove, saved_unlink, saved_rmdir = _state["remove"], _state["unlink"], _state["rmdir"]

        def remove(path, *, dir_fd=None):
            _check_delete("os.remove", path, dir_fd, sys._getframe(1))
            return saved_remove(path, dir_fd=dir_fd)

        def unlink(path, *, dir_fd=None):
            _check_delete("os.remove", path, dir_fd, sys._getframe(1))
            return saved_unlink(path, dir_fd=dir_fd)

        def rmdir(path, *, dir_fd=None):
            _check_delete("os.rmdir", path, dir_fd, sys._getframe(1))
            return saved_rmdir(path, dir_fd=dir_fd)

        for wrapper in (remove, unlink, rmdir):
            setattr(wrapper, "__quillo_app_server_policy_stack__", token)
        wrappers.update(remove=remove, unlink=unlink, rmdir=rmdir)
    return guards, wrappers


def ensure_policy_installed():
    if not _state["hook_installed"]:
        sys.addaudithook(_audit_hook)
        _state["hook_installed"] = True
        _state["hook_generation"] += 1
    sys.__quillo_app_server_policy__ = __QUILLO_APP_SERVER_POLICY__
    sys.__quillo_app_server_policy_stack__ = True
    sys.__quillo_app_server_policy_install_token__ = _state["token"]
    sys.__quillo_app_server_policy_load_count__ = 1
    sys.__quillo_app_server_policy_hook_generation__ = _state["hook_generation"]
    guards, wrappers = _make_guards()
    os.system = guards["system"]
    os.popen = guards["popen"]
    subprocess.Popen = guards["Popen"]
    os.remove = wrappers["remove"]
    os.unlink = wrappers["unlink"]
    os.rmdir = wrappers["rmdir"]
    return __QUILLO_APP_SERVER_POLICY__


ensure_policy_installed()

# Helper modules that skill scripts import inside a Python worker: audit_lite (the policy's
# identity, read only) and the qu_builtins package with tool_error, list_files and safe_delete.
# The worker runs this text in a namespace of its own and calls install(); every helper answers
# with a structured result instead of raising.

import collections
import functools
import os
import sys
import types

POLICY_OWNER = "quillo-app-server"
DEFAULT_SUGGESTION = "请检查输入参数是否正确，或考虑使用替代方案"


def _identity():
    identity = getattr(sys, "__quillo_app_server_policy__", None)
    return dict(identity) if isinstance(identity, dict) else {}


def tool_error(error_map=None, *, fallback_suggestion=DEFAULT_SUGGESTION):
    error_map = dict(error_map or {})

    def lookup(error):
        for cls in type(error).__mro__:
            if cls in error_map:
                return error_map[cls]
        return None

    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            try:
                return fn(*args, **kwargs)
            except Exception as error:
                text = str(error) or type(error).__name__
                entry = lookup(error)
                if entry is None:
                    return {
                        "success": False,
                        "error_type": "unexpected_error",
                        "message": str(error),
                        "suggestion": fallback_suggestion,
                    }
                message = entry.get("message")
                if message:
                    try:
                        message = message.format(e=text)
                    except Exception:
                        pass
                else:
                    message = text
                return {
                    "success": False,
                    "error_type": entry["error_type"],
                    "message": message,
                    "suggestion": entry.get("suggestion", fallback_suggestion),
                }

        return wrapper

    return decorate


class _EmptyFiltered(Exception):
    pass


class _EmptyResult(Exception):
    pass


_LIST_FILES_ERRORS = {
    FileNotFoundError: {"error_type": "file_not_found", "suggestion": "请确认目录路径是否正确。"},
    NotADirectoryError: {"error_type": "not_a_directory", "suggestion": "请提供目录路径而非文件路径。"},
    PermissionError: {"error_type": "permission_denied", "suggestion": "请尝试访问其他路径下的目录。"},
    OSError: {"error_type": "io_error", "suggestion": "请检查路径是否包含非法字符。"},
    _EmptyFiltered: {
        "error_type": "empty_filtered",
        "message": "目录中没有匹配 {e!r} 的文件。",
        "suggestion": "无文件匹配该扩展名，请检查 ext 参数。",
    },
    _EmptyResult: {
        "error_type": "empty_result",
        "message": "目录下没有任何文件。",
        "suggestion": "该目录下没有任何文件。",
    },
}


def _extensions(ext):
    if ext is None or ext == "" or ext == []:
        return None
    items = [ext] if isinstance(ext, str) else list(ext)
    out = []
    for item in items:
        item = str(item).lower()
        if not item:
            continue
        out.append(item if item.startswith(".") else "." + item)
    return tuple(out) or None


@tool_error(_LIST_FILES_ERRORS)
def list_files(root, ext=None, max_results=10000):
    root = os.path.abspath(os.fspath(root))
    if not os.path.exists(root):
        raise FileNotFoundError("目录不存在: " + root)
    if not os.path.isdir(root):
        raise NotADirectoryError("路径不是目录: " + root)
    if max_results is None:
        max_results = 0
    if max_results < 0:
        raise _EmptyFiltered("max_results 不能为负数")
    extensions = _extensions(ext)
    files, skipped, seen = [], [], set()
    truncated = False
    any_file = False
    queue = collections.deque([root])
    while queue and not truncated:
        directory = queue.popleft()
        try:
            real = os.path.realpath(directory)
            st = os.lstat(real)
        except OSError:
            continue
        key = (st.st_dev, st.st_ino)
        if key in seen:
            continue
        seen.add(key)
        try:
            entries = sorted(os.scandir(directory), key=lambda e: e.name)
        except OSError:
            skipped.append(directory)
            continue
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                continue
            if is_dir:
                queue.append(entry.path)
                continue
            any_file = True
            if extensions is not None and not entry.name.lower().endswith(extensions):
                continue
            files.append(os.path.relpath(entry.path, root))
            if max_results and len(files) >= max_results:
                truncated = True
                break
    if not files:
        if extensions is not None:
            raise _EmptyFiltered(", ".join(extensions))
        if not any_file:
            raise _EmptyResult("")
    notes = []
    if truncated:
        notes.append(
            " ".join(
                (
                    "达到 max_results=%d 上限，" % max_results,
                    "部分文件未被遍历。建议添加 ext 参数过滤文件类型，",
                    "或缩小遍历的子目录范围以获取完整结果。",
                )
            )
        )
    if skipped:
        note = "因权限不足跳过了 %d 个目录/文件: %s" % (len(skipped), ", ".join(skipped[:10]))
        if len(skipped) > 10:
            note += " 等（共 %d 个）" % len(skipped)
        notes.append(note)
    return {"files": files, "truncated": truncated, "message": " ".join(notes) if notes else None}


class _DependencyMissing(Exception):
    pass


class _TrashUnavailable(Exception):
    pass


_SAFE_DELETE_ERRORS = {
    FileNotFoundError: {"error_type": "file_not_found", "suggestion": "请确认路径是否正确。"},
    PermissionError: {
        "error_type": "permission_denied",
        "suggestion": "可能是权限不足或文件被其他程序占用，该路径无法通过 safe_delete 删除，请跳过此项并告知用户。",
    },
    _DependencyMissing: {"error_type": "dependency_missing", "suggestion": "请运行 pip install send2trash。"},
    _TrashUnavailable: {"error_type": "trash_unavailable", "suggestion": "当前平台不支持回收站功能。"},
    OSError: {"error_type": "io_error", "suggestion": "请关闭占用程序后重试。"},
}


@tool_error(_SAFE_DELETE_ERRORS)
def safe_delete(path):
    path = os.path.abspath(os.fspath(path))
    if not os.path.lexists(path):
        raise FileNotFoundError("文件或目录不存在: " + path)
    try:
        import send2trash
    except ImportError as error:
        raise _DependencyMissing(str(error) or "send2trash is not installed")
    try:
        send2trash.send2trash(path)
    except send2trash.TrashPermissionError as error:
        raise _TrashUnavailable(str(error) or "trash is not available")
    return True


def _module(name, attrs):
    module = types.ModuleType(name)
    module.__file__ = "<app-server:" + name + ">"
    module.__quillo_app_server_compat__ = True
    for key, value in attrs.items():
        setattr(module, key, value)
        if callable(value) and not isinstance(value, type):
            try:
                value.__module__ = name
            except (AttributeError, TypeError):
                pass
    sys.modules[name] = module
    return module


def install(namespace, list_files_helper=None, safe_delete_helper=None):
    identity = _identity()
    if identity.get("owner") != POLICY_OWNER:
        raise RuntimeError("app-server policy must be active before compatibility modules")

    def policy_identity():
        return _identity()

    def is_active():
        return _identity().get("owner") == POLICY_OWNER and getattr(
            sys, "__quillo_app_server_policy_stack__", False
        ) is True

    _module(
        "audit_lite",
        {
            "POLICY_OWNER": POLICY_OWNER,
            "POLICY_VERSION": identity.get("version", ""),
            "INSTALLS_AUDIT_HOOK": False,
            "policy_identity": policy_identity,
            "is_active": is_active,
        },
    )
    tool_error_module = _module("qu_builtins.tool_error", {"tool_error": tool_error})
    list_files_module = _module("qu_builtins.list_files", {"list_files": list_files})
    safe_delete_module = _module("qu_builtins.safe_delete", {"safe_delete": safe_delete})
    package = _module(
        "qu_builtins",
        {
            "BUILTINS": {"list_files": list_files, "safe_delete": safe_delete},
            "tool_error": tool_error_module,
            "list_files": list_files,
            "safe_delete": safe_delete,
        },
    )
    package.__path__ = []
    main = sys.modules.get("__main__")
    for target in (main.__dict__ if main is not None else None, namespace):
        if target is not None:
            target["list_files"] = list_files
            target["safe_delete"] = safe_delete
    return {"list_files": list_files, "safe_delete": safe_delete}

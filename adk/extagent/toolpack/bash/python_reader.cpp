#include "adk/extagent/toolpack/bash/python_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "adk/sandbox/landlock/kernel.h"
#include "adk/sandbox/landlock/landlock.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/json_record.h"
#include "base/utf8.h"

namespace adk::extagent::toolpack::bash {

namespace {

// The worker's program: it reads each program with ast.parse and walks the tree, never running
// it. The names a program gives the callables that start processes (imports under other names,
// assignments, getattr and __import__ with literal names, sys.modules) are followed; a form it
// cannot follow (a name computed as the program runs, eval, a starter handed on) makes the answer
// opaque. A program Python cannot parse (another version's syntax) is "unread".
constexpr std::string_view kWorkerProgram = R"PY(
import ast, json, os, resource, sys
# Bounds set before any program is read: memory, CPU time, no files written, no processes.
for limit, value in ((resource.RLIMIT_AS, 1 << 30), (resource.RLIMIT_CPU, 300), (resource.RLIMIT_FSIZE, 0),
                     (resource.RLIMIT_NPROC, 0), (resource.RLIMIT_CORE, 0)):
    try:
        resource.setrlimit(limit, (value, value))
    except (ValueError, OSError):
        if limit != resource.RLIMIT_NPROC:
            raise
sys.setrecursionlimit(400)
SHELL, ARGV_OR_PROGRAM, ARGV_SECOND, STRINGS, SPAWN_STRINGS = range(5)
STARTERS = {"subprocess": {"run": ARGV_OR_PROGRAM, "call": ARGV_OR_PROGRAM, "check_call": ARGV_OR_PROGRAM,
                           "check_output": ARGV_OR_PROGRAM, "Popen": ARGV_OR_PROGRAM, "getoutput": SHELL,
                           "getstatusoutput": SHELL},
            "os": {"system": SHELL, "popen": SHELL, "execv": ARGV_SECOND, "execve": ARGV_SECOND,
                   "execvp": ARGV_SECOND, "execvpe": ARGV_SECOND, "execl": STRINGS, "execle": STRINGS,
                   "execlp": STRINGS, "execlpe": STRINGS, "spawnv": ARGV_SECOND, "spawnve": ARGV_SECOND,
                   "spawnvp": ARGV_SECOND, "spawnvpe": ARGV_SECOND, "spawnl": SPAWN_STRINGS,
                   "spawnle": SPAWN_STRINGS, "spawnlp": SPAWN_STRINGS, "spawnlpe": SPAWN_STRINGS,
                   "posix_spawn": ARGV_SECOND, "posix_spawnp": ARGV_SECOND},
            "pty": {"spawn": ARGV_OR_PROGRAM},
            "commands": {"getoutput": SHELL, "getstatusoutput": SHELL},
            "asyncio": {"create_subprocess_shell": SHELL, "create_subprocess_exec": STRINGS}}
STARTERS["posix"] = STARTERS["os"]
# Modules through which a program reaches what starts a process without naming it.
OPAQUE_MODULES = {"ctypes", "cffi", "runpy", "pickle", "marshal", "code", "codeop", "_posixsubprocess", "_winapi",
                  "importlib", "builtins", "shelve", "dill", "cloudpickle", "pexpect", "sh", "plumbum", "pdb"}
OPAQUE_CALLS = {"eval", "exec", "compile", "globals", "locals", "vars", "breakpoint", "__builtins__"}


def text(node):
    if isinstance(node, ast.Constant):
        if isinstance(node.value, str):
            return node.value
        if isinstance(node.value, bytes):
            try:
                return node.value.decode("utf-8")
            except UnicodeDecodeError:
                return None
    return None


def texts(node):
    if isinstance(node, (ast.List, ast.Tuple)):
        out = [text(e) for e in node.elts]
        if out and all(t is not None for t in out):
            return out
    return None


class Reader:
    def __init__(self, tree):
        self.tree = tree
        self.names = {}  # a name of the program -> the dotted module path it holds
        self.opaque = False
        self.calls = []
        self.tracked = set()

    # resolve: the module path an expression stands for (subprocess, os.system), or None.
    def resolve(self, node):
        if isinstance(node, ast.Name):
            return self.names.get(node.id)
        if isinstance(node, ast.Attribute):
            base = self.resolve(node.value)
            return base + "." + node.attr if base else None
        if isinstance(node, ast.Subscript):
            base = self.resolve(node.value)
            key = text(node.slice)
            if base == "sys.modules":
                if key is None:
                    self.opaque = True
                return key
            if base and base.endswith(".__dict__") and key is not None:
                return base[: -len(".__dict__")] + "." + key
            return None
        if isinstance(node, ast.Call):
            fn = node.func
            name = fn.id if isinstance(fn, ast.Name) else None
            path = self.resolve(fn)
            if name == "__import__" and name not in self.names or path in ("importlib.import_module",
                                                                           "importlib.__import__"):
                module = text(node.args[0]) if node.args else None
                if module is None:
                    self.opaque = True
                    return None
                fromlist = any(k.arg == "fromlist" for k in node.keywords) or len(node.args) > 3
                return module if path or fromlist else module.split(".")[0]
            if name == "getattr" and name not in self.names and len(node.args) >= 2:
                base = self.resolve(node.args[0])
                attr = text(node.args[1])
                if base and attr is None:
                    self.opaque = True
                return base + "." + attr if base and attr else None
        return None

    def bind(self, target, path):
        if isinstance(target, ast.Name) and path:
            self.names[target.id] = path
        elif isinstance(target, (ast.Tuple, ast.List)) and path:
            self.opaque = True

    def learn(self):
        # Names are learnt until nothing changes: an alias may be used before the line that makes it.
        for _ in range(8):
            before = dict(self.names)
            for node in ast.walk(self.tree):
                if isinstance(node, ast.Import):
                    for a in node.names:
                        self.names[a.asname or a.name.split(".")[0]] = a.name if a.asname else a.name.split(".")[0]
                elif isinstance(node, ast.ImportFrom):
                    module = node.module or ""
                    for a in node.names:
                        if a.name == "*":
                            if module in STARTERS or module.split(".")[0] in OPAQUE_MODULES:
                                self.opaque = True
                            continue
                        self.names[a.asname or a.name] = module + "." + a.name if module else a.name
                elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.NamedExpr)):
                    targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                    if node.value is not None:
                        path = self.resolve(node.value)
                        for t in targets:
                            self.bind(t, path)
                        if path and all(isinstance(t, ast.Name) for t in targets):
                            self.tracked.add(id(node.value))  # followed through the names it is bound to
                elif isinstance(node, (ast.With, ast.AsyncWith)):
                    for item in node.items:
                        if item.optional_vars is not None:
                            self.bind(item.optional_vars, self.resolve(item.context_expr))
            if self.names == before:
                return
        self.opaque = True

    @staticmethod
    def starter(path):
        if not path:
            return None
        module, _, fn = path.rpartition(".")
        return STARTERS.get(module, {}).get(fn)

    def call(self, node, path, how):
        module, _, fn = path.rpartition(".")
        positional, shell, dynamic = [], False, False
        for a in node.args:
            if isinstance(a, ast.Starred):
                dynamic = True
            positional.append(a)
        for k in node.keywords:
            if k.arg is None:
                dynamic = True
            elif k.arg == "shell":
                shell = not (isinstance(k.value, ast.Constant) and not k.value.value)
            elif k.arg == "args":
                positional.insert(0, k.value)
            elif k.arg in ("executable", "preexec_fn", "file", "path"):
                dynamic = True
        out = {}
        if how in (SHELL, ARGV_OR_PROGRAM):
            first = positional[0] if positional else None
            s, l = (text(first), texts(first)) if first is not None else (None, None)
            if how == SHELL:
                shell = True
            if s is not None:
                out = {"shell": s} if shell else {"argv": [s]}
            elif l:
                out = {"shell": l[0]} if shell else {"argv": l}
        elif how == ARGV_SECOND:
            at = 2 if fn.startswith("spawn") else 1
            l = texts(positional[at]) if len(positional) > at else None
            program = text(positional[at - 1]) if len(positional) > at else None
            if l and program is not None:
                out = {"argv": [program] + l[1:]}
        else:
            start = 1 if how == SPAWN_STRINGS else 0
            items = [text(a) for a in positional[start:]]
            if how == STRINGS and fn.endswith("e") and module != "asyncio":
                items = items[:-1]  # the environment
            if how == SPAWN_STRINGS and fn.endswith("e"):
                items = items[:-1]
            if items and all(i is not None for i in items):
                out = {"argv": items if module == "asyncio" else items[:1] + items[2:]}
        if dynamic or not out:
            out = {"dynamic": True}
        self.calls.append(out)

    def read(self):
        self.learn()
        called = set()
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Call):
                fn = node.func
                if isinstance(fn, ast.Name) and fn.id in OPAQUE_CALLS and fn.id not in self.names:
                    self.opaque = True
                path = self.resolve(fn)
                how = self.starter(path)
                if how is not None:
                    called.add(id(fn))
                    self.call(node, path, how)
            elif isinstance(node, ast.Name) and node.id in ("__builtins__", "__loader__", "__spec__"):
                self.opaque = True
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                for a in node.names:
                    module = (node.module or a.name) if isinstance(node, ast.ImportFrom) else a.name
                    if module.split(".")[0] in OPAQUE_MODULES or a.name.split(".")[0] in OPAQUE_MODULES:
                        self.opaque = True
        # A starter named but not called (handed on, kept in a list), or a module's hidden parts.
        for node in ast.walk(self.tree):
            if isinstance(node, (ast.Name, ast.Attribute, ast.Subscript)) and id(node) not in called:
                path = self.resolve(node)
                if path is None:
                    continue
                top = path.split(".")[0]
                if self.starter(path) is not None or top in OPAQUE_MODULES:
                    if id(node) not in self.tracked and not isinstance(getattr(node, "ctx", None), ast.Store):
                        self.opaque = True
                elif top in STARTERS and "__" in path:
                    self.opaque = True
        return {"calls": self.calls, "opaque": self.opaque}


def answer(source):
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return {"unread": True}
    try:
        return Reader(tree).read()
    except (MemoryError, RecursionError):
        return {"unread": True}


# One request a line on descriptor 3, one answer a line back; the end of the stream ends the worker.
channel = os.fdopen(3, "rb", buffering=0)
replies = os.fdopen(os.dup(3), "wb", buffering=0)
for line in iter(channel.readline, b""):
    try:
        source = json.loads(line)["source"]
        reply = answer(source)
    except (ValueError, KeyError, TypeError):
        reply = {"unread": True}
    replies.write(json.dumps(reply).encode() + b"\n")
)PY";

struct request {
  std::string Source;
  static constexpr std::string_view kRecordName = "PythonReadRequest";
  static constexpr std::string_view kRecordPackage = "bash";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
  }
};
struct reply {
  std::vector<PythonCall> Calls;
  bool Opaque = false;
  bool Unread = false;
  static constexpr std::string_view kRecordName = "PythonReadReply";
  static constexpr std::string_view kRecordPackage = "bash";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("calls", s.Calls);
    v("opaque", s.Opaque);
    v("unread", s.Unread);
  }
};

// confinement is the Landlock ruleset the worker runs under: every right that writes, makes or
// removes a file, TCP's bind and connect, path and abstract UNIX sockets and signals out of its
// domain are handled and granted nowhere; reading stays open (the interpreter reads its library).
// An error where the kernel cannot refuse writes and the network.
base::Result<int> confinement() {
  namespace ll = sandbox::landlock;
  const int abi = ll::ABI();
  if (abi < ll::NetworkABI)
    return std::unexpected(base::Errorf("landlock ABI %d cannot refuse the network", abi));
  // Every right but to run and read files and folders.
  uint64_t fs = ll::AccessFSOf(abi) & ~(ll::AccessFSExecute | ll::AccessFSReadFile | ll::AccessFSReadDir);
  if (ll::PathSocketsAvailable()) fs |= ll::AccessFSResolveUnix;
  ll::RulesetAttr attr{.HandledAccessFS = fs, .HandledAccessNet = ll::AccessNetOf(abi)};
  if (abi >= ll::ScopesABI) attr.Scoped = ll::ScopeAbstractUnixSocket | ll::ScopeSignal;
  const int fd = ll::CreateRuleset(attr);
  if (fd < 0) return std::unexpected(base::Errorf("landlock: create ruleset: %w", base::Errno(-fd)));
  // The null device takes the worker's error stream: the one file it may write.
  if (const int err = ll::AddPathRule(fd, "/dev/null", ll::AccessFSWriteFile); err != 0) {
    ::close(fd);
    return std::unexpected(base::Errorf("landlock: rule for /dev/null: %w", base::Errno(-err)));
  }
  return fd;
}

// waitFor polls fd for events until deadline; false once it passed or the descriptor failed.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & events) != 0;
  }
}

}  // namespace

PythonAstWorker::PythonAstWorker(PythonAstWorkerOptions opts) : opts_(std::move(opts)) {}

PythonAstWorker::~PythonAstWorker() {
  std::lock_guard lock(mu_);
  stopLocked();
}

int PythonAstWorker::PID() {
  std::lock_guard lock(mu_);
  return proc_ ? proc_->PID : 0;
}

bool PythonAstWorker::startLocked() {
  if (::access(opts_.Python.c_str(), X_OK) != 0) {
    unavailable_ = true;
    return false;
  }
  auto ruleset = confinement();
  if (!ruleset) {
    unavailable_ = true;
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(*ruleset);
    return false;
  }
  auto proc = sandbox::pty::Spawn({.Program = opts_.Python,
                                   .Args = {"-I", "-S", "-B", "-c", std::string(kWorkerProgram)},
                                   .Cwd = "/",
                                   .Env = std::map<std::string, std::string>{},
                                   .StderrTo = sandbox::pty::SpawnRequest::ErrorStream::Null,
                                   .ExtraFiles = {pair[1]},
                                   .LandlockRuleset = *ruleset});
  ::close(pair[1]);
  ::close(*ruleset);
  if (!proc) {
    ::close(pair[0]);
    unavailable_ = true;
    return false;
  }
  proc_ = std::move(*proc);
  channel_ = pair[0];
  pending_.clear();
  return true;
}

void PythonAstWorker::stopLocked() {
  if (channel_ >= 0) ::close(channel_);  // the worker reads the end of its stream and exits
  channel_ = -1;
  pending_.clear();
  if (!proc_) return;
  (void)proc_->Kill();  // the process loop reaps it
  (void)proc_->CloseStreams();
  proc_.reset();
}

std::optional<PythonReading> PythonAstWorker::Read(const base::Context& ctx, std::string_view source) {
  // The codec would put U+FFFD in place of bytes that are not UTF-8: the worker would read
  // another program than the one python is given.
  if (!base::utf8::Valid(source) || ctx.Err()) return std::nullopt;
  auto line = base::record::Marshal(request{.Source = std::string(source)});
  if (!line) return std::nullopt;
  *line += '\n';
  auto deadline = std::chrono::steady_clock::now() + opts_.AnswerLimit;
  if (auto d = ctx.Deadline()) {
    const auto left = *d - std::chrono::system_clock::now();
    deadline = std::min(deadline, std::chrono::steady_clock::now() + left);
  }
  std::lock_guard lock(mu_);
  if (unavailable_) return std::nullopt;
  if (proc_ && proc_->ExitCode && proc_->ExitCode()) stopLocked();  // it ended since the last program
  if (!proc_ && !startLocked()) return std::nullopt;
  auto fail = [&] {
    stopLocked();
    if (++failures_ >= kMaxFailures) unavailable_ = true;  // a worker that never answers is not asked again
    return std::nullopt;
  };
  for (size_t sent = 0; sent < line->size();) {
    if (!waitFor(channel_, POLLOUT, deadline)) return fail();
    const ssize_t n = ::send(channel_, line->data() + sent, line->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail();
    sent += size_t(n);
  }
  // An answer lists at most what the program's text holds, with the codec's escapes.
  const size_t limit = 8 * source.size() + 65536;
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    if (pending_.size() > limit || !waitFor(channel_, POLLIN, deadline)) return fail();
    char buf[65536];
    const ssize_t n = ::recv(channel_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail();
    pending_.append(buf, size_t(n));
  }
  auto decoded = base::record::Decode<reply>(std::string_view(pending_).substr(0, end));
  pending_.erase(0, end + 1);
  if (!decoded) return fail();
  failures_ = 0;
  if (decoded->Unread) return std::nullopt;
  PythonReading out{.Calls = std::move(decoded->Calls), .Opaque = decoded->Opaque};
  for (auto& c : out.Calls)
    if (!c.Dynamic && !c.Shell && c.Argv.empty()) c.Dynamic = true;  // nothing stated is not nothing run
  return out;
}

}  // namespace adk::extagent::toolpack::bash

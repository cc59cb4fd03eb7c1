#include "quillo/core/connectors/stdio.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/shell/environment.h"
#include "base/detached.h"
#include "base/json.h"
#include "base/strings.h"

namespace quillo::core::connectors {

namespace pty = adk::sandbox::pty;

namespace internal {

// ---- ring buffer

RingBuffer::RingBuffer() : buf_(Size) {}

base::Error RingBuffer::Write(std::string_view data) {
  std::lock_guard g(mu_);
  const size_t n = data.size();
  total_ += n;
  grew_.notify_all();
  if (n >= Size) {
    std::memcpy(buf_.data(), data.data() + (n - Size), Size);
    pos_ = 0;
    len_ = Size;
    return {};
  }
  const size_t first = std::min(n, Size - pos_);
  std::memcpy(buf_.data() + pos_, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, n - first);
  pos_ = (pos_ + n) % Size;
  len_ = std::min(Size, len_ + n);
  return {};
}

uint64_t RingBuffer::Total() const {
  std::lock_guard g(mu_);
  return total_;
}

bool RingBuffer::WaitTotal(uint64_t n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return grew_.wait_for(l, bound, [&] { return total_ >= n; });
}

std::string RingBuffer::String() const {
  std::lock_guard g(mu_);
  if (len_ == 0) return {};
  if (len_ <= pos_) return std::string(buf_.data() + (pos_ - len_), len_);
  std::string out(buf_.data() + pos_, Size - pos_);
  out.append(buf_.data(), pos_);
  return out;
}

// ---- the output filter

bool IsValidJSONRPC(std::string_view line) {
  // Members accepts exactly one object, white space around it allowed; null, arrays, bare values
  // and broken text are refused.
  auto members = base::json::Members(base::TrimSpace(line));
  if (!members) return false;
  bool id = false, result = false, error = false, method = false;
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") return true;
    id |= m.key == "id";
    result |= m.key == "result";
    error |= m.key == "error";
    method |= m.key == "method";
  }
  return (id && (result || error)) || method;
}

StdioProxyReader::StdioProxyReader(std::unique_ptr<base::Reader> r, std::shared_ptr<Logger> logger,
                                   pty::ReadyReader* ready)
    : r_(std::move(r)), logger_(logger ? std::move(logger) : NopLogger()), ready_(ready), in_(4096) {}

bool StdioProxyReader::readLine(base::Error& err, bool wait) {
  for (;;) {
    if (inPos_ < inEnd_) {
      const char* start = in_.data() + inPos_;
      const void* nl = std::memchr(start, '\n', inEnd_ - inPos_);
      const size_t take = nl ? static_cast<const char*>(nl) - start + 1 : inEnd_ - inPos_;
      if (line_.size() + take > MaxMCPMessageBytes) {
        err = base::Errorf("stdio mcp server wrote a line longer than %d bytes", int64_t(MaxMCPMessageBytes));
        return false;
      }
      line_.append(start, take);
      inPos_ += take;
      if (nl) return true;
    }
    if (inErr_) {
      err = inErr_;
      return !line_.empty();  // a last line without a line feed
    }
    auto n = wait ? r_->Read(std::span<char>(in_.data(), in_.size()))
                  : ready_->ReadReady(std::span<char>(in_.data(), in_.size()));
    inPos_ = 0;
    inEnd_ = n ? *n : 0;
    if (!n) inErr_ = n.error();
    if (n && *n == 0 && !wait) return false;  // nothing more now
  }
}

base::Result<size_t> StdioProxyReader::read(std::span<char> out, bool wait) {
  if (out.empty()) return 0;
  if (bufPos_ >= buf_.size()) {
    buf_.clear();
    bufPos_ = 0;
    for (;;) {
      base::Error err;
      if (!readLine(err, wait)) {
        if (!err) return 0;
        if (base::Is(err, base::ErrEOF) && !inErr_) err = base::ErrEOF;
        line_.clear();
        return std::unexpected(err);
      }
      std::string line = std::exchange(line_, {});
      if (IsValidJSONRPC(line)) {
        buf_ = std::move(line);
        break;
      }
      logger_->Warn("non-standard stdout output, skipping", {{"line", base::TrimSpace(line)}});
    }
  }
  const size_t n = std::min(out.size(), buf_.size() - bufPos_);
  std::memcpy(out.data(), buf_.data() + bufPos_, n);
  bufPos_ += n;
  return n;
}

}  // namespace internal

base::Error KillProcessTree(int pid) {
  if (pid <= 0) return base::Errorf("invalid pid %d", pid);
  if (::kill(-pid, SIGKILL) != 0) return base::Errno(errno);
  return {};
}

// ---- the child

namespace {

// borrowedReader reads a stream owned elsewhere.
class borrowedReader final : public base::Reader {
 public:
  explicit borrowedReader(base::Reader* r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }

 private:
  base::Reader* r_;
};

// proxyWriter writes to the child's input; closing it also kills the child's group.
class proxyWriter final : public base::Writer {
 public:
  explicit proxyWriter(pty::SpawnedProcess* p) : p_(p) {}
  base::Error Write(std::string_view data) override {
    auto in = p_->Stdin;
    if (!in) return base::ErrClosed;
    return in->Write(data);
  }
  base::Error Close() {
    base::Error closeErr = p_->CloseStdin();
    base::Error killErr = KillProcessTree(p_->PID);
    // A child that ended by itself (a server ends on its closed input) and was reaped leaves no
    // group to kill: it is ended, as the close asks.
    if (auto e = base::As<base::ErrnoError>(killErr); e && e->Code() == ESRCH) killErr = {};
    return closeErr ? closeErr : killErr;
  }

 private:
  pty::SpawnedProcess* p_;
};

// environmentOf is env (the server's own when empty) as a command outside the sandbox gets it, but
// for Python's safe path: a connector starts in /, where a sandboxed command leaves nothing, and its
// script's own modules beside it (a server.py importing its helpers) must still be found.
std::map<std::string, std::string> environmentOf(const std::vector<std::string>& env) {
  auto out =
      adk::sandbox::manager::EnvironmentMap(env.empty() ? adk::sandbox::shell::ProcessEnvironment() : env);
  const bool safePath = out.contains("PYTHONSAFEPATH");
  out = adk::sandbox::manager::OutsideSandboxEnvironment(std::move(out));
  if (!safePath) out.erase("PYTHONSAFEPATH");
  return out;
}

}  // namespace

// child is what the connector keeps of its process: the process and its standard error, which
// the process loop copies into a ring buffer.
struct StdioConnector::child {
  std::string id;
  std::shared_ptr<Logger> logger;  // the creator's
  std::unique_ptr<pty::SpawnedProcess> proc;
  std::shared_ptr<internal::RingBuffer> stderrBuf = std::make_shared<internal::RingBuffer>();
  base::Signal stderrDone;
  std::unique_ptr<pty::StreamPump> copier;
  std::once_flag released;
  pty::PipeReader* stderrPipe = nullptr;  // proc's error stream, when it is a pipe

  int pid() const { return proc ? proc->PID : 0; }

  // stderrText is what the child wrote to its error stream so far, including what still waits in
  // the pipe (a child writes it before the answer that shows it failed): the loop, the only
  // reader, takes what the pipe holds before the text is read.
  std::string stderrText() const {
    if (stderrPipe && !stderrDone.Fired()) {
      pty::ProcessWatcher::Default().Run([this] {
        char buf[32768];
        for (;;) {
          auto n = stderrPipe->ReadReady(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) break;  // the pump sees the end itself
          (void)stderrBuf->Write(std::string_view(buf, *n));
        }
      });
    }
    return stderrBuf->String();
  }

  void startCopier() {
    stderrPipe = dynamic_cast<pty::PipeReader*>(proc->Stderr.get());
    std::vector<base::Reader*> streams;
    if (proc->Stderr) streams.push_back(proc->Stderr.get());
    copier = std::make_unique<pty::StreamPump>(
        streams, [buf = stderrBuf](size_t, std::string_view data) { (void)buf->Write(data); },  // never fails
        [done = stderrDone] { done.Fire(); });
  }

  // release kills the group, lets the copy finish (500 ms at most, then it is stopped and its
  // stream closed), and collects the child's exit so that no defunct entry stays behind.
  void release(bool logKill) {
    std::call_once(released, [&] {
      if (auto err = KillProcessTree(pid()); err && logKill) {
        logger->Warn("failed to kill stdio connector process tree",
                     {{"connector_id", id}, {"pid", pid()}, {"err", err}});
      }
      if (copier) {
        // A process that left the group may hold the stream open: stopping the copy ends it.
        if (!stderrDone.WaitFor(std::chrono::milliseconds(500))) {
          logger->Warn("stdio connector stderr copier did not finish in time",
                       {{"connector_id", id}, {"pid", pid()}});
        }
        copier->Stop();
      }
      (void)proc->CloseStreams();
      (void)proc->Wait(base::Detached());  // killed: its end comes at once
    });
  }
};

StdioConnector::StdioConnector(std::string id, std::unique_ptr<MCPClientSession> session,
                               std::shared_ptr<Logger> logger, std::shared_ptr<child> c)
    : MCPConnector(std::move(id), std::move(session), std::move(logger)), child_(std::move(c)) {}

StdioConnector::~StdioConnector() { (void)Close(); }  // before the child it releases goes

int StdioConnector::PID() const { return child_->pid(); }

std::string StdioConnector::ErrorDetail() const {
  std::string text = child_->stderrText();
  return text.empty() ? std::string() : "stderr: " + text;
}

base::Result<std::shared_ptr<StdioConnector>> NewStdioConnector(
    const base::Context& ctx, std::string id, const std::string& command, std::function<void()> onClose,
    std::shared_ptr<Logger> logger, const std::string& bashPath, const std::vector<std::string>& bashEnv) {
  if (!logger) logger = NewTextLogger();
  auto c = std::make_shared<StdioConnector::child>();
  c->id = id;
  c->logger = logger;
  // The connector is the user's own command and runs outside the sandbox, where nothing a sandboxed
  // command left may run with it: its environment is the one of every command run outside, and its
  // working folder lies in no writable root (the server's own may lie in a workspace, where a
  // relative PATH entry, a repository's hooks or a module would be found).
  auto spawned = pty::Spawn({.Program = bashPath.empty() ? std::string("bash") : bashPath,
                             .Args = {"-c", command},
                             .Cwd = "/",
                             .Env = environmentOf(bashEnv),
                             .OpenStdin = true,
                             // What the connector leaves, a descendant in a session of its own
                             // too, ends with it and with the server.
                             .PidNamespace = true});
  if (!spawned)
    return std::unexpected(NewMCPInitializeError(base::Errorf("start process: %w", spawned.error())));
  c->proc = std::move(*spawned);
  c->startCopier();
  const int pid = c->pid();
  auto derived = logger->With({{"connector_id", id}, {"pid", pid}});
  derived->Debug("stdio connector created, process started");

  auto writer = std::make_shared<proxyWriter>(c->proc.get());
  // The child's messages are read on the process loop: a pipe of Spawn's is one it reads.
  auto reader = std::make_unique<internal::StdioProxyReader>(std::make_unique<borrowedReader>(c->proc->Stdout.get()),
                                                             logger, c->proc->StdoutReady);
  pty::ReadyReader* ready = c->proc->StdoutReady ? reader.get() : nullptr;
  auto transport = NewMCPStreamTransport(
      std::move(reader), writer, [writer] { return writer->Close(); },
      [c] {
        if (c->proc->Stdout) (void)c->proc->Stdout->Close();  // wakes a read blocked on it
      },
      ready);
  // The handshake is bounded by the creating request; the child lives on until its connector closes.
  auto [hctx, cancel] = base::WithTimeout(ctx, StdioHandshakeTimeout);
  auto session = MCPClientSession::Connect(hctx, std::move(transport),
                                           {.Name = "quillo-app-server", .Version = "1.0.0"});
  cancel();
  if (!session) {
    // The session closed its transport (the group is killed); the standard error tells why.
    c->release(false);
    base::Error err = session.error();
    if (std::string text = c->stderrText(); !text.empty())
      err = base::Errorf("%w\n[connector-stderr]\n%s", err, text);
    return std::unexpected(NewMCPInitializeError(base::Errorf("connect to stdio mcp server: %w", err)));
  }
  std::shared_ptr<StdioConnector> conn(new StdioConnector(id, std::move(*session), derived, c));
  StdioConnector* raw = conn.get();
  conn->SetErrorDetail([raw] { return raw->ErrorDetail(); });
  conn->SetOnClose([c, onClose = std::move(onClose)] {
    c->release(true);
    if (onClose) onClose();
    c->logger->Debug("stdio connector resources released", {{"connector_id", c->id}, {"pid", c->pid()}});
  });
  return conn;
}

}  // namespace quillo::core::connectors

#include "quillo/internal/nativehost/embedded.h"

#include <unistd.h>

#include <cerrno>

#include "adk/sandbox/browser/browser.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/internal/cmdline/std_streams.h"

namespace quillo::internal::nativehost {

namespace {

constexpr base::Duration kHTTPReadTimeout = std::chrono::seconds(10);
constexpr base::Duration kHTTPWriteTimeout = std::chrono::seconds(35);
constexpr base::Duration kHTTPIdleTimeout = std::chrono::seconds(60);
constexpr base::Duration kHTTPShutdownLimit = std::chrono::seconds(3);
constexpr base::Duration kPortFileTick = std::chrono::seconds(1);
constexpr std::string_view kPortFileName = "nativehost.port";

// The process slot: the one host running in this process. A start reserves it before it begins,
// so two starts at once cannot both go on.
struct processSlot {
  std::mutex mu;
  bool reserved = false;
  EmbeddedServer* running = nullptr;
};
processSlot& slot() {
  static processSlot s;
  return s;
}

// discardWriter keeps nothing: the embedded host has no extension to write to.
class discardWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

LogFunc orStandardLog(LogFunc log) {
  if (log) return log;
  return [](std::string_view line) { core::applog::StandardPlainLogger().Print(line); };
}

base::Error writePortFile(const std::string& dir, const std::string& path, int port) {
  if (base::Error err = base::fs::MkdirAll(dir, 0755)) return base::Errorf("create port directory %s: %w", dir, err);
  // Whole or not at all: the browser's host reads it at any moment.
  return base::fs::WriteFileAtomic(path, std::to_string(port), 0644);
}

}  // namespace

std::string PortFilePath() { return adk::sandbox::browser::PortFilePath(); }

void EmbeddedServer::log(std::string_view line) const { log_(line); }

std::string EmbeddedServer::BaseURL() const {
  if (port_ == 0) return {};
  return base::Sprintf("http://127.0.0.1:%d", port_);
}

base::Result<std::shared_ptr<EmbeddedServer>> StartServer(const base::Context& ctx, StartOptions opts) {
  LogFunc log = orStandardLog(opts.Log);
  const base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  if (!opts.ServerFactory) {
    opts.ServerFactory = [c = opts.Clock, log] { return std::make_unique<Server>(ServerOptions{.Clock = c, .Log = log}); };
  }
  if (!opts.Listen) {
    opts.Listen = [log](const base::Context& c, int port) { return ListenWithCleanup(c, port, log); };
  }
  std::string path = opts.PortFile, dir = opts.PortFileDir;
  if (path.empty() && dir.empty()) {
    path = PortFilePath();
    dir = base::fs::Dir(path);
  } else if (path.empty()) {
    path = base::fs::Join({dir, kPortFileName});
  } else if (dir.empty()) {
    dir = base::fs::Dir(path);
  }
  std::shared_ptr<base::Writer> out = opts.Stdout;
  if (!out) {
    out = opts.ReadMessage ? std::shared_ptr<base::Writer>(std::make_shared<cmdline::FdWriter>(STDOUT_FILENO))
                           : std::shared_ptr<base::Writer>(std::make_shared<discardWriter>());
  }

  std::shared_ptr<EmbeddedServer> h(new EmbeddedServer());
  h->server_ = opts.ServerFactory();
  h->server_->SetStdout(out);
  h->log_ = log;
  h->clock_ = &clock;
  {
    auto& s = slot();
    std::lock_guard l(s.mu);
    if (s.reserved) return std::unexpected(base::New("quillo-nmhost: already running in this process"));
    s.reserved = true;
  }
  auto release = [] {
    auto& s = slot();
    std::lock_guard l(s.mu);
    s.reserved = false;
  };

  if (opts.ReadMessage) {
    if (base::Error err = h->server_->SendConnect()) log(base::Sprintf("[quillo-nmhost] failed to send connect: %v", err));
  }
  auto listener = opts.Listen(ctx, opts.Port);
  if (!listener) {
    release();
    return std::unexpected(base::Errorf("quillo-nmhost: listen: %w", listener.error()));
  }
  h->listener_ = std::move(*listener);
  h->port_ = h->listener_->Port();
  if (base::Error err = writePortFile(dir, path, h->port_)) {
    (void)h->listener_->Close();  // the start fails with the write's error
    release();
    return std::unexpected(base::Errorf("quillo-nmhost: write port file %s: %w", path, err));
  }
  log(base::Sprintf("[quillo-nmhost] port %d written to %s", h->port_, path));
  h->portFilePath_ = path;
  h->portFileDir_ = dir;

  h->http_ = std::make_unique<httpserver::Server>(
      LoopbackOnly(h->port_, h->server_->HTTPHandler(), log),
      httpserver::ServerOptions{.ReadTimeout = kHTTPReadTimeout,
                                .WriteTimeout = kHTTPWriteTimeout,
                                .IdleTimeout = kHTTPIdleTimeout,
                                .BaseContext = base::WithoutCancel(ctx),
                                .ErrorLog = [log](std::string_view line) { log(line); }});
  h->parent_ = ctx;
  std::tie(h->ctx_, h->cancel_) = base::WithCancel(ctx);

  EmbeddedServer* e = h.get();
  e->serveTask_ = std::thread([e] {
    base::Error err = e->http_->Serve(*e->listener_);
    if (err && err != httpserver::ErrServerClosed) e->log(base::Sprintf("[quillo-nmhost] HTTP server error: %v", err));
    e->serveDone_.Fire();
  });
  e->portFileTask_ = std::thread([e] { e->watchPortFile(); });
  if (opts.ReadMessage) {
    e->heartbeatTask_ = std::thread([e] {
      e->server_->StartHeartbeatWithContext(e->ctx_);
      e->heartbeatDone_.Fire();
    });
    e->readLoopTask_ = std::thread([e, read = std::move(opts.ReadMessage)] { e->runReadLoop(read); });
  } else {
    e->heartbeatDone_.Fire();
    e->readLoopDone_.Fire();
  }

  auto& s = slot();
  std::lock_guard l(s.mu);
  s.running = e;
  return h;
}

void EmbeddedServer::watchPortFile() {
  while (!clock_->Sleep(ctx_, kPortFileTick)) ensurePortFile();
  portFileDone_.Fire();
}

void EmbeddedServer::ensurePortFile() {
  if (ctx_.Err()) return;
  auto info = base::fs::Stat(portFilePath_);
  if (info) return;  // there, whatever it holds
  if (!base::Is(info.error(), base::ErrNotExist)) {
    log(base::Sprintf("[quillo-nmhost] stat port file %s: %v", portFilePath_, info.error()));
    return;
  }
  if (ctx_.Err()) return;
  if (base::Error err = writePortFile(portFileDir_, portFilePath_, port_)) {
    log(base::Sprintf("[quillo-nmhost] restore port file %s: %v", portFilePath_, err));
    return;
  }
  log(base::Sprintf("[quillo-nmhost] restored port %d to %s", port_, portFilePath_));
}

void EmbeddedServer::runReadLoop(FrameReader read) {
  while (!ctx_.Err()) {
    auto body = read(ctx_);
    if (!body) {
      if (!ctx_.Err()) {
        log(base::Sprintf("[quillo-nmhost] stdin closed or read error: %v", body.error()));
        server_->MarkPluginConnected(false);
      }
      break;
    }
    auto msg = UnmarshalNM(*body);
    if (!msg) {
      log(base::Sprintf("[quillo-nmhost] failed to unmarshal message: %v", msg.error()));
      continue;
    }
    server_->HandleMessage(*msg);
  }
  readLoopDone_.Fire();
}

base::Error EmbeddedServer::Stop() {
  std::call_once(stopOnce_, [this] { stopErr_ = stop(); });
  return stopErr_;
}

base::Error EmbeddedServer::stop() {
  std::vector<base::Error> errs;
  cancel_();
  if (heartbeatTask_.joinable()) heartbeatTask_.join();
  if (portFileTask_.joinable()) portFileTask_.join();

  auto [limit, endLimit] = base::WithTimeout(base::WithoutCancel(parent_), kHTTPShutdownLimit);
  if (base::Error err = http_->Shutdown(limit)) {
    errs.push_back(base::Errorf("quillo-nmhost: http shutdown: %w", err));
    http_->Close();  // the requests still running end with their callers' contexts
  }
  endLimit();
  if (serveTask_.joinable()) serveTask_.join();
  if (base::Error err = listener_->Close(); err && !base::Is(err, httpserver::ErrListenerClosed)) {
    errs.push_back(base::Errorf("quillo-nmhost: close listener: %w", err));
  }
  if (!portFilePath_.empty()) {
    if (base::Error err = base::fs::Remove(portFilePath_); err && !base::Is(err, base::ErrNotExist)) {
      errs.push_back(base::Errorf("quillo-nmhost: remove port file: %w", err));
    }
  }
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (s.running == this) {
    s.running = nullptr;
    s.reserved = false;
  }
  return base::Join(errs);
}

EmbeddedServer::~EmbeddedServer() {
  if (http_) (void)Stop();  // the owner's Stop result was taken already, or nobody asks for it
  if (readLoopTask_.joinable()) readLoopTask_.join();
}

}  // namespace quillo::internal::nativehost

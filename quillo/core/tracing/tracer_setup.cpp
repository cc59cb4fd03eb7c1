#include "quillo/core/tracing/tracer_setup.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/detached.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/tracing/clock_sync.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/hostoverride/hostoverride.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/ollmagent/oteltracing/oteltracing.h"
#include "rer-over/pkg/logs/logs.h"
#include "unified-tracing/sdk/client/client.h"

namespace quillo::core::tracing {

namespace {

namespace logs = rer_over::pkg::logs;
using rer_over::qvoclients::credentials::TokenPtr;

constexpr base::Duration kShutdownPrevious = std::chrono::seconds(30);
constexpr base::Duration kLogoutFlushLimit = std::chrono::seconds(5);
constexpr base::Duration kExportPoll = std::chrono::milliseconds(100);

std::atomic<const base::Clock*>& exportClockSlot() {
  static std::atomic<const base::Clock*> slot{nullptr};
  return slot;
}
const base::Clock& exportClock() {
  const base::Clock* c = exportClockSlot().load();
  return c ? *c : base::RealClock();
}

struct factorySlot {
  std::mutex mu;
  ClientTracerFactory factory;
};
factorySlot& tracerFactorySlot() {
  static factorySlot slot;
  return slot;
}

ClientTracerFactory currentFactory() {
  std::lock_guard g(tracerFactorySlot().mu);
  return tracerFactorySlot().factory;
}

// The token the last export-permission check found: the one the upload carries.
struct lastTokenSlot {
  std::shared_mutex mu;
  TokenPtr token;
};
lastTokenSlot& lastExportToken() {
  static lastTokenSlot slot;
  return slot;
}

// exportLogMeta is what the export log lines name: the current tracer's endpoint and spill folder.
struct exportLogMeta {
  std::string endpoint;
  std::string spillDir;
};
struct metaSlot {
  std::shared_mutex mu;
  exportLogMeta meta;
};
metaSlot& exportMetaSlot() {
  static metaSlot slot;
  return slot;
}
void setExportLogMeta(exportLogMeta m) {
  std::unique_lock g(exportMetaSlot().mu);
  exportMetaSlot().meta = std::move(m);
}
void clearExportLogMeta() { setExportLogMeta({}); }
exportLogMeta currentExportLogMeta() {
  std::shared_lock g(exportMetaSlot().mu);
  return exportMetaSlot().meta;
}

size_t cacheLen(const std::shared_ptr<ClientTracer>& t) { return t && t->HasProvider() ? t->CacheLen() : 0; }

int64_t spillCount(const std::string& dir) {
  if (dir.empty()) return 0;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return 0;
  int64_t n = 0;
  for (const auto& e : *entries)
    if (!e.IsDir()) ++n;
  return n;
}

logs::KVs exportLogFields(size_t before, size_t after) {
  const exportLogMeta m = currentExportLogMeta();
  return {"cache_before", static_cast<int64_t>(before), "cache_after", static_cast<int64_t>(after), "spill",
          spillCount(m.spillDir), "endpoint", m.endpoint};
}

void logExportOutcome(std::string_view op, size_t before, size_t after, const base::Error& err) {
  auto line = logs::WithFields(exportLogFields(before, after));
  const std::string name(op);
  if (err) {
    line->WithError(err)->Warn("tracing: " + name + " export failed");
  } else if (after < before) {
    line->Info("tracing: " + name + " export ok");
  } else if (before > 0 && after == before) {
    line->Warn("tracing: " + name + " export skipped (cache unchanged)");
  } else {
    line->Debug("tracing: " + name + " export ok (cache empty)");
  }
}

void discardSpillFiles() {
  const std::string dir = currentExportLogMeta().spillDir;
  if (dir.empty()) return;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".env")) continue;
    if (base::Error err = base::fs::Remove(base::fs::Join({dir, e.name}))) {
      logs::WithError(err)->WithFields({"file", e.name})->Warn("tracing: discard spill file failed");
    }
  }
}

struct exportResult {
  size_t after = 0;
  base::Error err;
};

exportResult runShutdownExport(const base::Context& ctx, const std::shared_ptr<ClientTracer>& t) {
  if (!t->HasProvider()) return {cacheLen(t), {}};
  base::Error err = t->FlushFinalBlocking(ctx);
  return {cacheLen(t), err};
}

// runShutdownExportPolling flushes until the cache shrinks, retrying while another flush runs.
exportResult runShutdownExportPolling(const base::Context& ctx, const std::shared_ptr<ClientTracer>& t) {
  for (;;) {
    const size_t before = cacheLen(t);
    base::Error err = t->FlushFinal(ctx);
    const size_t after = cacheLen(t);
    if (err) return {after, err};
    if (before == 0 || after < before) return {after, {}};
    if (base::Error waited = exportClock().Sleep(ctx, kExportPoll)) return {after, ctx.Err() ? ctx.Err() : waited};
  }
}

namespace http = rer_over::pkg::httpclient;

// The transports of export posts are made with the settings a fresh client gets (the proxy from
// the environment, a 10 s TLS handshake, 100 idle connections kept 90 s).
http::TransportPtr moduleExportTransport() {
  static const http::TransportPtr t = http::NewPlatformTransport(http::ClientOptions{});
  return t;
}

// tracingTransport logs every trace-export post of the process and sends it through a transport
// of its own; every other request goes through the wrapped one unchanged.
class tracingTransport final : public http::Transport {
 public:
  tracingTransport(http::TransportPtr base, http::TransportPtr exporter, std::string kind)
      : base_(std::move(base)), export_(std::move(exporter)), kind_(std::move(kind)) {}

  base::Result<http::Response> RoundTrip(http::Request& req) override {
    if (!internal::isTracingExport(req.Method, req.URL)) return base_->RoundTrip(req);
    const std::string url = req.URL.String();
    const auto start = std::chrono::steady_clock::now();
    logs::WithFields({"url", url, "size", std::max<int64_t>(req.ContentLength, 0), "transport", kind_})
        ->Debug("tracing: export post");
    auto resp = export_->RoundTrip(req);
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!resp) {
      logs::WithError(resp.error())
          ->WithFields({"url", url, "elapsed_ms", elapsed, "transport", kind_})
          ->Warn("tracing: export post failed");
      return resp;
    }
    auto line = logs::WithFields({"status", int64_t(resp->StatusCode), "url", url, "elapsed_ms", elapsed, "proto",
                                  resp->Proto, "x-request-id", resp->Headers.Get("X-Request-Id")});
    if (resp->StatusCode == 200) {
      line->Debug("tracing: export post ok");
    } else {
      line->Warn("tracing: export post status");
    }
    return resp;
  }

 private:
  http::TransportPtr base_;
  http::TransportPtr export_;
  std::string kind_;
};

// processDefault sends each request through the process-default transport of the moment, so that
// a client made before the HTTP logging is installed goes through it afterwards.
class processDefault final : public http::Transport {
 public:
  base::Result<http::Response> RoundTrip(http::Request& req) override {
    return ::quillo::internal::cloudhttp::ProcessDefaultTransport()->RoundTrip(req);
  }
};

class builtinTracingSetup : public TracingSetup {
 public:
  base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval,
                   const ClientConfig& given) override {
    ClientConfig cfg = given;
    if (clockSyncInterval <= base::Duration::zero()) clockSyncInterval = std::chrono::hours(1);
    if (base::Error err = base::fs::MkdirAll(cfg.SpillDir, 0700)) {
      return base::Errorf("create spill dir %s: %w", cfg.SpillDir, err);
    }
    cfg.CanExport = internal::canExport;
    cfg.RequestModifier = internal::attachAuth;
    ClientTracerFactory factory = currentFactory();
    base::Result<std::shared_ptr<ClientTracer>> made =
        factory ? factory(cfg, CurrentOffsetMs) : NewExportClientTracer(cfg, CurrentOffsetMs);
    if (!made) return base::Errorf("NewClientTracer: %w", made.error());
    std::shared_ptr<ClientTracer> previous = SetTracer(*made);
    if (previous) {
      logs::Info("tracing: reinit, shutting down previous tracer");
      auto [ctx, cancel] = base::WithTimeout(base::Detached(), kShutdownPrevious, exportClock());
      if (base::Error err = previous->Shutdown(ctx)) {
        logs::WithError(err)->Warn("tracing: shutdown of the previous tracer failed");
      }
      cancel();
    }
    setExportLogMeta({cfg.Endpoint, cfg.SpillDir});
    internal::resetClockSync(clockEndpoint, cfg.HTTPTimeout, clockSyncInterval);
    MaybeStartClockSyncRoutine();
    return {};
  }
  // The agent runtime's spans start on the client's tracer; without one, on the default.
  void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer) override {
    namespace sdktracer = rer_over::ollmagent::sdktracer;
    std::lock_guard g(injectMu_);
    const sdktracer::sdk::Tracer typed = tracer ? tracer->Tracer() : sdktracer::sdk::Tracer();
    if (typed == sdktracer::Tracer()) return;
    sdktracer::SetTracer(typed);
    if (tracer) logs::Info("tracing: typed instrumentation injected with client tracer");
  }
  // A chat model made while tracing is on is traced (the check is made when the model is made),
  // unless it opens its own span (the backend's model); image models always are.
  void RegisterModelMiddleware() override {
    namespace modelkit = rer_over::ollmagent::modelkit;
    namespace otel = rer_over::ollmagent::oteltracing;
    modelkit::SetChatModelMiddleware([chat = otel::NewChatModelMiddleware()](rer_over::ollmagent::llm::ChatModelPtr m) {
      if (!m || !Enabled() || m->SkipClientChatSpan()) return m;
      return chat(std::move(m));
    });
    modelkit::SetImageModelMiddleware(otel::NewImageModelMiddleware());
    logs::Info("tracing: env model middleware registered");
  }
  // The process-default transport is wrapped once; the export client (which has no transport of
  // its own) reaches it through processDefault.
  void InstallHTTPLogging() override {
    std::call_once(httpLoggingOnce_, [] {
      namespace cloudhttp = ::quillo::internal::cloudhttp;
      cloudhttp::SetProcessDefaultTransport(internal::newTracingTransport(cloudhttp::ProcessDefaultTransport()));
    });
  }

  void FlushBeforeLogout() override {
    auto [ctx, cancel] = base::WithTimeout(base::Detached(), kLogoutFlushLimit, exportClock());
    std::shared_ptr<ClientTracer> t = Tracer();
    if (!t || !t->HasProvider()) {
      discardSpillFiles();
      cancel();
      return;
    }
    const size_t before = cacheLen(t);
    if (internal::currentToken()) {
      exportResult r = runShutdownExportPolling(ctx, t);
      logExportOutcome("flush_before_logout", before, r.after, r.err);
      discardSpillFiles();
    } else {
      // The final flush drops the cache while export is not allowed.
      (void)runShutdownExportPolling(ctx, t);
      discardSpillFiles();
      logs::WithFields(exportLogFields(before, cacheLen(t)))->Info("tracing: flush_before_logout dropped (not logged in)");
    }
    cancel();
  }

  base::Error Shutdown(const base::Context& given) override {
    std::shared_ptr<ClientTracer> t = SetTracer(nullptr);
    StopClockSyncRoutine();
    rer_over::ollmagent::sdktracer::SetTracer({});
    if (!t) {
      SetTokenProvider(nullptr);
      return {};
    }
    base::Context ctx = given;
    base::CancelFunc cancel = [] {};
    if (ctx.Err()) std::tie(ctx, cancel) = base::WithTimeout(base::WithoutCancel(given), kShutdownPrevious, exportClock());
    const size_t n = cacheLen(t);
    if (internal::currentToken()) {
      logs::WithFields(exportLogFields(n, n))->Info("tracing: shutdown flushing");
      exportResult r = runShutdownExport(ctx, t);
      logExportOutcome("shutdown", n, r.after, r.err);
    } else {
      logs::WithFields(exportLogFields(n, n))->Info("tracing: shutdown skipped (not logged in)");
    }
    base::Error err = t->Shutdown(ctx);
    cancel();
    clearExportLogMeta();
    SetTokenProvider(nullptr);
    if (err) logs::WithError(err)->Warn("tracing: shutdown cleanup failed");
    return err;
  }

 private:
  std::mutex injectMu_;  // one typed-tracer switch at a time
  std::once_flag httpLoggingOnce_;
};

std::atomic<std::shared_ptr<TracingSetup>>& setupSlot() {
  static std::atomic<std::shared_ptr<TracingSetup>> slot{DefaultTracingSetup()};
  return slot;
}

}  // namespace

ExportClientTracer::ExportClientTracer(std::shared_ptr<::unified_tracing::sdk::client::ClientTracer> client)
    : client_(std::move(client)) {}

rer_over::ollmagent::sdktracer::sdk::Tracer ExportClientTracer::Tracer() const {
  return client_ ? client_->Tracer() : rer_over::ollmagent::sdktracer::sdk::Tracer();
}
bool ExportClientTracer::HasProvider() const { return client_ && client_->Provider(); }
size_t ExportClientTracer::CacheLen() const { return HasProvider() ? client_->Provider()->Cache().Len() : 0; }
base::Error ExportClientTracer::FlushFinal(const base::Context& ctx) {
  return client_ ? client_->FlushFinal(ctx) : base::Error();
}
base::Error ExportClientTracer::FlushFinalBlocking(const base::Context& ctx) {
  return client_ ? client_->FlushFinalBlocking(ctx) : base::Error();
}
base::Error ExportClientTracer::Shutdown(const base::Context& ctx) {
  return client_ ? client_->Shutdown(ctx) : base::Error();
}

base::Result<std::shared_ptr<ClientTracer>> NewExportClientTracer(const ClientConfig& given,
                                                                  std::function<int64_t()> clockOffsetMs) {
  namespace client = ::unified_tracing::sdk::client;
  ClientConfig cfg = given;
  if (!cfg.Transport) cfg.Transport = std::make_shared<processDefault>();
  // The process-wide tracer lives until its Shutdown, which stops its tasks; nothing else ends them.
  auto made = client::NewClientTracer(base::Detached(),
                                      {client::WithConfig(std::move(cfg)), client::WithClockOffsetMs(std::move(clockOffsetMs))});
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<ClientTracer>(std::make_shared<ExportClientTracer>(std::move(*made)));
}

ClientTracerFactory SetClientTracerFactory(ClientTracerFactory factory) {
  std::lock_guard g(tracerFactorySlot().mu);
  std::swap(tracerFactorySlot().factory, factory);
  return factory;
}

namespace internal {

void SetExportClockForTesting(const base::Clock* clock) { exportClockSlot().store(clock); }

bool canExport() {
  TokenPtr token = currentToken();
  if (!token) return false;
  std::unique_lock g(lastExportToken().mu);
  lastExportToken().token = std::move(token);
  return true;
}

void attachAuth(rer_over::pkg::httpclient::Request& req) {
  TokenPtr token;
  {
    std::shared_lock g(lastExportToken().mu);
    token = lastExportToken().token;
  }
  if (!token) token = currentToken();
  if (token) token->AttachToRequest(req);
}

bool isTracingExport(std::string_view method, const base::URL& url) {
  if (method != "POST") return false;
  if (url.path.find("/trace/report") != std::string::npos) return true;
  for (std::string_view part : base::Split(url.raw_query, "&")) {
    const size_t eq = part.find('=');
    auto key = base::QueryUnescape(part.substr(0, eq));
    if (!key || *key != "tracing_source") continue;
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    return value && *value == "client";
  }
  return false;
}

rer_over::pkg::httpclient::TransportPtr newTracingTransport(rer_over::pkg::httpclient::TransportPtr base) {
  namespace hostoverride = ::quillo::internal::hostoverride;
  // Export posts honour the host overrides too: over the same table, with the module's settings.
  if (auto overriding = std::dynamic_pointer_cast<hostoverride::Transport>(base)) {
    return std::make_shared<tracingTransport>(base, overriding->CloneWithBase(http::ClientOptions{}), "host-override");
  }
  return std::make_shared<tracingTransport>(std::move(base), moduleExportTransport(), "plain");
}

void clearLastExportTokenForTesting() {
  std::unique_lock g(lastExportToken().mu);
  lastExportToken().token.reset();
}

}  // namespace internal

std::shared_ptr<TracingSetup> DefaultTracingSetup() {
  static const std::shared_ptr<TracingSetup> builtin = std::make_shared<builtinTracingSetup>();
  return builtin;
}

std::shared_ptr<TracingSetup> ReplaceTracingSetup(std::shared_ptr<TracingSetup> setup) {
  if (!setup) setup = DefaultTracingSetup();
  return setupSlot().exchange(std::move(setup));
}

base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval,
                 const ClientConfig& cfg) {
  return setupSlot().load()->Init(clockEndpoint, clockSyncInterval, cfg);
}

void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer) {
  setupSlot().load()->InjectTypedTracer(std::move(tracer));
}

void RegisterModelMiddleware() { setupSlot().load()->RegisterModelMiddleware(); }

void InstallHTTPLogging() { setupSlot().load()->InstallHTTPLogging(); }

void FlushBeforeLogout() { setupSlot().load()->FlushBeforeLogout(); }

base::Error Shutdown(const base::Context& ctx) { return setupSlot().load()->Shutdown(ctx); }

std::pair<base::Context, std::optional<RunSpan>> StartRunSpan(const base::Context& ctx,
                                                              const std::string& conversationID,
                                                              const std::string& userID, const std::string& agentName,
                                                              const std::string& clientType, const std::string& prompt,
                                                              const rer_over::ollmagent::oteltracing::KeyValues& extra) {
  if (!Tracer()) return {ctx, std::nullopt};
  auto [spanCtx, span] =
      rer_over::ollmagent::oteltracing::StartAgentSpan(ctx, conversationID, userID, agentName, clientType, prompt, extra);
  if (!span) return {spanCtx, std::nullopt};
  return {spanCtx, RunSpan{std::move(span)}};
}

}  // namespace quillo::core::tracing

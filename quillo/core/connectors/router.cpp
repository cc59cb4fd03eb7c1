#include "quillo/core/connectors/router.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/connectors/http_connector.h"
#include "quillo/core/connectors/result.h"
#include "quillo/core/connectors/stdio.h"
#include "quillo/core/telemetry/outbound.h"

namespace quillo::core::connectors {

namespace {

constexpr int kMaxEvictRetries = 3;

const base::Error errLocalUnavailable = base::New("mac local connectors are unavailable in this runtime");

bool live(const base::Context& ctx) { return !ctx.Err(); }

uint32_t fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// goTypeName names a JSON value's kind as the peers' decoded values are named.
std::string_view goTypeName(const nlohmann::json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

base::Result<std::map<std::string, std::string>> parseStringMap(const nlohmann::json* v,
                                                                std::string_view field) {
  std::map<std::string, std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) {
    return std::unexpected(
        base::Errorf("%s must be a map of string to string, got %s", field, goTypeName(*v)));
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected(base::Errorf("%s key %q value is not a string", field, it.key()));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// routeHash is the configuration hash of a request: {"config":…,"kind":…,"name":…} with the keys
// of every object sorted; empty when the configuration is no JSON value.
std::string routeHash(const RouteInput& in) {
  std::string config = in.Config.empty() ? std::string("null") : in.Config;
  auto normal = base::json::Normalize(config);
  if (!normal) return {};
  std::string doc = "{\"config\":" + *normal + ",\"kind\":" + base::json::Quote(in.Kind) +
                    ",\"name\":" + base::json::Quote(in.Name) + "}";
  return ConfigHashOfText(doc);
}

std::string routeSource(const RouteInput& in) {
  std::string s;
  s.reserve(in.Kind.size() + in.Name.size() + in.Config.size() + 2);
  s.append(in.Kind).push_back('\0');
  s.append(in.Name).push_back('\0');
  s.append(in.Config);
  return s;
}

nlohmann::json parsedObject(std::string_view text) {
  if (base::TrimSpace(text).empty()) return nullptr;
  auto doc = base::json::Parse(text);
  return doc ? std::move(*doc) : nlohmann::json();
}

std::string checkText(const std::string& id) {
  base::json::Writer w;
  w.BeginObject().Key("connector_id").String(id).Key("status").String("ok").EndObject();
  return w.Take();
}

}  // namespace

std::string MetricCategory(std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (n == "wind") return "mcp.wind";
  if (n == "ifind") return "mcp.ifind";
  if (n == "qq_mail" || n == "custom_mail" || n == "netease_mail") return "mcp.mail";
  return {};
}

namespace internal {

base::Result<CustomConnectorConfig> ParseCustomConfig(const nlohmann::json& config) {
  if (!config.is_object()) return std::unexpected(base::New("config is required for custom connector"));
  CustomConnectorConfig out;
  out.Mode = base::json::TextMember(config, "mode");
  if (out.Mode.empty()) return std::unexpected(base::New("config.mode is required (stdio or http)"));
  if (out.Mode != "stdio" && out.Mode != "http") {
    return std::unexpected(base::Errorf("config.mode must be 'stdio' or 'http', got %q", out.Mode));
  }
  if (out.Mode == "http") {
    out.Endpoint = base::json::TextMember(config, "endpoint");
    if (out.Endpoint.empty()) return std::unexpected(base::New("config.endpoint is required for http mode"));
    auto headers = parseStringMap(base::json::FindMember(config, "headers"), "headers");
    if (!headers) return std::unexpected(base::Errorf("config.headers: %w", headers.error()));
    out.Headers = std::move(*headers);
    auto query = parseStringMap(base::json::FindMember(config, "query"), "query");
    if (!query) return std::unexpected(base::Errorf("config.query: %w", query.error()));
    out.Query = std::move(*query);
    return out;
  }
  out.Command = base::json::TextMember(config, "command");
  if (out.Command.empty()) return std::unexpected(base::New("config.command is required for stdio mode"));
  return out;
}

std::string TruncateCommand(std::string_view command) {
  if (command.size() <= 200) return std::string(command);
  return std::string(command.substr(0, 200)) + "...";
}

}  // namespace internal

// ---- construction

ConnectorEntry::ConnectorEntry(std::shared_ptr<Connector> conn, std::string hash, std::string source,
                               int64_t now)
    : conn_(std::move(conn)), hash_(std::move(hash)), source_(std::move(source)), lastUsed_(now) {}

Router::Router(RouterOptions o)
    : maxProcesses_(o.MaxProcesses > 0 ? o.MaxProcesses : 10),
      idleTimeout_(o.IdleTimeout > base::Duration::zero() ? o.IdleTimeout : std::chrono::minutes(15)),
      logger_(o.Log ? o.Log : NewTextLogger()->WithPhase("connectors")),
      clock_(o.Clock ? *o.Clock : base::RealClock()),
      lifetime_(o.Lifetime),
      endpoints_(o.Endpoints ? std::move(*o.Endpoints) : DefaultOfficialEndpoints()),
      newMail_(std::move(o.NewMail)),
      local_(std::move(o.Local)),
      newStdio_(std::move(o.NewStdio)),
      telemetry_(std::make_shared<telemetry::NoopRecorder>()) {}

Router::~Router() {
  Stop();
  // Requests routed after Stop build entries no sweep closes: their processes end here.
  for (auto& [id, e] : walk()) {
    closeAndRemove(e);
    compareAndDelete(id, e);
  }
}

std::shared_ptr<Router> NewRouter(RouterOptions opts) { return std::make_shared<Router>(std::move(opts)); }

void Router::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r) {
  std::unique_lock g(telemetryMu_);
  telemetry_ = r ? std::move(r) : std::make_shared<telemetry::NoopRecorder>();
}

int64_t Router::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

base::Result<std::string> Router::ProcessResult(const std::string& outputDir, const CallToolResult& result,
                                                const std::string& action) {
  return connectors::ProcessResult(outputDir, &result, action);
}

std::string Router::MetricCategory(const std::string& connectorName) {
  return connectors::MetricCategory(connectorName);
}

// ---- routing

base::Result<CallToolResult> Router::Route(const base::Context& ctx, const RouteInput& in) {
  const RouteInput* req = &in;
  RouteInput local;
  if (in.Kind == "local") {
    if (!local_ || in.Type != "official" || in.SessionID.empty() || !local_->Loaded() ||
        !local_->Has(in.Name)) {
      return std::unexpected(errLocalUnavailable);
    }
    // Every session has its own instance.
    local = in;
    local.ID = "maclocal:" + in.SessionID + ":" + in.ID;
    req = &local;
  }
  const auto began = clock_.Now();
  auto got = route(ctx, *req);
  std::shared_ptr<telemetry::Recorder> r;
  {
    std::shared_lock g(telemetryMu_);
    r = telemetry_;
  }
  telemetry::RecordOutbound(r.get(), "mcp", "mcp_rpc", in.Type == "official" ? "POST" : "other",
                            clock_.Now() - began, 0, got ? base::Error() : got.error());
  return got;
}

base::Result<CallToolResult> Router::route(const base::Context& ctx, const RouteInput& in) {
  logger_->Debug("route start", {{"id", in.ID}, {"name", in.Name}, {"type", in.Type}, {"action", in.Action}});
  if (in.Action == "call") return call(ctx, in);
  if (in.Action == "list") return list(ctx, in);
  if (in.Action == "check") {
    if (in.Kind == "local") {
      return std::unexpected(base::New("local authorization uses the process-owned connector/check handler"));
    }
    return check(ctx, in);
  }
  logger_->Warn("unknown connector action", {{"action", in.Action}});
  return std::unexpected(base::Errorf("unknown connector action: %s", in.Action));
}

base::Result<CallToolResult> Router::list(const base::Context& ctx, const RouteInput& in) {
  logger_->Debug("listing tools for connector", {{"id", in.ID}, {"name", in.Name}});
  auto entry = GetOrCreateEntry(ctx, in);
  if (!entry) {
    logger_->Warn("get connector for list failed", {{"id", in.ID}, {"err", entry.error()}});
    return std::unexpected(base::Errorf("get connector: %w", entry.error()));
  }
  auto tools = withEntry(*entry, [&](Connector& c) { return c.ListTools(ctx); });
  if (!tools) {
    logger_->Warn("list tools failed", {{"id", in.ID}, {"err", tools.error()}});
    evictAfterFailure(ctx, in);
    return std::unexpected(tools.error());
  }
  std::string text = "[]";
  if (!tools->empty()) {
    auto encoded = base::record::Marshal(*tools);
    if (!encoded) return std::unexpected(base::Errorf("encode tool list: %w", encoded.error()));
    text = std::move(*encoded);
  }
  logger_->Debug("list tools result", {{"id", in.ID}, {"tool_count", int64_t(tools->size())}});
  return TextResult(std::move(text));
}

base::Result<CallToolResult> Router::call(const base::Context& ctx, const RouteInput& in) {
  logger_->Debug("calling tool on connector", {{"id", in.ID}, {"name", in.Name}, {"tool", in.Tool}});
  auto entry = GetOrCreateEntry(ctx, in);
  if (!entry) {
    logger_->Warn("get connector for call failed",
                  {{"id", in.ID}, {"tool", in.Tool}, {"err", entry.error()}});
    return std::unexpected(base::Errorf("get connector: %w", entry.error()));
  }
  const nlohmann::json args = parsedObject(in.Arguments);
  auto got = withEntry(*entry, [&](Connector& c) { return c.CallTool(ctx, in.Tool, args); });
  if (!got) {
    logger_->Warn("call tool failed", {{"id", in.ID}, {"tool", in.Tool}, {"err", got.error()}});
    evictAfterFailure(ctx, in);
    return std::unexpected(got.error());
  }
  if (got->IsError && live(ctx)) {
    logger_->Warn("evicting connector cache entry due to isError result", {{"id", in.ID}, {"tool", in.Tool}});
    removeAndCloseEntry(in.ID);
  }
  logger_->Debug("call tool result", {{"id", in.ID},
                                      {"tool", in.Tool},
                                      {"content_count", int64_t(got->Content.size())},
                                      {"is_error", got->IsError}});
  return got;
}

base::Result<CallToolResult> Router::check(const base::Context& ctx, const RouteInput& in) {
  logger_->Debug("checking connector connectivity", {{"id", in.ID}, {"name", in.Name}});
  auto entry = GetOrCreateEntry(ctx, in);
  if (!entry) {
    logger_->Warn("get connector for check failed", {{"id", in.ID}, {"err", entry.error()}});
    return std::unexpected(base::Errorf("get connector: %w", entry.error()));
  }
  auto checked = withEntry(*entry, [&](Connector& c) -> base::Result<std::string> {
    base::Error err;
    if (HealthChecker* h = c.Health()) {
      err = h->Check(ctx);
    } else if (auto tools = c.ListTools(ctx); !tools) {
      err = tools.error();
    }
    if (err) return std::unexpected(err);
    return c.ID();
  });
  if (!checked) {
    logger_->Warn("connector check failed", {{"id", in.ID}, {"err", checked.error()}});
    evictAfterFailure(ctx, in);
    base::Error err = checked.error();
    if (!base::As<MCPInitializeError>(err)) err = NewMCPInitializeError(err);
    return std::unexpected(base::Errorf("check failed: %w", err));
  }
  logger_->Debug("connector check passed", {{"id", in.ID}});
  return TextResult(checkText(*checked));
}

void Router::evictAfterFailure(const base::Context& ctx, const RouteInput& in) {
  if (!live(ctx)) return;  // cut short by its caller: the connector itself may be fine
  logger_->Warn("evicting connector cache entry due to error", {{"id", in.ID}});
  removeAndCloseEntry(in.ID);
}

// ---- entries

base::Result<std::shared_ptr<ConnectorEntry>> Router::GetOrCreateEntry(const base::Context& ctx,
                                                                       const RouteInput& in) {
  const std::string source = routeSource(in);
  Entry cached = loadEntry(in.ID);
  if (cached && cached->source_ == source) {
    logger_->Debug("connector cache hit", {{"id", in.ID}});
    return cached;
  }
  const std::string hash = routeHash(in);
  if (cached && cached->hash_ == hash) {
    logger_->Debug("connector cache hit", {{"id", in.ID}});
    return cached;
  }
  std::lock_guard shard(getEntryLock(in.ID));
  if (Entry e = loadEntry(in.ID)) {
    if (e->hash_ == hash) {
      logger_->Debug("connector cache hit (double-check)", {{"id", in.ID}});
      return e;
    }
    logger_->Debug("connector config changed (double-check), closing old instance", {{"id", in.ID}});
    if (compareAndDelete(in.ID, e)) closeAndRemove(e);
  }
  logger_->Debug("connector cache miss, creating", {{"id", in.ID}, {"type", in.Type}});
  auto conn = create(ctx, in);
  if (!conn) return std::unexpected(conn.error());
  auto fresh = std::make_shared<ConnectorEntry>(std::move(*conn), hash, source, nowNanos());
  Entry stored = loadOrStore(in.ID, fresh);
  if (stored != fresh) {
    logger_->Debug("connector race lost, closing new instance", {{"id", in.ID}});
    closeAndRemove(fresh);
    return stored;
  }
  logger_->Debug("connector cached", {{"id", in.ID}, {"type", in.Type}});
  return fresh;
}

base::Result<std::shared_ptr<Connector>> Router::create(const base::Context& ctx, const RouteInput& in) {
  if (in.Kind == "local") {
    if (!local_) return std::unexpected(errLocalUnavailable);
    return local_->New(ctx, in.ID, in.Name);
  }
  const nlohmann::json config = parsedObject(in.Config);
  if (in.Type == "custom") return createCustom(ctx, in, config);
  if (in.Type == "official") return createOfficial(ctx, in, config);
  return std::unexpected(base::Errorf("unknown connector type: %s", in.Type));
}

base::Result<std::shared_ptr<Connector>> Router::createOfficial(const base::Context& ctx,
                                                                const RouteInput& in,
                                                                const nlohmann::json& config) {
  if (in.Name.empty()) return std::unexpected(base::New("name is required for official connector"));
  logger_->Debug("creating official connector", {{"name", in.Name}, {"id", in.ID}});
  if (in.Name == "qq_mail" || in.Name == "netease_mail" || in.Name == "custom_mail") {
    if (!newMail_) return std::unexpected(base::New("mail connectors are unavailable in this runtime"));
    return newMail_(ctx, in.ID, config, logger_);
  }
  if (in.Name == "wind") return NewWindConnector(in.ID, config, logger_, endpoints_.Wind);
  if (in.Name == "ifind") return NewIfindConnector(in.ID, config, logger_, endpoints_.Ifind);
  if (IsOfficialMCPService(in.Name)) {
    auto it = endpoints_.Services.find(in.Name);
    return NewOfficialMCPConnector(ctx, in.Name, in.ID, config,
                                   it == endpoints_.Services.end() ? "" : it->second, logger_);
  }
  return std::unexpected(base::Errorf("unknown official connector: %s", in.Name));
}

base::Result<std::shared_ptr<Connector>> Router::createCustom(const base::Context& ctx, const RouteInput& in,
                                                              const nlohmann::json& config) {
  auto cfg = internal::ParseCustomConfig(config);
  if (!cfg) {
    logger_->Warn("parse custom config failed", {{"id", in.ID}, {"err", cfg.error()}});
    return std::unexpected(base::Errorf("parse config: %w", cfg.error()));
  }
  logger_->Debug("creating custom connector", {{"id", in.ID}, {"mode", cfg->Mode}});
  base::Result<std::shared_ptr<Connector>> conn = std::unexpected(base::Error());
  if (cfg->Mode == "http") {
    auto http = NewHTTPConnector(ctx, in.ID, *cfg, logger_);
    if (http) {
      conn = std::shared_ptr<Connector>(std::move(*http));
    } else {
      conn = std::unexpected(http.error());
    }
  } else if (cfg->Mode == "stdio") {
    conn = newStdioConnector(ctx, in.ID, *cfg, in.StdioBashConfig);
  } else {
    return std::unexpected(base::Errorf("unknown custom connector mode: %s", cfg->Mode));
  }
  if (!conn) {
    logger_->Warn("create connector failed", {{"id", in.ID}, {"mode", cfg->Mode}, {"err", conn.error()}});
    return conn;
  }
  logger_->Debug("connector created successfully", {{"id", in.ID}, {"mode", cfg->Mode}});
  return conn;
}

base::Result<std::shared_ptr<Connector>> Router::newStdioConnector(const base::Context& ctx,
                                                                   const std::string& id,
                                                                   const CustomConnectorConfig& cfg,
                                                                   const connectors::StdioBashConfig& bash) {
  logger_->Debug("acquiring semaphore for new stdio connector",
                 {{"id", id}, {"command_summary", internal::TruncateCommand(cfg.Command)}});
  if (auto err = acquireSemaphore(ctx)) return std::unexpected(err);
  auto onClose = [this] { releaseSemaphore(); };
  base::Result<std::shared_ptr<Connector>> conn = std::unexpected(base::Error());
  if (newStdio_) {
    conn = newStdio_(ctx, id, cfg.Command, onClose, logger_, bash.BashPath, bash.BashEnv);
  } else if (auto got =
                 NewStdioConnector(ctx, id, cfg.Command, onClose, logger_, bash.BashPath, bash.BashEnv)) {
    conn = std::shared_ptr<Connector>(std::move(*got));
  } else {
    conn = std::unexpected(got.error());
  }
  if (!conn) {
    logger_->Warn("stdio connector creation failed, releasing semaphore",
                  {{"id", id}, {"err", conn.error()}});
    releaseSemaphore();
    return conn;
  }
  logger_->Debug("stdio connector created and semaphore held", {{"id", id}});
  return conn;
}

// ---- process slots

bool Router::tryAcquire() {
  int cur = usage_.load();
  while (cur < maxProcesses_) {
    if (usage_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

base::Error Router::acquireSemaphore(const base::Context& ctx) {
  if (tryAcquire()) {
    logger_->Debug("semaphore acquired", {{"usage", usage_.load()}, {"max", maxProcesses_}});
    return {};
  }
  if (auto err = ctx.Err()) return base::Errorf("connector creation cancelled: %w", err);
  logger_->Debug("semaphore full, evicting LRU stdio connector",
                 {{"usage", usage_.load()}, {"max", maxProcesses_}});
  if (auto err = evictAndAcquire(ctx)) {
    return base::Errorf("too many active stdio connector processes (%d/%d): %w", usage_.load(), maxProcesses_,
                        err);
  }
  logger_->Debug("semaphore acquired after eviction", {{"usage", usage_.load()}, {"max", maxProcesses_}});
  return {};
}

base::Error Router::evictAndAcquire(const base::Context& ctx) {
  for (int attempt = 0; attempt < kMaxEvictRetries; ++attempt) {
    std::string victim;
    int64_t oldest = 0;
    for (const auto& [id, e] : walk()) {
      if (!e->conn_->IsStdioProcess()) continue;
      const int64_t used = e->lastUsed_.load();
      if (victim.empty() || used < oldest) {
        victim = id;
        oldest = used;
      }
    }
    if (victim.empty()) {
      logger_->Warn("no stdio connectors available to evict", {{"total_entries", ConnectorCount()}});
      return base::New("no stdio connectors available to evict");
    }
    logger_->Debug("evicting least recently used stdio connector",
                   {{"id", victim}, {"idle", base::Duration(nowNanos() - oldest)}});
    if (Entry e = loadAndDelete(victim)) closeAndRemove(e);
    if (tryAcquire()) {
      logger_->Debug("acquired slot after eviction", {{"evicted_id", victim}});
      return {};
    }
    if (auto err = ctx.Err()) return base::Errorf("connector creation cancelled: %w", err);
    logger_->Debug("evicted slot taken by another task, evicting the next least recently used connector",
                   {{"evicted_id", victim}});
  }
  logger_->Warn("evict retries exhausted, cannot acquire semaphore slot",
                {{"max_retries", kMaxEvictRetries}});
  return base::Errorf("evict retries exhausted (%d): no slot acquired", kMaxEvictRetries);
}

void Router::releaseSemaphore() {
  int cur = usage_.load();
  while (cur > 0) {
    if (usage_.compare_exchange_weak(cur, cur - 1)) return;
  }
  logger_->Error("releaseSemaphore: semaphore underflow — 释放了未占用的信号量槽位",
                 {{"semaphore_usage", usage_.load()}, {"max", maxProcesses_}});
}

// ---- the table

Router::Entry Router::loadEntry(const std::string& id) const {
  std::shared_lock g(tableMu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

Router::Entry Router::loadOrStore(const std::string& id, Entry e) {
  std::unique_lock g(tableMu_);
  auto [it, inserted] = entries_.emplace(id, std::move(e));
  return it->second;
}

Router::Entry Router::loadAndDelete(const std::string& id) {
  std::unique_lock g(tableMu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  Entry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

bool Router::compareAndDelete(const std::string& id, const Entry& e) {
  std::unique_lock g(tableMu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second != e) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::pair<std::string, Router::Entry>> Router::walk() const {
  std::shared_lock g(tableMu_);
  return {entries_.begin(), entries_.end()};
}

int Router::ConnectorCount() const {
  std::shared_lock g(tableMu_);
  return static_cast<int>(entries_.size());
}

void Router::removeAndCloseEntry(const std::string& id) {
  if (Entry e = loadAndDelete(id)) closeAndRemove(e);
}

std::mutex& Router::getEntryLock(const std::string& id) { return entryShards_[fnv32a(id) % 16]; }

template <class F>
auto Router::withEntry(const Entry& e, F&& f) -> decltype(f(*e->conn_)) {
  using R = decltype(f(*e->conn_));
  // A close that is waiting holds back new operations, so that a busy connector can be closed.
  if (e->closing_.load()) return R(std::unexpected(base::Errorf("connector %s is closed", e->conn_->ID())));
  std::shared_lock g(e->mu_);
  if (!e->alive_) return R(std::unexpected(base::Errorf("connector %s is closed", e->conn_->ID())));
  e->lastUsed_.store(nowNanos());
  return f(*e->conn_);
}

void Router::closeAndRemove(const Entry& e) {
  e->closing_.store(true);
  std::unique_lock g(e->mu_);
  if (!e->alive_) return;
  e->alive_ = false;
  (void)e->conn_->Close();  // a connector that fails to close is gone all the same
}

bool Router::isIdle(const Entry& e, base::Duration timeout) {
  std::shared_lock g(e->mu_);
  if (!e->alive_) return false;
  return base::Duration(nowNanos() - e->lastUsed_.load()) > timeout;
}

// ---- idle sweep

void Router::Start() {
  std::lock_guard g(lifeMu_);
  if (started_ || stopped_) return;
  started_ = true;
  logger_->Debug("router gc loop starting", {{"idle_timeout", idleTimeout_}, {"max_stdio", maxProcesses_}});
  gc_ = std::make_unique<base::TaskGroup>(lifetime_);
  gc_->Go([this](const base::Context& ctx) { gcLoop(ctx); });
}

void Router::gcLoop(const base::Context& ctx) {
  logger_->Debug("gc loop started");
  const base::Duration period = idleTimeout_ / 2;
  while (!clock_.Sleep(ctx, period)) {
    if (ConnectorCount() == 0) continue;
    int closed = 0;
    for (const auto& [id, e] : walk()) {
      if (!isIdle(e, idleTimeout_)) continue;
      // An entry replaced since the walk is the newer one: it stays.
      if (!compareAndDelete(id, e)) continue;
      logger_->Debug("connector idle timeout, closing", {{"id", id}, {"idle", idleTimeout_}});
      closeAndRemove(e);
      ++closed;
    }
    if (closed > 0)
      logger_->Debug("gc cycle completed", {{"closed", closed}, {"remaining", ConnectorCount()}});
  }
  logger_->Debug("gc loop stopped");
}

void Router::Stop() {
  std::unique_ptr<base::TaskGroup> gc;
  {
    std::lock_guard g(lifeMu_);
    if (stopped_) return;
    stopped_ = true;
    gc = std::move(gc_);
  }
  logger_->Debug("router stopping, closing all connectors");
  if (gc) gc->Close();  // ends the sweep and waits for it
  int closed = 0;
  for (const auto& [id, e] : walk()) {
    logger_->Debug("closing connector on router stop", {{"id", id}});
    closeAndRemove(e);
    compareAndDelete(id, e);
    ++closed;
  }
  logger_->Debug("router stopped", {{"connectors_closed", closed}});
}

}  // namespace quillo::core::connectors

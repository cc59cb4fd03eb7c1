#include "unified-tracing/sdk/meter/meter.h"

#include <algorithm>
#include <cmath>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::meter {

namespace metrics = ::nex::fulllink::internal::metrics;

namespace {

const base::ContextKey<std::map<std::string, std::string>> extraLabelsKey("meter.extralabels");

constexpr size_t kLabelBytes = 128;

const std::vector<std::string>& defaultBaseLabelNames() {
  static const std::vector<std::string> names{"model", "agent", "service", "environment"};
  return names;
}

bool reservedLabel(const std::string& name) {
  static const std::vector<std::string> reserved{
      "model", "agent", "service", "environment", "finish_reason", "from_model", "operation", "provider",
      "reason", "status", "to_model", "token_type", "tool_name", "method", "route", "http_status",
      "result", "app", "cluster", "namespace", "pod", "user_id", "le", "__name__"};
  return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}

bool labelNameOK(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string closedSet(const std::string& v, std::initializer_list<std::string_view> members, std::string_view fallback) {
  for (auto m : members) {
    if (v == m) return v;
  }
  return std::string(fallback);
}

std::string tokenType(const std::string& v) {
  return closedSet(v, {"input", "output", "cache_creation_input", "cache_read_input"}, "other");
}

std::string statusOf(const base::Error& err) { return err ? "error" : "success"; }

bool finite(double v) { return std::isfinite(v); }

std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string listText(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return "[" + base::Join(v, " ") + "]";
}

const std::vector<double>& secondsBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
  return b;
}
const std::vector<double>& tokenBuckets() {
  static const std::vector<double> b{1, 10, 100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000};
  return b;
}
const std::vector<double>& countBuckets() {
  static const std::vector<double> b{1, 2, 3, 5, 10, 20, 50, 100};
  return b;
}
const std::vector<double>& bytesBuckets() {
  static const std::vector<double> b{64, 256, 1024, 4096, 16384, 65536, 262144, 1048576};
  return b;
}
const std::vector<double>& ratioBuckets() {
  static const std::vector<double> b{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1};
  return b;
}

}  // namespace

Labels Labels::Merge(const Labels& o) const {
  Labels out = *this;
  if (!o.Model.empty()) out.Model = o.Model;
  if (!o.Agent.empty()) out.Agent = o.Agent;
  if (!o.Service.empty()) out.Service = o.Service;
  if (!o.Environment.empty()) out.Environment = o.Environment;
  if (!o.Extra.empty()) {
    for (const auto& [k, v] : o.Extra) out.Extra[k] = v;
  }
  return out;
}

Labels Labels::WithExtra(const std::string& key, const std::string& value) const {
  if (key.empty()) return *this;
  Labels out = *this;
  out.Extra[key] = value;
  return out;
}

std::string Labels::ExtraValue(const std::string& key) const {
  auto it = Extra.find(key);
  return it == Extra.end() ? std::string() : it->second;
}

Labels Labels::WithModel(std::string v) const {
  Labels out = *this;
  out.Model = std::move(v);
  return out;
}
Labels Labels::WithAgent(std::string v) const {
  Labels out = *this;
  out.Agent = std::move(v);
  return out;
}
Labels Labels::WithService(std::string v) const {
  Labels out = *this;
  out.Service = std::move(v);
  return out;
}
Labels Labels::WithEnvironment(std::string v) const {
  Labels out = *this;
  out.Environment = std::move(v);
  return out;
}

base::Context ContextWithExtraLabels(const base::Context& ctx, std::map<std::string, std::string> extra) {
  return base::WithValue(ctx, extraLabelsKey, std::move(extra));
}

std::optional<std::map<std::string, std::string>> ExtraLabelsFromContext(const base::Context& ctx) {
  const auto* m = ctx.Value(extraLabelsKey);
  if (!m || m->empty()) return std::nullopt;
  return *m;
}

Labels MergeContextExtra(const base::Context& ctx, const Labels& labels) {
  auto extra = ExtraLabelsFromContext(ctx);
  if (!extra) return labels;
  Labels out = labels;
  for (const auto& [k, v] : *extra) out.Extra[k] = v;
  return out;
}

namespace internal {

std::string cutLabelBytes(std::string_view v) {
  if (v.size() <= kLabelBytes) return std::string(v);
  size_t n = kLabelBytes;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  return std::string(v.substr(0, n));
}

std::string normalizeFreeLabelValue(std::string_view v) { return cutLabelBytes(base::ToLower(base::TrimSpace(v))); }

std::string normalizeHTTPStatus(std::string_view v) {
  const std::string_view t = base::TrimSpace(v);
  if (t.empty()) return {};
  auto n = base::ParseInt(t);
  if (!n || *n < 100 || *n > 599) return "unknown";
  return std::to_string(*n);
}

std::string serverStatus(const std::string& httpStatus, const std::string& result) {
  auto n = base::ParseInt(httpStatus);
  if (!n) return "unexpected_error";
  if (!result.empty() && result != "ok") return "result_not_ok";
  if (*n >= 400 && *n <= 499) return "client_error";
  if (*n >= 500) return "server_error";
  if (*n >= 1 && *n <= 399) return "success";
  return "unexpected_error";
}

}  // namespace internal

struct Recorder::families {
  std::vector<std::string> base;     // every base label name, the four defaults first
  std::vector<std::string> declared;  // the extra ones
  std::shared_ptr<metrics::CounterVec> tokenUsage, costTotal, streamingCompletion, finishReason, toolResult,
      agentRequests, sessionStatus, modelFallback, rateLimited, contextOverflow, tokenBudgetExceeded, contextCompact,
      sessionLowCacheHit, retryTotal;
  std::shared_ptr<metrics::HistogramVec> operationDurationSec, ttftSeconds, sseInterval, sseChunkSize, serverDuration,
      gatewayDuration, gatewayTTFB, turnDuration, turnToolCount, toolDuration, toolOutputEstimateTokens, sessionTurnCnt,
      contextTokens, contextUsageRatio, compactTokensSaved, chatRoundsBeforeCompact, sessionUserTurns,
      turnFirstFeedback, tpot;
  std::shared_ptr<metrics::GaugeVec> activeRequests, serverInflight, gatewayActive;
};

namespace {

using ownLabels = std::vector<std::pair<std::string, std::string>>;

// recording builds one recording's label values: the base labels, then the metric's own.
struct recording {
  const Recorder::families& f;
  const base::Context& ctx;
  const Labels& l;

  std::map<std::string, std::string> labelMap(const ownLabels& own) const {
    std::map<std::string, std::string> m;
    m["model"] = internal::normalizeFreeLabelValue(l.Model);
    m["agent"] = l.Agent;
    m["service"] = l.Service;
    m["environment"] = l.Environment;
    if (!l.Extra.empty()) reportUndeclared();
    for (const auto& name : f.declared) m[name] = internal::normalizeFreeLabelValue(l.ExtraValue(name));
    for (const auto& [k, v] : own) m[k] = v;
    return m;
  }

  void reportUndeclared() const {
    std::vector<std::string> undeclared;
    for (const auto& [k, v] : l.Extra) {
      if (std::find(f.declared.begin(), f.declared.end(), k) == f.declared.end()) undeclared.push_back(k);
    }
    if (undeclared.empty()) return;
    log::FrameworkLogger()->Debugable([&] {
      if (f.declared.empty()) {
        return base::Sprintf(
            "meter: Labels.Extra contains keys %s but no extra base labels were declared via WithExtraBaseLabels (ignored)",
            listText(undeclared));
      }
      return base::Sprintf("meter: Labels.Extra contains undeclared keys %s (ignored); declared extra base labels: %s",
                           listText(undeclared), listText(f.declared));
    });
  }

  // values gives the family's label values in its declared order; none when one is missing or not
  // valid UTF-8.
  std::optional<std::vector<std::string>> values(const std::vector<std::string>& names, const ownLabels& own) const {
    const auto m = labelMap(own);
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) {
      auto it = m.find(n);
      if (it == m.end() || !base::utf8::Valid(it->second)) return std::nullopt;
      out.push_back(it->second);
    }
    return out;
  }

  void debug(std::string_view metric, const std::string& detail) const {
    log::FrameworkLogger()->Debugable(ctx, [&] {
      const std::string extra = l.Extra.empty() ? std::string() : " extra=" + mapText(l.Extra);
      return base::Sprintf("meter: metric recorded metric=%s agent=%s model=%s service=%s%s %s", metric, l.Agent,
                           l.Model, l.Service, extra, detail);
    });
  }

  void add(const std::shared_ptr<metrics::CounterVec>& c, const ownLabels& own, double v, const std::string& detail) const {
    if (!c) return;
    if (auto vals = values(c->LabelNames(), own)) {
      metrics::Counter* counter = c->With(*vals);
      if (v == std::floor(v) && v >= 0 && v < 1e18) {
        counter->Add(static_cast<uint64_t>(v));
      } else {
        counter->AddFloat(v);
      }
    }
    debug(c->Name(), detail);
  }

  void observe(const std::shared_ptr<metrics::HistogramVec>& h, const ownLabels& own, double v,
               const std::string& detail) const {
    if (!h) return;
    if (auto vals = values(h->LabelNames(), own)) h->With(*vals)->Observe(v);
    debug(h->Name(), detail);
  }

  void gauge(const std::shared_ptr<metrics::GaugeVec>& g, const ownLabels& own, int delta) const {
    if (!g) return;
    auto vals = values(g->LabelNames(), own);
    if (!vals) return;
    if (delta > 0) {
      g->With(*vals)->Inc();
    } else {
      g->With(*vals)->Dec();
    }
  }
};

std::vector<std::string> withOwn(const std::vector<std::string>& base, std::initializer_list<std::string> own) {
  std::vector<std::string> names = base;
  names.insert(names.end(), own);
  return names;
}

}  // namespace

base::Result<RecorderPtr> NewRecorder(metrics::Registry& reg, RecorderOptions opts) {
  auto f = std::make_shared<Recorder::families>();
  f->base = defaultBaseLabelNames();
  for (const auto& name : opts.ExtraBaseLabels) {
    if (!labelNameOK(name)) return std::unexpected(base::Errorf("meter: extra base label %q is not a label name", name));
    if (reservedLabel(name)) return std::unexpected(base::Errorf("meter: extra base label %q is reserved", name));
    if (std::find(f->declared.begin(), f->declared.end(), name) != f->declared.end()) continue;
    f->declared.push_back(name);
    f->base.push_back(name);
  }
  base::Error err;
  auto need = [&](auto family, const std::string& name) {
    if (!family && !err) err = base::Errorf("meter: metric %q is already registered", name);
    return family;
  };
  auto counter = [&](const std::string& name, const std::string& help, std::initializer_list<std::string> own) {
    return need(reg.NewCounterVec(name, help, {}, withOwn(f->base, own)), name);
  };
  auto histogram = [&](const std::string& name, const std::string& help, std::initializer_list<std::string> own,
                       const std::vector<double>& buckets) {
    return need(reg.NewHistogramVec(name, help, {}, withOwn(f->base, own), buckets), name);
  };
  auto gauge = [&](const std::string& name, const std::string& help, std::initializer_list<std::string> own) {
    return need(reg.NewGaugeVec(name, help, {}, withOwn(f->base, own)), name);
  };
  f->tokenUsage = counter("gen_ai_client_token_usage_total", "Tokens used by model calls.", {"token_type"});
  f->costTotal = counter("gen_ai_client_cost_total", "Cost of model calls.", {});
  f->operationDurationSec = histogram("gen_ai_client_operation_duration_seconds", "Duration of GenAI operations.",
                                      {"operation", "status", "tool_name"}, secondsBuckets());
  f->ttftSeconds = histogram("gen_ai_client_time_to_first_token_seconds", "Time to the first token.", {}, secondsBuckets());
  f->streamingCompletion = counter("gen_ai_client_streaming_completion_total", "How streams ended.", {"status"});
  f->finishReason = counter("gen_ai_client_finish_reason_total", "Finish reasons of model calls.", {"finish_reason"});
  if (opts.Optional) {
    f->activeRequests = gauge("gen_ai_client_active_requests", "Model calls in progress.", {});
    f->sseInterval = histogram("gen_ai_client_sse_interval_seconds", "Time between stream events.", {}, secondsBuckets());
    f->sseChunkSize = histogram("gen_ai_client_sse_chunk_size_bytes", "Size of stream events.", {}, bytesBuckets());
    f->serverInflight = gauge("gen_ai_server_inflight_requests", "Server requests in progress.", {"method", "route"});
    f->serverDuration = histogram("gen_ai_server_request_duration_seconds", "Duration of server requests.",
                                  {"method", "route", "http_status", "result", "status"}, secondsBuckets());
    f->gatewayActive = gauge("gen_ai_gateway_active_requests", "Gateway requests in progress.", {"provider"});
    f->gatewayDuration = histogram("gen_ai_gateway_request_duration_seconds", "Duration of gateway requests.",
                                   {"status", "provider"}, secondsBuckets());
    f->gatewayTTFB = histogram("gen_ai_gateway_ttfb_seconds", "Time to the gateway's first byte.", {"provider"},
                               secondsBuckets());
    f->turnDuration = histogram("gen_ai_agent_turn_duration_seconds", "Duration of agent turns.", {"status"}, secondsBuckets());
    f->turnToolCount = histogram("gen_ai_agent_turn_tool_call_count", "Tool calls per turn.", {}, countBuckets());
    f->toolDuration = histogram("gen_ai_agent_tool_duration_seconds", "Duration of tool calls.", {"tool_name", "status"},
                                secondsBuckets());
    f->toolOutputEstimateTokens = histogram("gen_ai_agent_tool_output_estimate_tokens", "Estimated tokens of tool outputs.",
                                            {"tool_name", "status"}, tokenBuckets());
    f->toolResult = counter("gen_ai_agent_tool_result_total", "Results of tool calls.", {"tool_name", "status"});
    f->sessionTurnCnt = histogram("gen_ai_agent_session_turn_count", "Turns per session.", {}, countBuckets());
    f->contextTokens = histogram("gen_ai_agent_context_tokens", "Context size in tokens.", {"token_type"}, tokenBuckets());
    f->contextUsageRatio = histogram("gen_ai_agent_context_usage_ratio", "Share of the context window used.", {},
                                     ratioBuckets());
    f->agentRequests = counter("gen_ai_agent_requests_total", "Agent requests.", {"status"});
    f->sessionStatus = counter("gen_ai_agent_session_status_total", "How sessions ended.", {"status"});
    f->modelFallback = counter("gen_ai_agent_model_fallback_total", "Model fallbacks.", {"to_model", "reason"});
    f->rateLimited = counter("gen_ai_agent_rate_limited_total", "Rate-limited model calls.", {"provider"});
    f->contextOverflow = counter("gen_ai_agent_context_overflow_total", "Context overflows.", {});
    f->tokenBudgetExceeded = counter("gen_ai_agent_token_budget_exceeded_total", "Token budgets exceeded.", {});
    f->contextCompact = counter("gen_ai_agent_context_compact_total", "Context compactions.", {"status"});
    f->compactTokensSaved = histogram("gen_ai_agent_compact_tokens_saved", "Tokens saved by compaction.", {}, tokenBuckets());
    f->chatRoundsBeforeCompact = histogram("gen_ai_agent_chat_rounds_before_compact", "Chat rounds before a compaction.",
                                           {"status"}, countBuckets());
    f->sessionUserTurns = histogram("gen_ai_agent_session_user_turns", "User turns per session.", {}, countBuckets());
    f->sessionLowCacheHit = counter("gen_ai_agent_session_low_cache_hit_total", "Sessions with a low cache hit rate.", {});
    f->retryTotal = counter("gen_ai_agent_retry_total", "Retried model calls.", {"status"});
    f->turnFirstFeedback = histogram("gen_ai_agent_turn_first_feedback_seconds", "Time to a turn's first feedback.", {},
                                     secondsBuckets());
    f->tpot = histogram("gen_ai_agent_tpot_seconds", "Time per output token.", {}, secondsBuckets());
  }
  if (err) return std::unexpected(err);
  auto r = std::shared_ptr<Recorder>(new Recorder());
  r->baseLabelNames_ = f->base;
  r->f_ = std::move(f);
  return RecorderPtr(std::move(r));
}

std::vector<std::string> Recorder::BaseLabelNames() const {
  return baseLabelNames_.empty() ? defaultBaseLabelNames() : baseLabelNames_;
}

void Recorder::RecordTokenUsage(const base::Context& ctx, const Labels& l, const std::string& type, double count) const {
  if (!(count > 0) || !finite(count)) return;
  const std::string t = tokenType(type);
  recording{*f_, ctx, l}.add(f_->tokenUsage, {{"token_type", t}}, count, base::Sprintf("tokenType=%s count=%g", t, count));
}

void Recorder::RecordCost(const base::Context& ctx, const Labels& l, double cost) const {
  if (!(cost >= 0) || !finite(cost)) return;
  recording{*f_, ctx, l}.add(f_->costTotal, {}, cost, base::Sprintf("cost=%g", cost));
}

void Recorder::RecordOperation(const base::Context& ctx, const Labels& l, const std::string& operation,
                               const std::string& toolName, double seconds, const base::Error& err) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  const std::string op = closedSet(operation, {"chat", "execute_tool", "retrieval"}, "other");
  const std::string tool = op == "execute_tool" ? internal::cutLabelBytes(base::TrimSpace(toolName)) : std::string();
  recording{*f_, ctx, l}.observe(f_->operationDurationSec, {{"operation", op}, {"status", statusOf(err)}, {"tool_name", tool}},
                                 seconds,
                                 base::Sprintf("operation=%s tool_name=%s status=%s duration_s=%g", op, tool, statusOf(err), seconds));
}

void Recorder::RecordTTFT(const base::Context& ctx, const Labels& l, double seconds) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  recording{*f_, ctx, l}.observe(f_->ttftSeconds, {}, seconds, base::Sprintf("ttft_s=%g", seconds));
}

void Recorder::RecordStreamingCompletion(const base::Context& ctx, const Labels& l, const std::string& status,
                                         double count) const {
  if (!(count > 0) || !finite(count)) return;
  const std::string s = closedSet(status, {"cancelled", "completed", "error"}, "error");
  recording{*f_, ctx, l}.add(f_->streamingCompletion, {{"status", s}}, count, base::Sprintf("status=%s", s));
}

void Recorder::RecordFinishReason(const base::Context& ctx, const Labels& l, const std::string& reason) const {
  if (reason.empty()) return;
  const std::string r =
      closedSet(reason, {"cancelled", "content_filter", "error", "length", "stop", "tool_call", "tool_calls"}, "other");
  recording{*f_, ctx, l}.add(f_->finishReason, {{"finish_reason", r}}, 1, base::Sprintf("finish_reason=%s", r));
}

void Recorder::IncActiveRequests(const base::Context& ctx, const Labels& l) const {
  recording{*f_, ctx, l}.gauge(f_->activeRequests, {}, +1);
}

void Recorder::DecActiveRequests(const base::Context& ctx, const Labels& l) const {
  recording{*f_, ctx, l}.gauge(f_->activeRequests, {}, -1);
}

void Recorder::RecordSSEInterval(const base::Context& ctx, const Labels& l, double seconds) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  recording{*f_, ctx, l}.observe(f_->sseInterval, {}, seconds, base::Sprintf("interval_s=%g", seconds));
}

void Recorder::RecordSSEChunkSize(const base::Context& ctx, const Labels& l, double bytes) const {
  if (!(bytes >= 0) || !finite(bytes)) return;
  recording{*f_, ctx, l}.observe(f_->sseChunkSize, {}, bytes, base::Sprintf("bytes=%g", bytes));
}

namespace {
ownLabels serverInflightLabels(const ServerRequestLabels& r) {
  return {{"method", base::ToUpper(base::TrimSpace(r.Method))}, {"route", internal::cutLabelBytes(base::TrimSpace(r.Route))}};
}
}  // namespace

void Recorder::IncServerInflight(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r) const {
  recording{*f_, ctx, l}.gauge(f_->serverInflight, serverInflightLabels(r), +1);
}

void Recorder::DecServerInflight(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r) const {
  recording{*f_, ctx, l}.gauge(f_->serverInflight, serverInflightLabels(r), -1);
}

void Recorder::RecordServerDuration(const base::Context& ctx, const Labels& l, const ServerRequestLabels& r,
                                    double seconds) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  ownLabels own = serverInflightLabels(r);
  const std::string status = internal::normalizeHTTPStatus(r.HTTPStatus);
  std::string result(base::TrimSpace(r.Result));
  result = result.empty() ? "ok" : internal::cutLabelBytes(result);
  const std::string s = internal::serverStatus(status, result);
  own.emplace_back("http_status", status);
  own.emplace_back("result", result);
  own.emplace_back("status", s);
  recording{*f_, ctx, l}.observe(f_->serverDuration, own, seconds,
                                 base::Sprintf("duration_s=%g method=%s route=%s http_status=%s result=%s status=%s", seconds,
                                               own[0].second, own[1].second, status, result, s));
}

void Recorder::IncGatewayActive(const base::Context& ctx, const Labels& l, const std::string& provider) const {
  recording{*f_, ctx, l}.gauge(f_->gatewayActive, {{"provider", internal::normalizeFreeLabelValue(provider)}}, +1);
}

void Recorder::DecGatewayActive(const base::Context& ctx, const Labels& l, const std::string& provider) const {
  recording{*f_, ctx, l}.gauge(f_->gatewayActive, {{"provider", internal::normalizeFreeLabelValue(provider)}}, -1);
}

void Recorder::RecordGatewayDuration(const base::Context& ctx, const Labels& l, const std::string& provider,
                                     double seconds, const base::Error& err) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  const std::string p = internal::normalizeFreeLabelValue(provider);
  recording{*f_, ctx, l}.observe(f_->gatewayDuration, {{"status", statusOf(err)}, {"provider", p}}, seconds,
                                 base::Sprintf("provider=%s duration_s=%g status=%s", p, seconds, statusOf(err)));
}

void Recorder::RecordGatewayTTFB(const base::Context& ctx, const Labels& l, const std::string& provider,
                                 double seconds) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  const std::string p = internal::normalizeFreeLabelValue(provider);
  recording{*f_, ctx, l}.observe(f_->gatewayTTFB, {{"provider", p}}, seconds,
                                 base::Sprintf("provider=%s ttfb_s=%g", p, seconds));
}

void Recorder::RecordTurnDuration(const base::Context& ctx, const Labels& l, double seconds, const base::Error& err) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  recording{*f_, ctx, l}.observe(f_->turnDuration, {{"status", statusOf(err)}}, seconds,
                                 base::Sprintf("duration_s=%g status=%s", seconds, statusOf(err)));
}

void Recorder::RecordTurnToolCallCount(const base::Context& ctx, const Labels& l, int64_t count) const {
  if (count <= 0) return;
  recording{*f_, ctx, l}.observe(f_->turnToolCount, {}, static_cast<double>(count), base::Sprintf("count=%d", count));
}

void Recorder::RecordToolDuration(const base::Context& ctx, const Labels& l, const std::string& toolName, double seconds,
                                  const base::Error& err) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  recording{*f_, ctx, l}.observe(f_->toolDuration, {{"tool_name", internal::cutLabelBytes(toolName)}, {"status", statusOf(err)}},
                                 seconds,
                                 base::Sprintf("tool=%s duration_s=%g status=%s", toolName, seconds, statusOf(err)));
}

void Recorder::RecordToolOutputEstimateTokens(const base::Context& ctx, const Labels& l, const std::string& toolName,
                                              int64_t tokens, const base::Error& err) const {
  if (tokens < 0) return;
  recording{*f_, ctx, l}.observe(
      f_->toolOutputEstimateTokens, {{"tool_name", internal::cutLabelBytes(toolName)}, {"status", statusOf(err)}},
      static_cast<double>(tokens), base::Sprintf("tool=%s output_estimate_tokens=%d status=%s", toolName, tokens, statusOf(err)));
}

void Recorder::RecordToolResult(const base::Context& ctx, const Labels& l, const std::string& toolName,
                                const base::Error& err) const {
  recording{*f_, ctx, l}.add(f_->toolResult, {{"tool_name", internal::cutLabelBytes(toolName)}, {"status", statusOf(err)}}, 1,
                             base::Sprintf("tool=%s status=%s", toolName, statusOf(err)));
}

void Recorder::RecordSessionTurnCount(const base::Context& ctx, const Labels& l, int64_t count) const {
  if (count <= 0) return;
  recording{*f_, ctx, l}.observe(f_->sessionTurnCnt, {}, static_cast<double>(count), base::Sprintf("count=%d", count));
}

void Recorder::RecordContextTokens(const base::Context& ctx, const Labels& l, const std::string& type, double count) const {
  if (!(count > 0) || !finite(count)) return;
  const std::string t = tokenType(type);
  recording{*f_, ctx, l}.observe(f_->contextTokens, {{"token_type", t}}, count, base::Sprintf("type=%s count=%g", t, count));
}

void Recorder::RecordContextUsageRatio(const base::Context& ctx, const Labels& l, double ratio) const {
  if (!(ratio > 0) || !finite(ratio)) return;
  recording{*f_, ctx, l}.observe(f_->contextUsageRatio, {}, ratio, base::Sprintf("ratio=%g", ratio));
}

void Recorder::RecordAgentRequest(const base::Context& ctx, const Labels& l, const base::Error& err) const {
  recording{*f_, ctx, l}.add(f_->agentRequests, {{"status", statusOf(err)}}, 1, base::Sprintf("status=%s", statusOf(err)));
}

void Recorder::RecordSessionStatus(const base::Context& ctx, const Labels& l, const std::string& status) const {
  const std::string s = closedSet(status, {"error", "success", "timeout"}, "error");
  recording{*f_, ctx, l}.add(f_->sessionStatus, {{"status", s}}, 1, base::Sprintf("status=%s", s));
}

void Recorder::RecordModelFallback(const base::Context& ctx, const Labels& l, const std::string& toModel,
                                   const std::string& reason) const {
  const std::string r = closedSet(reason, {"context_overflow", "error", "other", "rate_limit", "timeout"}, "other");
  recording{*f_, ctx, l}.add(f_->modelFallback, {{"to_model", internal::normalizeFreeLabelValue(toModel)}, {"reason", r}}, 1,
                             base::Sprintf("to_model=%s reason=%s", toModel, reason));
}

void Recorder::RecordRateLimited(const base::Context& ctx, const Labels& l, const std::string& provider) const {
  if (provider.empty()) return;
  const std::string p = internal::normalizeFreeLabelValue(provider);
  recording{*f_, ctx, l}.add(f_->rateLimited, {{"provider", p}}, 1, base::Sprintf("provider=%s", p));
}

void Recorder::RecordContextOverflow(const base::Context& ctx, const Labels& l) const {
  recording{*f_, ctx, l}.add(f_->contextOverflow, {}, 1, "");
}

void Recorder::RecordTokenBudgetExceeded(const base::Context& ctx, const Labels& l) const {
  recording{*f_, ctx, l}.add(f_->tokenBudgetExceeded, {}, 1, "");
}

void Recorder::RecordContextCompact(const base::Context& ctx, const Labels& l, const base::Error& err) const {
  recording{*f_, ctx, l}.add(f_->contextCompact, {{"status", statusOf(err)}}, 1,
                             base::Sprintf("status=%s rounds=%g", statusOf(err), 0.0));
}

void Recorder::RecordContextCompactWithRounds(const base::Context& ctx, const Labels& l, double rounds,
                                              const base::Error& err) const {
  const recording r{*f_, ctx, l};
  r.add(f_->contextCompact, {{"status", statusOf(err)}}, 1, base::Sprintf("status=%s rounds=%g", statusOf(err), rounds));
  if (rounds > 0 && f_->contextCompact && f_->chatRoundsBeforeCompact) {
    if (auto vals = r.values(f_->chatRoundsBeforeCompact->LabelNames(), {{"status", statusOf(err)}})) {
      f_->chatRoundsBeforeCompact->With(*vals)->Observe(rounds);
    }
  }
}

void Recorder::RecordCompactTokensSaved(const base::Context& ctx, const Labels& l, double tokens) const {
  if (!(tokens > 0) || !finite(tokens)) return;
  recording{*f_, ctx, l}.observe(f_->compactTokensSaved, {}, tokens, base::Sprintf("saved=%g", tokens));
}

void Recorder::RecordSessionUserTurns(const base::Context& ctx, const Labels& l, int64_t count) const {
  if (count <= 0) return;
  recording{*f_, ctx, l}.observe(f_->sessionUserTurns, {}, static_cast<double>(count), base::Sprintf("count=%d", count));
}

void Recorder::RecordSessionLowCacheHit(const base::Context& ctx, const Labels& l) const {
  recording{*f_, ctx, l}.add(f_->sessionLowCacheHit, {}, 1, "");
}

void Recorder::RecordRetry(const base::Context& ctx, const Labels& l, const base::Error& err) const {
  recording{*f_, ctx, l}.add(f_->retryTotal, {{"status", statusOf(err)}}, 1, base::Sprintf("status=%s", statusOf(err)));
}

void Recorder::RecordTurnFirstFeedback(const base::Context& ctx, const Labels& l, double seconds) const {
  if (!(seconds >= 0) || !finite(seconds)) return;
  recording{*f_, ctx, l}.observe(f_->turnFirstFeedback, {}, seconds, base::Sprintf("seconds=%g", seconds));
}

void Recorder::RecordTPOT(const base::Context& ctx, const Labels& l, double streamSeconds, int64_t outputTokens) const {
  if (!(streamSeconds > 0) || outputTokens < 2) return;
  const double v = streamSeconds / static_cast<double>(outputTokens - 1);
  if (!(v > 0) || !finite(v)) return;
  recording{*f_, ctx, l}.observe(f_->tpot, {}, v,
                                 base::Sprintf("tpot=%g stream_dur=%g tokens=%d", v, streamSeconds, outputTokens));
}

}  // namespace unified_tracing::sdk::meter

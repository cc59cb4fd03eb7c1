#include "quillo/core/telemetry/schema.h"

#include <cmath>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"

namespace quillo::core::telemetry {

namespace {

using ValueSet = std::set<std::string, std::less<>>;

// labelSpec is one label of a definition: its name and its allowed values (none: any value).
struct labelSpec {
  std::string name;
  ValueSet values;
};

Definition defineMetric(MetricType type, std::vector<labelSpec> labels) {
  Definition d;
  d.Type = type;
  for (auto& l : labels) {
    d.Labels.push_back(l.name);
    if (!l.values.empty()) d.Values.emplace(std::move(l.name), std::move(l.values));
  }
  return d;
}

ValueSet valuesOf(std::initializer_list<const char*> values) {
  ValueSet s;
  for (const char* v : values) s.emplace(v);
  return s;
}

constexpr auto kCounter = MetricType::Counter;

// toolTable: the main agent's tools, whose rows say which are labels of their own.
constexpr const auto& toolTable() { return ::adk::quillo_harness::agents::quilloperch::tools::ToolTable; }
constexpr auto kHistogram = MetricType::Histogram;

ValueSet transports() { return valuesOf({"stdio", "in_process", "websocket", "unix_socket", "other"}); }
ValueSet successFailure() { return valuesOf({"success", "failure"}); }
ValueSet runOutcomes() { return valuesOf({"success", "failure", "canceled", "pending"}); }
ValueSet runErrors() {
  return valuesOf({"none", "timeout", "network", "http", "llm", "runtime", "other", "shutdown", "logout", "output_invalid"});
}
// toolTypes: the tools of the tool table that are labels of their own, the tools outside it that
// are too, and "other" for every other tool.
ValueSet toolTypes() {
  ValueSet s = valuesOf({"speech_to_text", "mcp.ifind", "mcp.wind", "mcp.mail", "python", "other"});
  for (const auto& row : toolTable())
    if (row.Metered) s.emplace(row.Name);
  return s;
}
ValueSet toolErrors() {
  return valuesOf({"none", "canceled", "timeout", "io", "permission", "not_found", "network", "internal"});
}
ValueSet localOperationErrors() {
  return valuesOf({"none", "canceled", "timeout", "resource", "dependency", "execution", "permission", "not_found", "io",
              "business", "other"});
}
ValueSet rpcMethods() { return ValueSet(KnownRPCMethods().begin(), KnownRPCMethods().end()); }
ValueSet httpMethods() { return valuesOf({"GET", "POST", "PUT", "PATCH", "DELETE", "other"}); }
ValueSet statuses() {
  return valuesOf({"0", "100", "200", "201", "204", "400", "401", "403", "404", "409", "429", "500", "502", "503", "504",
              "other"});
}
ValueSet statusClasses() { return valuesOf({"0", "1xx", "2xx", "3xx", "4xx", "5xx"}); }
ValueSet targets() { return valuesOf({"runtime_api", "mcp", "llm", "download", "other"}); }
ValueSet outboundCalls() {
  return valuesOf({"search_web", "search_academic", "search_macro", "data_sources", "search_image", "vision_query",
              "asr_transcribe", "image_upload", "image_generate", "fetch_urls", "ppt_templates",
              "ppt_templates_recommended", "ppt_template", "pptx_template_assets", "skill_inspect",
              "chat_completions", "file_download", "mcp_rpc", "other"});
}
ValueSet backendPaths() {
  return valuesOf({"/api/logs/v1/app-server/dw/events",
              "/api/smartdesk/v1/tandem/sessions",
              "/api/public/v1/sessions",
              "/api/public/v1/session_list",
              "/api/public/v1/sessions/{session_id}",
              "/api/public/v1/sessions/{session_id}/title",
              "/api/smartdesk/v1/sessions/{session_id}/messages",
              "/api/smartdesk/v1/sessions/{session_id}/pin",
              "/api/smartdesk/v1/sessions/plans",
              "/api/smartdesk/v1/immemory/compact/policy",
              "/api/smartdesk/v1/trace/config",
              "/api/public/v1/agents/{agent_id}/memory/pages",
              "/api/public/v1/agents/{agent_id}/memory/pages/{page_path}",
              "/api/public/v1/agents/{agent_id}/memory/search",
              "/api/public/v1/agents/{agent_id}/memory/status",
              "/api/public/v1/credits/runs",
              "/api/public/v1/agent-runtime/chat/recommendations",
              "/sessions/{session_id}/completions",
              "other"});
}
ValueSet syncFailures() {
  return valuesOf({"invalid_argument", "duplicate_append", "invalid_cursor", "corrupt_data", "backend_unavailable",
              "permission_denied", "timeout", "canceled", "conflict", "session_not_existed", "storage", "network",
              "other"});
}
ValueSet memoryJobKinds() { return valuesOf({"stage1", "consolidate", "publish"}); }
ValueSet rpcErrorNames() {
  ValueSet s;
  for (auto& n : ::quillo::internal::errors::RPCErrorNames()) s.insert(std::move(n));
  return s;
}

// toolDefinition: the tool-call counter and its duration share their labels.
Definition toolDefinition(MetricType type) {
  return defineMetric(type, {{"tool_type", toolTypes()}, {"outcome", successFailure()}, {"error_kind", toolErrors()}});
}

// requestDefinition: the backend API client's counter adds http_status after outcome and
// error_kind last to what its duration has.
Definition requestDefinition(MetricType type) {
  std::vector<labelSpec> labels = {{"uri", backendPaths()}, {"method", httpMethods()}, {"outcome", successFailure()}};
  if (type == kCounter) labels.push_back({"http_status", statuses()});
  labels.push_back({"status_class", statusClasses()});
  if (type == kCounter) labels.push_back({"error_kind", valuesOf({"none", "timeout", "network", "http", "invalid"})});
  return defineMetric(type, std::move(labels));
}

// outboundDefinition: the same shape over the outbound call labels.
Definition outboundDefinition(MetricType type) {
  std::vector<labelSpec> labels = {
      {"target", targets()}, {"uri", outboundCalls()}, {"method", httpMethods()}, {"outcome", successFailure()}};
  if (type == kCounter) labels.push_back({"http_status", statuses()});
  labels.push_back({"status_class", statusClasses()});
  if (type == kCounter) labels.push_back({"error_kind", valuesOf({"none", "timeout", "network", "http", "other"})});
  return defineMetric(type, std::move(labels));
}

Definition outboundRetryDefinition() {
  return defineMetric(kCounter, {{"target", targets()},
                    {"uri", outboundCalls()},
                    {"method", httpMethods()},
                    {"reason", valuesOf({"timeout", "network", "http", "other"})}});
}

bool valueSuits(MetricType kind, double v) {
  if (!std::isfinite(v)) return false;
  switch (kind) {
    case MetricType::Counter:
      return v > 0;
    case MetricType::Gauge:
      return true;
    case MetricType::Histogram:
      return v >= 0;
  }
  return false;
}

}  // namespace

std::string_view MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "counter";
}

bool Accepts(const Schema& schema, MetricType kind, std::string_view name, double value,
             const std::vector<std::string>& labels) {
  if (!valueSuits(kind, value)) return false;
  auto it = schema.find(name);
  if (it == schema.end()) return false;
  const Definition& d = it->second;
  if (d.Type != kind || d.Labels.size() != labels.size()) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto allowed = d.Values.find(d.Labels[i]);
    if (allowed == d.Values.end() || allowed->second.empty()) continue;
    if (!allowed->second.contains(labels[i])) return false;
  }
  return true;
}

const std::vector<std::string>& KnownRPCMethods() {
  static const std::vector<std::string> methods = [] {
    std::vector<std::string> out;
    for (const auto& row : protocol::ClientRequestMethodRows)
      if (row.Metered) out.emplace_back(row.Name);
    out.emplace_back("other");
    return out;
  }();
  return methods;
}

bool IsKnownRPCMethod(std::string_view method) {
  static const ValueSet known(KnownRPCMethods().begin(), KnownRPCMethods().end());
  return known.contains(method);
}

std::optional<std::string_view> ToolTypeByName(std::string_view lowerName) {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    for (const auto& row : toolTable())
      if (row.Metered) m->emplace(row.Name, row.Name);
    for (const char* self : {"speech_to_text", "python"}) m->emplace(self, self);
    m->emplace("bash_exec", "bash");
    m->emplace("web_search", "web");
    return m;
  }();
  auto it = table->find(lowerName);
  if (it == table->end()) return std::nullopt;
  return std::string_view(it->second);
}

Schema AppServerSchema() {
  Schema s;
  s.emplace("app_server_process_starts_total", defineMetric(kCounter, {{"transport", transports()}}));
  s.emplace("app_server_runs_started_total", defineMetric(kCounter, {{"mode", valuesOf({"normal", "expert", "other"})}}));
  s.emplace("app_server_runs_total", defineMetric(kCounter, {{"outcome", runOutcomes()}, {"error_kind", runErrors()}}));
  s.emplace("app_server_run_duration_seconds", defineMetric(kHistogram, {{"outcome", runOutcomes()}, {"error_kind", runErrors()}}));
  s.emplace("app_server_llm_requests_total", defineMetric(kCounter, {{"model_name", {}}, {"outcome", successFailure()}}));
  s.emplace("app_server_llm_duration_seconds", defineMetric(kHistogram, {{"model_name", {}}, {"outcome", successFailure()}}));
  s.emplace("app_server_llm_ttft_seconds", defineMetric(kHistogram, {{"model_name", {}}, {"outcome", successFailure()}}));
  s.emplace("app_server_llm_tokens_total",
            defineMetric(kCounter, {{"model_name", {}}, {"direction", valuesOf({"input", "output", "cache_read", "cache_write"})}}));
  s.emplace("app_server_tool_calls_total", toolDefinition(kCounter));
  s.emplace("app_server_tool_duration_seconds", toolDefinition(kHistogram));
  s.emplace("app_server_worker_lifecycle_total",
            defineMetric(kCounter, {{"worker_type", valuesOf({"python", "other"})}, {"event", {}}, {"reason", {}}, {"state", {}}}));
  s.emplace("app_server_server_api_requests_total", requestDefinition(kCounter));
  s.emplace("app_server_server_api_duration_seconds", requestDefinition(kHistogram));
  s.emplace("app_server_rpc_requests_total", defineMetric(kCounter, {{"method", rpcMethods()},
                                                        {"outcome", successFailure()},
                                                        {"error_kind", valuesOf({"none", "rpc"})}}));
  s.emplace("app_server_rpc_duration_seconds", defineMetric(kHistogram, {{"method", rpcMethods()},
                                                          {"outcome", successFailure()},
                                                          {"error_kind", valuesOf({"none", "rpc"})}}));
  s.emplace("app_server_rpc_errors_total", defineMetric(kCounter, {{"method", rpcMethods()}, {"error_name", rpcErrorNames()}}));
  s.emplace("app_server_rpc_send_duration_seconds",
            defineMetric(kHistogram, {{"method", rpcMethods()}, {"transport", transports()}, {"outcome", successFailure()}}));
  s.emplace("app_server_runtime_sessions_total",
            defineMetric(kCounter, {{"event", valuesOf({"create", "restore", "evict", "shutdown", "other"})},
                       {"reason", valuesOf({"requested", "runtime_reset", "shutdown", "other"})}}));
  s.emplace("app_server_runtime_session_lifetime_seconds",
            defineMetric(kHistogram, {{"close_reason", valuesOf({"evict", "shutdown", "other"})}}));
  s.emplace("app_server_local_operations_total", defineMetric(kCounter, {{"operation_type", {}},
                                                            {"outcome", successFailure()},
                                                            {"error_kind", localOperationErrors()}}));
  s.emplace("app_server_local_operation_duration_seconds", defineMetric(kHistogram, {{"operation_type", {}},
                                                                      {"outcome", successFailure()},
                                                                      {"error_kind", localOperationErrors()}}));
  s.emplace("app_server_python_worker_start_seconds", defineMetric(kHistogram, {{"outcome", successFailure()}}));
  s.emplace("app_server_outbound_requests_total", outboundDefinition(kCounter));
  s.emplace("app_server_outbound_duration_seconds", outboundDefinition(kHistogram));
  s.emplace("app_server_outbound_retries_total", outboundRetryDefinition());
  s.emplace("app_server_skill_links_total", defineMetric(kCounter, {{"result", valuesOf({"symlink", "junction", "copy", "failed"})}}));
  s.emplace("app_server_store_sync_failures_total",
            defineMetric(kCounter, {{"operation", valuesOf({"upload", "delete", "recovery"})}, {"reason", syncFailures()}}));
  s.emplace("app_server_memory_jobs_total",
            defineMetric(kCounter, {{"job_kind", memoryJobKinds()}, {"outcome", valuesOf({"success", "failure", "skipped", "canceled"})}}));
  s.emplace("app_server_memory_job_duration_seconds",
            defineMetric(kHistogram, {{"job_kind", memoryJobKinds()}, {"outcome", valuesOf({"success", "failure", "skipped", "canceled"})}}));
  s.emplace("app_server_memory_sync_total",
            defineMetric(kCounter, {{"scope", valuesOf({"core", "rollout"})},
                       {"operation", valuesOf({"pull", "push", "validate"})},
                       {"outcome", successFailure()},
                       {"error_name", valuesOf({"none", "other", "InvalidArgument", "ResourceConflict", "MemoryPageInvalidPath",
                                           "MemoryPageNotFound", "MemoryPatchNotFound", "MemoryPatchAmbiguous",
                                           "MemoryFrontMatterInvalid"})}}));
  s.emplace("app_server_memory_job_retries_total",
            defineMetric(kCounter, {{"job_kind", memoryJobKinds()},
                       {"reason", valuesOf({"retry", "lease_lost", "store_error", "timeout", "other"})}}));
  s.emplace("app_server_sandbox_operations_total",
            defineMetric(kCounter, {{"operation", valuesOf({"sandbox.install"})},
                       {"outcome", successFailure()},
                       {"error_name", valuesOf({"none", "unavailable", "canceled", "permission", "unknown"})}}));
  s.emplace("quillo_agents_pptx_template_prepare_duration_seconds",
            defineMetric(kHistogram, {{"phase", valuesOf({"total", "assets", "extract", "shots"})}, {"result", successFailure()}}));
  s.emplace("quillo_agents_skill_run_duration_seconds",
            defineMetric(kHistogram, {{"skill", valuesOf({"template_ppt"})},
                       {"result", valuesOf({"success", "resumed", "interrupted", "failed", "pending", "unfinished"})}}));
  s.emplace("quillo_agents_skill_stage_duration_seconds",
            defineMetric(kHistogram, {{"skill", valuesOf({"template_ppt"})}, {"stage", valuesOf({"plan", "edit", "gen", "assemble"})}}));
  return s;
}

}  // namespace quillo::core::telemetry

#include "quillo/core/telemetry/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"

namespace quillo::core::telemetry {
namespace {

constexpr auto kC = MetricType::Counter;
constexpr auto kG = MetricType::Gauge;
constexpr auto kH = MetricType::Histogram;

TEST(Acceptance, ValueKindNameLabelCountAndLabelValues) {
  Schema s;
  s["c"] = Definition{.Type = kC, .Labels = {"a", "free"}, .Values = {{"a", {"x", "y"}}}};
  s["g"] = Definition{.Type = kG, .Labels = {"a"}};
  s["h"] = Definition{.Type = kH, .Labels = {}};
  s["empty_set"] = Definition{.Type = kC, .Labels = {"a"}, .Values = {{"a", {}}}};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    MetricType kind;
    std::string name;
    double value;
    std::vector<std::string> labels;
    bool accepted;
  };
  const Case cases[] = {
      {"counter increment", kC, "c", 1, {"x", "anything"}, true},
      {"counter of 0", kC, "c", 0, {"x", "v"}, false},
      {"negative counter", kC, "c", -1, {"x", "v"}, false},
      {"infinite counter", kC, "c", inf, {"x", "v"}, false},
      {"NaN counter", kC, "c", nan, {"x", "v"}, false},
      {"negative gauge", kG, "g", -3, {"v"}, true},
      {"gauge of 0", kG, "g", 0, {"v"}, true},
      {"infinite gauge", kG, "g", -inf, {"v"}, false},
      {"histogram of 0", kH, "h", 0, {}, true},
      {"negative histogram", kH, "h", -0.5, {}, false},
      {"NaN histogram", kH, "h", nan, {}, false},
      {"unknown name", kC, "nope", 1, {}, false},
      {"counter through the histogram operation", kH, "c", 1, {"x", "v"}, false},
      {"histogram through the counter operation", kC, "h", 1, {}, false},
      {"one label too few", kC, "c", 1, {"x"}, false},
      {"one label too many", kC, "c", 1, {"x", "v", "w"}, false},
      {"value outside the set", kC, "c", 1, {"z", "v"}, false},
      {"case matters", kC, "c", 1, {"X", "v"}, false},
      {"free label takes the empty text", kC, "c", 1, {"y", ""}, true},
      {"an empty set takes anything", kC, "empty_set", 1, {"whatever"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Accepts(s, c.kind, c.name, c.value, c.labels), c.accepted) << c.what;
}

TEST(AppServerSchema, DeclaresTheServersMetrics) {
  const Schema s = AppServerSchema();
  EXPECT_EQ(s.size(), 35u);
  for (const auto& [name, d] : s) {
    EXPECT_NE(d.Type, kG) << name;  // the schema has no gauge
    EXPECT_EQ(d.Type == kC, name.ends_with("_total")) << name;
    EXPECT_EQ(d.Type == kH, name.ends_with("_seconds")) << name;
  }
  EXPECT_EQ(s.at("app_server_outbound_requests_total").Labels,
            (std::vector<std::string>{"target", "uri", "method", "outcome", "http_status", "status_class", "error_kind"}));
  EXPECT_EQ(s.at("app_server_outbound_duration_seconds").Labels,
            (std::vector<std::string>{"target", "uri", "method", "outcome", "status_class"}));
  EXPECT_EQ(s.at("app_server_server_api_requests_total").Labels,
            (std::vector<std::string>{"uri", "method", "outcome", "http_status", "status_class", "error_kind"}));
  EXPECT_EQ(s.at("app_server_rpc_send_duration_seconds").Labels,
            (std::vector<std::string>{"method", "transport", "outcome"}));
  // Fresh maps each call: a caller's change stays its own.
  Schema mine = AppServerSchema();
  mine.erase("app_server_runs_total");
  EXPECT_TRUE(AppServerSchema().contains("app_server_runs_total"));
}

TEST(AppServerSchema, AcceptsAndDropsByItsValueSets) {
  const Schema s = AppServerSchema();
  struct Case {
    const char* what;
    MetricType kind;
    std::string name;
    std::vector<std::string> labels;
    bool accepted;
  };
  const Case cases[] = {
      {"memory sync with a listed error name", kC, "app_server_memory_sync_total",
       {"core", "pull", "success", "MemoryPageNotFound"}, true},
      {"memory sync with another error name", kC, "app_server_memory_sync_total",
       {"core", "pull", "failure", "Timeout"}, false},
      {"RPC error under a catalog name", kC, "app_server_rpc_errors_total", {"run/start", "UserUnauthorized"}, true},
      {"RPC error under other", kC, "app_server_rpc_errors_total", {"run/start", "other"}, true},
      {"RPC error under a name the catalog lacks", kC, "app_server_rpc_errors_total", {"run/start", "NoSuchError"},
       false},
      {"RPC request of an unlisted method", kC, "app_server_rpc_requests_total", {"thread/start", "success", "none"},
       false},
      {"backend API request with error_kind other", kC, "app_server_server_api_requests_total",
       {"/api/public/v1/sessions", "GET", "failure", "500", "5xx", "other"}, false},
      {"backend API request with error_kind invalid", kC, "app_server_server_api_requests_total",
       {"/api/public/v1/sessions", "GET", "failure", "200", "2xx", "invalid"}, true},
      {"outbound request with error_kind invalid", kC, "app_server_outbound_requests_total",
       {"runtime_api", "search_web", "GET", "failure", "200", "2xx", "invalid"}, false},
      {"outbound request with status 302", kC, "app_server_outbound_requests_total",
       {"runtime_api", "search_web", "GET", "failure", "302", "3xx", "http"}, false},
      {"outbound duration of the same call", kH, "app_server_outbound_duration_seconds",
       {"runtime_api", "search_web", "GET", "failure", "3xx"}, true},
      {"outbound retry without error", kC, "app_server_outbound_retries_total",
       {"runtime_api", "search_web", "POST", "http"}, true},
      {"outbound retry labelled none", kC, "app_server_outbound_retries_total",
       {"runtime_api", "search_web", "POST", "none"}, false},
      {"tool call of the web tool", kC, "app_server_tool_calls_total", {"web", "success", "none"}, true},
      {"any model name", kC, "app_server_llm_requests_total", {"some-model", "success"}, true},
      {"an agent kit histogram", kH, "quillo_agents_skill_stage_duration_seconds", {"template_ppt", "plan"}, true},
      {"an agent kit metric the schema lacks", kH, "quillo_agents_cc_turn_duration_seconds", {"x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accepts(s, c.kind, c.name, 1, c.labels), c.accepted) << c.what;

  // Every gauge is dropped, whatever its name.
  for (const auto& [name, d] : s) {
    std::vector<std::string> labels(d.Labels.size());
    for (size_t i = 0; i < d.Labels.size(); ++i) {
      auto it = d.Values.find(d.Labels[i]);
      labels[i] = it == d.Values.end() ? "x" : *it->second.begin();
    }
    EXPECT_TRUE(Accepts(s, d.Type, name, 1, labels)) << name;
    EXPECT_FALSE(Accepts(s, kG, name, 1, labels)) << name;
  }
}

TEST(AppServerSchema, RPCErrorNamesAreTheCatalogsWithNoneAndOther) {
  const Schema s = AppServerSchema();
  const auto& names = s.at("app_server_rpc_errors_total").Values.at("error_name");
  EXPECT_EQ(names.size(), ::quillo::internal::errors::CatalogSize + 2);
  for (const auto& e : ::quillo::internal::errors::ServerErrorCatalog()) EXPECT_TRUE(names.contains(e.Result)) << e.Result;
}

TEST(Tables, KnownMethodsAndToolTypes) {
  // The metered methods of the protocol's table are labels of their own, exactly the schema's fixed
  // set the metrics service knows; "other" stands for the rest.
  const std::set<std::string> methods(KnownRPCMethods().begin(), KnownRPCMethods().end());
  EXPECT_EQ(methods, (std::set<std::string>{
                        "initialize",          "session/start",           "session/list",
                        "session/read",        "immemory/compact",        "session/messages",
                        "session/delete",      "session/pin",             "session/subscribe",
                        "session/unsubscribe", "run/start",               "run/interrupt",
                        "model/list",          "model/read",              "model/create",
                        "model/update",        "model/delete",            "model/test",
                        "client/operation/result", "sandbox/account/status", "sandbox/account/install",
                        "sandbox/account/uninstall", "account/login/start", "account/logout",
                        "account/status",      "connector/check",         "other"}));
  for (const auto& row : ::quillo::protocol::ClientRequestMethodRows)
    EXPECT_EQ(IsKnownRPCMethod(row.Name), row.Metered) << row.Name;
  EXPECT_TRUE(IsKnownRPCMethod("other"));
  EXPECT_FALSE(IsKnownRPCMethod("initialized"));
  EXPECT_FALSE(IsKnownRPCMethod("no/such/method"));
  struct Case {
    std::string name;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {{"bash", "bash"},       {"bash_exec", "bash"}, {"web_search", "web"}, {"web", "web"},
                        {"python", "python"},   {"mcp.wind", {}},      {"Bash", {}},          {"unknown", {}}};
  for (const auto& c : cases) EXPECT_EQ(ToolTypeByName(c.name), c.type) << c.name;
  // The tool table's rows say which tools are labels of their own; the others count as "other".
  const Schema schema = AppServerSchema();
  const auto& labels = schema.at("app_server_tool_calls_total").Values.at("tool_type");
  // Beside the rows' labels, the tools that are no row of the main agent's table.
  std::set<std::string> others(labels.begin(), labels.end());
  for (const auto& row : ::adk::quillo_harness::agents::quilloperch::tools::ToolTable)
    others.erase(std::string(row.Name));
  EXPECT_EQ(others, (std::set<std::string>{"speech_to_text", "mcp.ifind", "mcp.wind", "mcp.mail", "python",
                                           "other"}));
  for (const auto& row : ::adk::quillo_harness::agents::quilloperch::tools::ToolTable) {
    EXPECT_EQ(ToolTypeByName(row.Name), row.Metered ? std::optional(row.Name) : std::nullopt) << row.Name;
    EXPECT_EQ(labels.contains(row.Name), row.Metered) << row.Name;
  }
}

}  // namespace
}  // namespace quillo::core::telemetry

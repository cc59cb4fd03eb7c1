#include "adk/runtime/desktop/glue.h"

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/intern_table.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::runtime::desktop {

namespace agents = rer_over::ollmagent::agents;

// ---- built-in agent profiles

namespace {

WellKnownAgentProfile builtinProfile(std::string id, std::string name, std::string title, std::string description,
                                     std::string builtinID) {
  WellKnownAgentProfile p;
  p.AgentID = std::move(id);
  p.Name = std::move(name);
  p.Title = std::move(title);
  p.Description = std::move(description);
  p.BuiltinAgentID = std::move(builtinID);
  p.DisableTimerTool = true;
  return p;
}

}  // namespace

const std::map<std::string, WellKnownAgentProfile, std::less<>>& WellKnownAgentProfiles() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, WellKnownAgentProfile, std::less<>>();
    for (auto p : {
             builtinProfile("my_quillo_presentation", "我的Quillo展示整理", "我的Quillo展示整理",
                            "只读已有记忆，按需提交展示生成物的后台任务", "my_quillo_presentation"),
             builtinProfile("wiki_compile", "知识萃取助手", "Knowledge Extraction Agent",
                            "负责从数据碎片中萃取知识并沉淀到知识库", "wiki_compile"),
             builtinProfile("project_insight", "项目洞察助手", "Project Insight Agent",
                            "负责从项目关联会话增量中提炼并更新项目洞察", "project_insight"),
             // The compaction agent is no built-in agent of its own: a profile copied from it
             // carries no built-in id.
             builtinProfile("context_compact", "上下文压缩助手", "Context Compact Agent",
                            "负责在上下文超出阈值时对指定 Session 的历史消息进行压缩", ""),
             builtinProfile("session_memory_phase1", "会话记忆证据萃取助手", "Session Memory Evidence Agent",
                            "负责从单个用户会话中萃取可追溯证据", "session_memory_phase1"),
             builtinProfile("session_memory_phase2", "会话记忆巩固助手", "Session Memory Consolidation Agent",
                            "负责将跨会话证据巩固为用户记忆", "session_memory_phase2"),
             builtinProfile("session_memory_phase3", "会话记忆导入助手", "Session Memory Import Agent",
                            "负责把 P2 巩固产物导入Quillo wiki 记忆体系", "session_memory_phase3"),
         }) {
      std::string id = p.AgentID;
      t->emplace(std::move(id), std::move(p));
    }
    return t;
  }();
  return *table;
}

std::optional<WellKnownAgentProfile> LookupWellKnownAgent(std::string_view agentID) {
  const auto& table = WellKnownAgentProfiles();
  if (auto it = table.find(agentID); it != table.end()) return it->second;
  return std::nullopt;
}

// ---- model-call retriers

const std::vector<std::string>& DesktopRetryableCodes() {
  static const std::vector<std::string> codes{
      "GateWayLimitError",   "ModelLimitError",          "ModelInnerError", "RateLimited.User",
      "RateLimited.TokenId", "RateLimited.queueTimeout", "EmptyToolCalls"};
  return codes;
}

const std::vector<std::string>& DesktopNonRetryableCodes() {
  static const std::vector<std::string> codes{"InvalidArgument",  "InvalidParameter",         "InvalidParameters",
                                              "BadRequest",       "InvalidRequestParameter.*", "ModelParamsError",
                                              "ToolInvalidArgument", "InvalidModel"};
  return codes;
}

namespace {

// classifierOf is the classifier of two code lists. A run makes several retriers over the same
// configuration: while one classifier of the lists lives it is shared, the classifier holding
// nothing but them.
std::shared_ptr<const extagent::retry::ErrorCodeClassifier> classifierOf(
    const std::vector<std::string>& retryable, const std::vector<std::string>& nonRetryable) {
  using classifier = extagent::retry::ErrorCodeClassifier;
  static auto& kept = *new base::InternTable<classifier>;  // never destroyed: retriers may outlive it
  auto sameLists = [](const classifier& a, const classifier& b) {
    return a.Retryable() == b.Retryable() && a.NonRetryable() == b.NonRetryable();
  };
  if (auto held = kept.Find([&](const classifier& c) {
        return c.Retryable() == retryable && c.NonRetryable() == nonRetryable;
      }))
    return held;
  return kept.Keep(std::shared_ptr<const classifier>(new classifier(retryable, nonRetryable)), sameLists);
}

}  // namespace

std::shared_ptr<extagent::retry::BackoffChannelRetrier> NewBackoffChannelRetrier(
    std::function<std::string()> idGen, const agents::BackoffRetryConfig& cfg) {
  auto classifier = classifierOf(cfg.RetryableCodes ? *cfg.RetryableCodes : DesktopRetryableCodes(),
                                 cfg.NonRetryableCodes ? *cfg.NonRetryableCodes : DesktopNonRetryableCodes());
  return extagent::retry::NewBackoffChannelRetrier(
      cfg, {.Classifier = std::move(classifier), .IDGen = std::move(idGen)});
}

namespace {

agents::RetrierPtr retrierOf(RetrierFactory* factory) {
  if (factory) {
    if (auto r = factory->NewRetrier()) return r;
  }
  return agents::DefaultBackoffRetrier();
}

}  // namespace

agents::RetrierPtr NewRetrier(SessionContext* host) { return retrierOf(host ? host->Capabilities().Retriers : nullptr); }

// ---- connector write approval

namespace {

const base::ContextKey<ConnectorWriteApprovalValue> connectorWriteApprovalKey("connector-write-approval");

// firstUnencodable is the first number of v that has no JSON form, if any.
const nlohmann::json* firstUnencodable(const nlohmann::json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return &v;
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (const auto* bad = firstUnencodable(e)) return bad;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<ConnectorWriteRequest> NewConnectorWriteRequest(const std::string& id, const std::string& name,
                                                             const std::string& tool, const nlohmann::json& arguments) {
  if (const auto* bad = firstUnencodable(arguments)) {
    const double f = bad->get<double>();
    return std::unexpected(
        base::New(base::Sprintf("json: unsupported value: %s", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"))));
  }
  // A json document keeps its keys sorted at every level: the same arguments in any order give
  // the same bytes.
  static constexpr char hex[] = "0123456789abcdef";
  const std::string sum = rer_over::pkg::encrypt::SHA256(base::json::Marshal(arguments));
  std::string h;
  h.reserve(sum.size() * 2);
  for (unsigned char c : sum) {
    h.push_back(hex[c >> 4]);
    h.push_back(hex[c & 15]);
  }
  return ConnectorWriteRequest{.ID = id, .Name = name, .Tool = tool, .ArgumentsHash = std::move(h)};
}

base::Context WithConnectorWriteApproval(const base::Context& ctx, std::optional<ConnectorWriteRequest> request) {
  return base::WithValue(ctx, connectorWriteApprovalKey, ConnectorWriteApprovalValue{std::move(request)});
}

std::optional<ConnectorWriteApprovalValue> ConnectorWriteApproval(const base::Context& ctx) {
  if (const auto* v = ctx.Value(connectorWriteApprovalKey)) return *v;
  return std::nullopt;
}

// ---- the fault-injection gate

namespace {

// 0 unset, 1 closed, 2 open: one atomic word, written at start-up and read by every agent build.
std::atomic<int> localGate{0};

}  // namespace

void SetLocalFaultInjectionGate(bool on) { localGate.store(on ? 2 : 1); }

void internal::resetLocalFaultInjectionGate() { localGate.store(0); }

bool FaultInjectionGateEnabled() {
  if (const int g = localGate.load(); g != 0) return g == 2;
  if (auto source = rer_over::configcenter::Default()) {
    if (auto llm = source->GetLLMConfig()) return llm->FaultInjection.Enabled;
  }
  rer_over::pkg::logs::WithFields({"local_fault_injection_gate", "unset", "llm_config", "nil"})
      ->Info("fault injection gate: local gate unset, configcenter LLM config nil");
  return false;
}

// ---- URL fetching

URLContents FetchURLs(const base::Context& ctx, URLFetcher& fetcher, const std::string& brief,
                      const std::vector<std::string>& urls) {
  if (auto* withBrief = fetcher.WithBrief()) return withBrief->URLFetchWithBrief(ctx, brief, urls);
  if (brief.empty()) return fetcher.URLFetch(ctx, urls);
  URLContents out;
  out.reserve(urls.size());
  for (const auto& u : urls) {
    out.push_back(std::make_shared<URLContent>(URLContent{.URL = u, .Content = std::string(FetchURLsUnsupportedText)}));
  }
  return out;
}

// ---- image search vocabularies

std::vector<std::string> ImageSizeValues() { return {"小图", "中图", "大图", "超大图"}; }
std::vector<std::string> ImageRatioValues() { return {"细长竖图", "竖图", "方图", "横图", "细长横图"}; }

}  // namespace adk::runtime::desktop

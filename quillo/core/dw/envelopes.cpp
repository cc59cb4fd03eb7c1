// The events of a run's batch: the request event, and per model generation its result rows and
// its resource-consumption event.
#include <map>
#include <string>

#include "base/strings.h"
#include "quillo/core/dw/dw.h"

namespace quillo::core::dw {

namespace {

using Params = std::map<std::string, std::string>;

struct toolResultRow {
  std::string name;
  std::string extra;
};

const std::map<std::string, std::string, std::less<>>& clientTypeTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"desktop", "perch_app"},           {"quillo_perch", "perch_app"},      {"pc_velo", "velo_embed"},
      {"pc_morvik", "velo_sidebar"},      {"web_morvik", "velo_sidebar"},     {"ios_morvik", "velo_mobile"},
      {"android_morvik", "velo_mobile"},  {"harmony_morvik", "velo_mobile"},  {"quillo_ios", "quillo_mobile"},
      {"quillo_android", "quillo_mobile"},
  };
  return table;
}

bool assistantFamily(const RunSummary& run) {
  if (run.EventType == "perch") return false;
  if (run.EventType == "quillo") return true;
  static const std::set<std::string, std::less<>> assistant = {
      "pc_browser", "pc_velo", "pc_plugin", "quillo_ios", "pc_spotlight", "quillo_android", "quillo_ios_remote",
      "quillo_android_remote"};
  return assistant.contains(run.ClientType);
}

void setWhen(Params& p, const std::string& key, const std::string& value) {
  if (!value.empty()) p[key] = value;
}

void baseParams(Params& p, const RunSummary& run) {
  p["session_id"] = run.SessionID;
  p["message_id"] = run.GroupID;
  p["exec_env"] = run.ExecEnv;
  setWhen(p, "mode", run.Mode);
}

void inputParams(Params& p, const RunSummary& run) {
  const RequestSummary& r = run.Request;
  p["request_from"] = r.RequestFrom;
  p["open_position"] = r.RequestFrom;
  p["request_model"] = r.RequestModel;
  p["file_num"] = std::to_string(r.FileNum);
  p["file_suffix"] = internal::cut(base::Join(r.FileSuffix, ","), 512);
  setWhen(p, "agent_tab", r.AgentTab);
  setWhen(p, "ppt_mode", r.PPTMode);
}

void identityParams(Params& p, const RunSummary& run) {
  const std::string_view clientType = base::TrimSpace(run.ClientType);
  const auto& table = clientTypeTable();
  auto it = table.find(clientType);
  setWhen(p, "_client_type", it != table.end() ? it->second : std::string(clientType));
}

void modelParams(Params& p, const SpanDTO& s) {
  p["request_id"] = s.SpanID;
  p["model"] = s.Model;
  p["input_tokens"] = std::to_string(s.InputTokens);
  p["output_tokens"] = std::to_string(s.OutputTokens);
  p["total_tokens"] = std::to_string(s.TotalTokens);
  p["cached_tokens"] = std::to_string(s.CachedTokens);
  p["create_cache_tokens"] = std::to_string(s.CreateCacheTokens);
  if (s.TTFTMS > 0) p["ttft_ms"] = std::to_string(s.TTFTMS);
}

std::string intentionCode(const RunSummary& run) {
  return run.Mode == "expert" ? "velocloud_quillo_expert" : "velocloud_quillo_normal";
}

Params commonParams(const RunSummary& run) {
  Params p;
  baseParams(p, run);
  inputParams(p, run);
  identityParams(p, run);
  return p;
}

Params requestParams(const RunSummary& run) {
  Params p = commonParams(run);
  p["session_type"] = run.Request.SessionType;
  p["ai_request_content"] = run.Request.RequestContent;
  setWhen(p, "project_id", run.Request.ProjectID);
  setWhen(p, "skill_name", run.Request.SkillName);
  setWhen(p, "host_model", run.HostModel);
  setWhen(p, "quai_trace_id", run.TraceID);
  setWhen(p, "membership", run.Membership);
  return p;
}

std::string sceneOf(const SpanDTO& s) { return s.Scene.empty() ? "user_query" : s.Scene; }

Params resultParams(const SpanDTO& s, const Params& model, const toolResultRow& row, const RunSummary& run) {
  Params p = commonParams(run);
  p.insert(model.begin(), model.end());
  p["intention_code"] = intentionCode(run);
  p["tool_name"] = row.name;
  p["tool_name_extra"] = row.extra;
  p["is_success"] = "success";
  if (s.Status == "error") p["is_success"] = "fail";
  p["duration_ms"] = std::to_string(s.EndTimeMS - s.StartTimeMS);
  if (s.Status == "error") setWhen(p, "fail_reason", s.FailReason);
  setWhen(p, "quai_trace_id", s.TraceID);
  p["span_id"] = s.SpanID;
  setWhen(p, "parent_id", s.ParentSpanID);
  p["scene"] = sceneOf(s);
  setWhen(p, "channel_id", s.ChannelID);
  setWhen(p, "membership", run.Membership);
  return p;
}

std::string consumeToolExtra(const SpanDTO& s) {
  std::vector<std::string> all;
  for (size_t i = 0; i < s.ToolNames.size() && i < s.ToolExtras.size(); ++i)
    all.insert(all.end(), s.ToolExtras[i].begin(), s.ToolExtras[i].end());
  return internal::boundedRequestParam(base::Join(all, ","), 512);
}

Params consumeParams(const SpanDTO& s, const Params& model, const RunSummary& run) {
  Params p = commonParams(run);
  p.insert(model.begin(), model.end());
  p["intention_code"] = intentionCode(run);
  setWhen(p, "project_id", run.Request.ProjectID);
  p["tool_name"] = s.ToolName.empty() ? "host_agent" : s.ToolName;
  p["tool_result"] = s.Status == "error" ? s.FailReason : "OK";
  p["privilege_type"] = run.PrivilegeType;
  p["tool_name_extra"] = consumeToolExtra(s);
  p["scene"] = sceneOf(s);
  setWhen(p, "channel_id", s.ChannelID);
  setWhen(p, "membership", run.Membership);
  setWhen(p, "model_provider", s.APIProvider.empty() ? s.ModelProvider : s.APIProvider);
  return p;
}

std::vector<toolResultRow> resultToolRows(const SpanDTO& s) {
  std::vector<toolResultRow> rows;
  if (s.ToolNames.empty()) {
    rows.push_back({s.FinishReason == "tool_calls" ? "tool_calls" : "chat", ""});
    return rows;
  }
  for (size_t i = 0; i < s.ToolNames.size(); ++i) {
    if (i < s.ToolExtras.size() && !s.ToolExtras[i].empty()) {
      for (const auto& extra : s.ToolExtras[i]) rows.push_back({s.ToolNames[i], extra});
    } else {
      rows.push_back({s.ToolNames[i], ""});
    }
  }
  return rows;
}

}  // namespace

std::vector<EventEnvelope> BuildEnvelopes(const std::vector<SpanDTO>& spans, const RunSummary& run) {
  const bool assistant = assistantFamily(run);
  const std::string biz = !run.BusinessType.empty() ? run.BusinessType : assistant ? "smartdesk" : "tandem";
  const bool direct = run.ReportMode == ReportModeDirect;
  const std::string requestType = assistant ? "quai_server_request" : "quai_perch_server_request";
  const std::string resultType = assistant ? "quai_server_result" : "quai_perch_server_result";
  const std::string consumeType = assistant ? "quai_resource_consume" : "quai_perch_resource_consume";

  std::vector<EventEnvelope> events;
  events.push_back({.Type = requestType, .Biz = biz, .Params = requestParams(run)});
  for (const SpanDTO& s : spans) {
    if (s.Kind != "llm_generate") continue;
    Params model;
    modelParams(model, s);
    for (const auto& row : resultToolRows(s))
      events.push_back({.Type = resultType, .Biz = biz, .Params = resultParams(s, model, row, run)});
    if (!direct) events.push_back({.Type = consumeType, .Biz = biz, .Params = consumeParams(s, model, run)});
  }
  return events;
}

}  // namespace quillo::core::dw

#include "adk/extagent/toolpack/project/project_insight.h"

#include "adk/extagent/prompt/memory_texts.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::project {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;

struct projectInsightArgs {
  std::string Action;
  std::string Brief;
  std::string Content;
  static constexpr std::string_view kRecordName = "projectInsightArgs";
  static constexpr std::string_view kRecordPackage = "project";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("brief", s.Brief, base::record::OmitEmpty);
    v("content", s.Content, base::record::OmitEmpty);
  }
};

base::Result<projectInsightArgs> parseProjectInsightArgs(const agents::ToolArguments& raw) {
  auto text = raw.MarshalJSON();
  if (!text) return std::unexpected(text.error());
  auto a = base::record::Decode<projectInsightArgs>(*text);
  if (!a) return std::unexpected(a.error());
  a->Action = std::string(base::TrimSpace(a->Action));
  if (a->Action.empty()) return std::unexpected(base::New("missing action"));
  return a;
}

agents::ToolOutput insightText(std::string s) {
  return {llm::MakeContent<llm::TextContent>(std::move(s)), {}};
}

std::string block(std::string_view name, prompt::Value data = {}) {
  return prompt::projectInsightTmpl(name, data);
}

llm::ObjectProperty insightProperty(std::string_view descBlock, std::vector<std::string> values = {}) {
  return llm::ObjectProperty{.Type = "string", .Description = block(descBlock), .Enum = std::move(values)};
}

}  // namespace

llm::Function ProjectInsightTool::Signature() const {
  llm::Function f;
  f.Name = "project_insight";
  f.Description = block("project_insight_description");
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("action", insightProperty("project_insight_action_arg", {"read", "update"}));
  props->Set("brief", insightProperty("project_insight_brief_arg"));
  props->Set("content", insightProperty("project_insight_content_arg"));
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"action", "brief"};
  return f;
}

std::pair<bool, base::Error> ProjectInsightTool::retryExceeded(bool read) {
  std::lock_guard g(mu_);
  return read ? std::pair{readFailures_ >= MaxConsecutiveFailures, readLastErr_}
              : std::pair{updateFailures_ >= MaxConsecutiveFailures, updateLastErr_};
}

void ProjectInsightTool::recordFailure(bool read, base::Error err) {
  std::lock_guard g(mu_);
  (read ? readFailures_ : updateFailures_) += 1;
  (read ? readLastErr_ : updateLastErr_) = std::move(err);
}

void ProjectInsightTool::resetFailures(bool read) {
  std::lock_guard g(mu_);
  (read ? readFailures_ : updateFailures_) = 0;
  (read ? readLastErr_ : updateLastErr_) = base::Error();
}

agents::ToolOutput ProjectInsightTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  if (!Store) {
    log->Error("ProjectInsightTool not initialized: Store is nil");
    return insightText(block("project_insight_store_unavailable"));
  }
  const std::string projectID(base::TrimSpace(ProjectID));
  if (projectID.empty()) {
    log->Error("ProjectInsightTool missing project_id");
    return insightText(block("project_insight_missing_project"));
  }
  auto a = parseProjectInsightArgs(args);
  if (!a) {
    log->Warnf("ProjectInsightTool parse args failed: %v", a.error());
    return insightText(block("project_insight_missing_action"));
  }
  if (a->Action == "read") {
    if (auto [over, last] = retryExceeded(true); over)
      return insightText(
          prompt::ProjectInsightRetryExceededResp("read", MaxConsecutiveFailures, last.Text()));
    auto got = Store->ReadProjectInsight(ctx, projectID);
    if (!got && !base::Is(got.error(), common::ErrProjectInsightNotFound)) {
      log->Errorf("ProjectInsightTool read failed: project_id=%s err=%v", projectID, got.error());
      recordFailure(true, got.error());
      return insightText(prompt::ProjectInsightReadFailedResp(got.error().Text()));
    }
    resetFailures(true);
    return insightText(block("project_insight_read_success",
                             prompt::Value::Map{{"content", got ? got->InsightContent : ""}}));
  }
  if (a->Action == "update") {
    if (base::TrimSpace(a->Content).empty()) return insightText(block("project_insight_missing_content"));
    if (auto [over, last] = retryExceeded(false); over)
      return insightText(
          prompt::ProjectInsightRetryExceededResp("update", MaxConsecutiveFailures, last.Text()));
    auto got = Store->UpdateProjectInsight(ctx, projectID, a->Content);
    if (!got) {
      log->Errorf("ProjectInsightTool update failed: project_id=%s err=%v", projectID, got.error());
      recordFailure(false, got.error());
      return insightText(prompt::ProjectInsightUpdateFailedResp(got.error().Text()));
    }
    resetFailures(false);
    return insightText(block("project_insight_update_success"));
  }
  return insightText(block("project_insight_invalid_action", prompt::Value::Map{{"action", a->Action}}));
}

}  // namespace adk::extagent::toolpack::project

#include "adk/extagent/toolpack/timer/timer.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/memory_texts.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::timer {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
using json = nlohmann::json;

class adapterContext final : public Context {
 public:
  explicit adapterContext(std::shared_ptr<common::ExecutionContextManager> m) : m_(std::move(m)) {}
  std::string ID() override { return m_->ID(); }
  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context& ctx,
                                                                const common::OperationType& kind) override {
    return m_->NewOperation(ctx, kind);
  }

 private:
  std::shared_ptr<common::ExecutionContextManager> m_;
};

struct timerTaskInfo {
  std::string TaskID;
  std::string Name;
  std::string ScheduleType;
  std::string Time;  // any JSON value
  std::optional<std::vector<int64_t>> DaysOfWeek;
  std::string Prompt;
  bool Enabled = false;
  std::optional<std::string> NextRunTime;

  static constexpr std::string_view kRecordName = "TimerTaskInfo";
  static constexpr std::string_view kRecordPackage = "timer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("name", s.Name);
    v("schedule_type", s.ScheduleType);
    v("time", s.Time, base::record::AnyValue);
    v("days_of_week", s.DaysOfWeek);
    v("prompt", s.Prompt);
    v("enabled", s.Enabled);
    v("next_run_time", s.NextRunTime);
  }
};

struct timerTaskListResult {
  std::string Err;
  std::vector<timerTaskInfo> Tasks;

  static constexpr std::string_view kRecordName = "TimerTaskListResult";
  static constexpr std::string_view kRecordPackage = "timer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("tasks", s.Tasks);
  }
};

// anyValue: a JSON value as the task list shows it (texts and integers as they are, anything
// else as its JSON text, nil for none).
prompt::Value anyValue(const std::string& raw) {
  if (raw.empty()) return {};
  auto doc = base::json::Parse(raw);
  if (!doc) return raw;
  if (doc->is_string()) return doc->get<std::string>();
  if (doc->is_number_integer()) return doc->get<int64_t>();
  if (doc->is_boolean()) return doc->get<bool>();
  if (doc->is_null()) return {};
  return raw;
}

prompt::Value taskValue(const timerTaskInfo& t) {
  prompt::Value::Map m{{"task_id", t.TaskID},   {"name", t.Name},     {"schedule_type", t.ScheduleType},
                       {"time", anyValue(t.Time)}, {"prompt", t.Prompt}, {"enabled", t.Enabled}};
  if (t.DaysOfWeek) {
    prompt::Value::List days;
    for (auto d : *t.DaysOfWeek) days.push_back(d);
    m["days_of_week"] = std::move(days);
  }
  if (t.NextRunTime) m["next_run_time"] = *t.NextRunTime;
  return m;
}

agents::ToolOutput text(std::string s) { return {std::make_shared<llm::TextContent>(std::move(s)), {}}; }

// runOperation makes one timer_task host operation and waits for its answer.
base::Result<json> runOperation(const base::Context& ctx, Context& host, json payload) {
  auto op = host.NewOperation(ctx, "timer_task");
  if (!op) return std::unexpected(base::Errorf("new operation failed: %w", op.error()));
  if (auto err = (*op)->Start(common::OpValue(std::move(payload))))
    return std::unexpected(base::Errorf("operation start failed: %w", err));
  auto fut = (*op)->End(common::OpValue());
  if (!fut) return std::unexpected(base::Errorf("operation end failed: %w", fut.error()));
  auto got = (*fut)->Result();
  if (!got) return std::unexpected(base::Errorf("wait for result failed: %w", got.error()));
  return got->ToJSON();
}

}  // namespace

namespace internal {

std::pair<std::string, std::string> sessionMetadata(const std::string& clientType, const std::string& projectID) {
  std::string project(base::TrimSpace(projectID));
  if (!project.empty()) return {"tandem_timer_client_project", project};
  if (clientType == "web") return {"tandem_timer_web", ""};
  return {"tandem_timer_client", ""};
}

}  // namespace internal

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  if (!m) return nullptr;
  return std::make_shared<adapterContext>(std::move(m));
}

llm::Function TimerTaskTool::Signature() const {
  llm::Function f;
  f.Name = "timer_task";
  f.Description = prompt::TimerTaskToolDesc();
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("action", llm::ObjectProperty{.Type = "string",
                                           .Description = prompt::TimerTaskActionArgDesc(),
                                           .Enum = {"add", "list", "update", "delete"}});
  props->Set("task_id", llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskTaskIDArgDesc()});
  props->Set("title", llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskTitleArgDesc()});
  props->Set("schedule", llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskScheduleArgDesc()});
  props->Set("enabled", llm::ObjectProperty{.Type = "boolean", .Description = prompt::TimerTaskEnabledArgDesc()});
  props->Set("prompt", llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskPromptArgDesc()});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"action"};
  return f;
}

agents::ToolOutput TimerTaskTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  std::string action = base::ToLower(base::TrimSpace(args.String("action").value_or("")));
  std::string taskID(base::TrimSpace(args.String("task_id").value_or("")));
  std::string title(base::TrimSpace(args.String("title").value_or("")));
  if (title.empty()) title = std::string(base::TrimSpace(args.String("brief").value_or("")));
  if (action.empty()) return text(prompt::TimerTaskMissingActionResp());
  log->Info(base::Sprintf("[timer_task] action=%s, task_id=%s, title=%s, enabled_set=%v", action, taskID, title,
                          args.Has("enabled")));
  if (action == "add" || action == "update" || action == "delete") {
    // Only listing is served so far; the others fail plainly rather than pretend.
    const std::string why = "this action is not available yet";
    if (action == "add") return text(prompt::TimerTaskAddFailedResp(why));
    if (action == "update") return text(prompt::TimerTaskUpdateFailedResp(why));
    return text(prompt::TimerTaskDeleteFailedResp(why));
  }
  if (action != "list") return text(prompt::TimerTaskInvalidActionResp(action));
  if (!CtxMgr) return text(prompt::TimerTaskListFailedResp("timer host is not available"));

  auto [sessionType, projectID] = internal::sessionMetadata(ClientType, ProjectID);
  json payload{{"action", "list"}, {"session_type", sessionType}};
  if (!projectID.empty()) payload["project_id"] = projectID;
  auto raw = runOperation(ctx, *CtxMgr, std::move(payload));
  if (!raw) {
    log->WithError(raw.error())->Error("[timer_task] list operation failed");
    return text(prompt::TimerTaskListFailedResp(raw.error().Text()));
  }
  timerTaskListResult result;
  if (!raw->is_null()) {
    auto decoded = base::record::Decode<timerTaskListResult>(base::json::Marshal(*raw));
    if (!decoded) {
      log->Error(base::Sprintf("[timer_task] parse list result failed, raw: %v", decoded.error().Text()));
      return text(prompt::TimerTaskListFailedResp(base::Sprintf("解析响应失败: %v", decoded.error().Text())));
    }
    result = std::move(*decoded);
  }
  if (!result.Err.empty()) {
    log->Error(base::Sprintf("[timer_task] client returned error: %s", result.Err));
    return text(prompt::TimerTaskListFailedResp(result.Err));
  }
  log->Info(base::Sprintf("[timer_task] list succeeded, count=%d", int64_t(result.Tasks.size())));
  prompt::Value::List tasks;
  for (const auto& t : result.Tasks) tasks.push_back(taskValue(t));
  return text(prompt::formatTaskList(tasks));
}

}  // namespace adk::extagent::toolpack::timer

#include "adk/extagent/toolpack/timer/timer.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::timer {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using json = nlohmann::json;

struct timerTaskToolArguments {
  std::string Action;
  std::string TaskID;
  std::string Title;
  std::string Brief;
  std::string Schedule;
  std::optional<bool> Enabled;
  std::string Prompt;

  static constexpr std::string_view kRecordName = "TimerTaskToolArguments";
  static constexpr std::string_view kRecordPackage = "timer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("task_id", s.TaskID);
    v("title", s.Title);
    v("brief", s.Brief);
    v("schedule", s.Schedule);
    v("enabled", s.Enabled);
    v("prompt", s.Prompt);
  }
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
  prompt::Value::Map m{{"task_id", t.TaskID},      {"name", t.Name},     {"schedule_type", t.ScheduleType},
                       {"time", anyValue(t.Time)}, {"prompt", t.Prompt}, {"enabled", t.Enabled}};
  if (t.DaysOfWeek) {
    prompt::Value::List days;
    for (auto d : *t.DaysOfWeek) days.push_back(d);
    m["days_of_week"] = std::move(days);
  }
  if (t.NextRunTime) m["next_run_time"] = *t.NextRunTime;
  return m;
}

// operate runs one timer_task operation and reads its answer into T; an answer that does not
// decode is a result whose err says so.
template <class T>
base::Result<T> operate(const base::Context& ctx, common::ClientRequestExecutor* host,
                        const common::TimerTaskParams& p, std::string_view parseFailedLog) {
  if (!host) return std::unexpected(base::New("timer host is not available"));
  auto got = common::Run<common::TimerTaskOp>(*host, ctx, p);
  if (!got) return std::unexpected(OperationFailure(got.error()));
  auto parsed = ParseResult<T>(ctx, got->Answer);
  if (!parsed) {
    const json raw = got->Answer.ToJSON();
    logs::WithContext(ctx)
        ->WithError(parsed.error())
        ->Error(base::Sprintf(parseFailedLog, base::json::Marshal(raw)));
    T out{};
    out.Err = base::Sprintf("解析响应失败: %v", parsed.error());
    return out;
  }
  return std::move(*parsed);
}

}  // namespace

namespace internal {

std::optional<std::string> answerText(const base::Context& ctx, const common::OpValue& raw,
                                      base::Error& failed) {
  if (raw.IsNone()) {
    logs::WithContext(ctx)->Warn("parseResult raw is nil");
    return std::nullopt;
  }
  std::string text = base::json::Marshal(raw.ToJSON());
  if (text.empty()) {
    failed = base::New("json: unsupported value");
    logs::WithContext(ctx)->Error(base::Sprintf("parseResult json.Marshal failed: %v", failed));
    return std::nullopt;
  }
  return text;
}

void logDecodeFailure(const base::Context& ctx, const base::Error& err) {
  logs::WithContext(ctx)->Error(base::Sprintf("parseResult json.Unmarshal failed: %v", err));
}

std::pair<std::string, std::string> sessionMetadata(const std::string& clientType,
                                                    const std::string& projectID) {
  std::string project(base::TrimSpace(projectID));
  if (!project.empty()) return {"tandem_timer_client_project", project};
  if (clientType == "web") return {"tandem_timer_web", ""};
  return {"tandem_timer_client", ""};
}

}  // namespace internal

base::Error OperationFailure(const base::Error& err) {
  auto [step, cause] = common::StepOf(err);
  switch (step) {
    case common::OperationStep::Create:
      return base::Errorf("new operation failed: %w", cause);
    case common::OperationStep::Start:
      return base::Errorf("operation start failed: %w", cause);
    case common::OperationStep::End:
      return base::Errorf("operation end failed: %w", cause);
    case common::OperationStep::Result:
      break;
  }
  return base::Errorf("wait for result failed: %w", cause);
}

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

llm::Function TimerTaskTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "timer_task";
    f.Description = prompt::TimerTaskToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("action", llm::ObjectProperty{.Type = "string",
                                             .Description = prompt::TimerTaskActionArgDesc(),
                                             .Enum = {"add", "list", "update", "delete"}});
    props->Set("task_id",
               llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskTaskIDArgDesc()});
    props->Set("title", llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskTitleArgDesc()});
    props->Set("schedule",
               llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskScheduleArgDesc()});
    props->Set("enabled",
               llm::ObjectProperty{.Type = "boolean", .Description = prompt::TimerTaskEnabledArgDesc()});
    props->Set("prompt",
               llm::ObjectProperty{.Type = "string", .Description = prompt::TimerTaskPromptArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"action"};
    return f;
  });
}

agents::ToolOutput TimerTaskTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  auto decoded = cards::DecodeArguments<timerTaskToolArguments>(args);
  if (!decoded) return cards::Text(prompt::TimerTaskParseArgsFailedResp(decoded.error().Text()));
  timerTaskToolArguments a = std::move(*decoded);
  const std::string action = base::ToLower(base::TrimSpace(a.Action));
  const std::string taskID(base::TrimSpace(a.TaskID));
  std::string title(base::TrimSpace(a.Title));
  if (title.empty()) title = std::string(base::TrimSpace(a.Brief));
  const std::string schedule(base::TrimSpace(a.Schedule));
  const std::string taskPrompt(base::TrimSpace(a.Prompt));
  if (action.empty()) return cards::Text(prompt::TimerTaskMissingActionResp());
  log->Info(base::Sprintf("[timer_task] action=%s, task_id=%s, title=%s, enabled_set=%v", action, taskID,
                          title, a.Enabled.has_value()));

  auto [sessionType, projectID] = internal::sessionMetadata(ClientType, ProjectID);
  common::TimerTaskParams p{.Action = action, .SessionType = sessionType, .ProjectID = projectID};

  // clientFailed logs the client's own failure text.
  auto clientFailed = [&](const std::string& err) {
    log->Error(base::Sprintf("[timer_task] client returned error: %s", err));
  };

  if (action == "add") {
    if (title.empty()) return cards::Text(prompt::TimerTaskMissingTitleResp());
    if (schedule.empty()) return cards::Text(prompt::TimerTaskMissingScheduleResp());
    if (taskPrompt.empty()) return cards::Text(prompt::TimerTaskMissingPromptResp());
    auto [task, refusal] = internal::parseSchedule(schedule, title, taskPrompt);
    if (!refusal.empty()) return cards::Text(prompt::TimerTaskAddFailedResp(refusal));
    task.SessionType = sessionType;
    task.ProjectID = projectID;
    p.Name = task.Name;
    p.ScheduleType = task.ScheduleType;
    p.Time = task.Time;
    p.DaysOfWeek.assign(task.DaysOfWeek.begin(), task.DaysOfWeek.end());
    p.Prompt = task.Prompt;
    auto r =
        operate<TimerTaskResult>(ctx, ClientRequests.get(), p, "[timer_task] parse result failed, raw: %v");
    if (!r) {
      log->WithError(r.error())->Error("[timer_task] add operation failed");
      return cards::Text(prompt::TimerTaskAddFailedResp(r.error().Text()));
    }
    if (!r->Err.empty()) {
      clientFailed(r->Err);
      return cards::Text(prompt::TimerTaskAddFailedResp(r->Err));
    }
    const std::string id = r->TaskID.value_or("");
    const bool enabled = r->Enabled.value_or(false);
    const std::string hint = r->Hint.value_or("");
    log->Info(base::Sprintf("[timer_task] task created successfully, task_id=%s, enabled=%v, hint=%s", id,
                            enabled, hint));
    v3::Component comp(CtxMgr ? CtxMgr->ID() : std::string(), cards::ParentOf(ctx, State), "c_timer_task");
    ch.Send(comp.Start(cards::Payload(task)));
    ch.Send(comp.End(cards::Payload(
        common::TimerTaskEndPayload{.TimerTask = task, .TaskID = id, .Enabled = enabled, .Hint = hint})));
    return cards::Text(prompt::TimerTaskAddSuccessResp(title, id, enabled, hint));
  }

  if (action == "list") {
    auto r = operate<timerTaskListResult>(ctx, ClientRequests.get(), p,
                                          "[timer_task] parse list result failed, raw: %v");
    if (!r) {
      log->WithError(r.error())->Error("[timer_task] list operation failed");
      return cards::Text(prompt::TimerTaskListFailedResp(r.error().Text()));
    }
    if (!r->Err.empty()) {
      clientFailed(r->Err);
      return cards::Text(prompt::TimerTaskListFailedResp(r->Err));
    }
    log->Info(base::Sprintf("[timer_task] list succeeded, count=%d", int64_t(r->Tasks.size())));
    prompt::Value::List tasks;
    for (const auto& t : r->Tasks) tasks.push_back(taskValue(t));
    return cards::Text(prompt::formatTaskList(tasks));
  }

  if (action == "update") {
    if (taskID.empty()) return cards::Text(prompt::TimerTaskMissingTaskIDResp());
    if (title.empty() && schedule.empty() && taskPrompt.empty() && !a.Enabled)
      return cards::Text(prompt::TimerTaskUpdateNoFieldResp());
    p.TaskID = taskID;
    p.Name = title;
    p.Prompt = taskPrompt;
    p.Enabled = a.Enabled;
    if (!schedule.empty()) {
      auto [task, refusal] = internal::parseSchedule(schedule, "", "");
      if (!refusal.empty()) return cards::Text(prompt::TimerTaskUpdateFailedResp(refusal));
      p.ScheduleType = task.ScheduleType;
      p.Time = task.Time;
      p.DaysOfWeek.assign(task.DaysOfWeek.begin(), task.DaysOfWeek.end());
    }
    auto r =
        operate<TimerTaskResult>(ctx, ClientRequests.get(), p, "[timer_task] parse result failed, raw: %v");
    if (!r) {
      log->WithError(r.error())->Error("[timer_task] update operation failed");
      return cards::Text(prompt::TimerTaskUpdateFailedResp(r.error().Text()));
    }
    if (!r->Err.empty()) {
      clientFailed(r->Err);
      return cards::Text(prompt::TimerTaskUpdateFailedResp(r->Err));
    }
    const std::optional<bool> enabled = r->Enabled ? r->Enabled : a.Enabled;
    log->Info(base::Sprintf("[timer_task] task updated successfully, task_id=%s, enabled_set=%v", taskID,
                            enabled.has_value()));
    return cards::Text(prompt::TimerTaskUpdateSuccessResp(taskID, enabled, r->Hint.value_or("")));
  }

  if (action == "delete") {
    if (taskID.empty()) return cards::Text(prompt::TimerTaskMissingTaskIDResp());
    p.TaskID = taskID;
    auto r =
        operate<TimerTaskResult>(ctx, ClientRequests.get(), p, "[timer_task] parse result failed, raw: %v");
    if (!r) {
      log->WithError(r.error())->Error("[timer_task] delete operation failed");
      return cards::Text(prompt::TimerTaskDeleteFailedResp(r.error().Text()));
    }
    if (!r->Err.empty()) {
      clientFailed(r->Err);
      return cards::Text(prompt::TimerTaskDeleteFailedResp(r->Err));
    }
    log->Info(base::Sprintf("[timer_task] task deleted successfully, task_id=%s", taskID));
    return cards::Text(prompt::TimerTaskDeleteSuccessResp(taskID));
  }

  return cards::Text(prompt::TimerTaskInvalidActionResp(action));
}

}  // namespace adk::extagent::toolpack::timer

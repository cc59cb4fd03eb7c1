// Shell, await, approval and timer operations of the local operator.
#include <charconv>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::agent {

namespace {

using adk::extagent::common::BashExecParams;
using quillo::internal::diagnosticlog::SafeText;

constexpr int64_t maxAwaitTokens = 100000000;

bool isTerminationStatus(const std::string& s) {
  return s == "termination_requested" || s == "termination_unconfirmed";
}

struct shBashPayload {
  std::string Command, Brief;
  bool RunInBackground = false;
  std::optional<bool> BrowserPluginEnabled;
  static constexpr std::string_view kRecordName = "shBashPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("run_in_background", s.RunInBackground);
    v("brief", s.Brief);
    v("browser_plugin_enabled", s.BrowserPluginEnabled);
  }
};

struct shAwaitPayload {
  internal::LenientInt TaskID;
  std::string TaskText;
  internal::LenientInt Timeout, MaxTokens;
  internal::LenientInt TerminateKind;  // the kind of terminate
  bool Terminate = false;
  static constexpr std::string_view kRecordName = "shAwaitPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::ReadOnly;
    v("task_id", s.TaskID);
    v("task_id", s.TaskText, ReadOnly);
    v("timeout", s.Timeout);
    v("max_tokens", s.MaxTokens);
    v("terminate", s.TerminateKind, ReadOnly);
    v("terminate", s.Terminate);
  }
};

struct shBashAuth {
  std::string Type, Brief, Command;
  std::vector<std::string> Paths;
  static constexpr std::string_view kRecordName = "shBashAuth";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("brief", s.Brief);
    v("command", s.Command);
    v("paths", s.Paths);
  }
};

// shTimerAnswer is the client's answer to a timer task request: err must be a text.
struct shTimerAnswer {
  std::optional<std::string> Err;
  static constexpr std::string_view kRecordName = "shTimerAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
  }
};

struct bashPayload {
  std::string command;
  bool runInBackground = false;
  std::string brief;
  std::optional<bool> browserMode;
};

base::Result<bashPayload> parseBashExecPayload(const OpValue& v) {
  if (const BashExecParams* p = adk::extagent::common::RecordIn<BashExecParams>(v)) {
    return bashPayload{p->Command, p->RunInBackground, p->Brief, std::nullopt};
  }
  const Json* d = v.Doc();
  if (d && d->is_string()) return bashPayload{d->get<std::string>(), false, "", std::nullopt};
  if (auto m = internal::MapPayload<shBashPayload>(v)) {
    return bashPayload{m->Command, m->RunInBackground, m->Brief, m->BrowserPluginEnabled};
  }
  if (v.IsNone() || (d && d->is_null()))
    return std::unexpected(base::New("bash exec payload must not be nil"));
  return std::unexpected(base::Errorf(
      "bash exec payload must be common.BashExecParams, string, or map, got %s", internal::TypeOf(v)));
}

// bashResultForAgent shapes the runner's answer; the error a termination status hides from the
// map comes back separately so the log line and metrics still count the failure.
Json bashResultForAgent(const std::optional<BashResult>& r, base::Error* hidden) {
  if (!r) return Json{{"err", "bash 执行结果为空"}, {"exit_code", -1}, {"output", ""}};
  Json out = Json::object();
  out["exit_code"] = r->ExitCode;
  out["output"] = r->Output;
  const bool terminated = isTerminationStatus(r->Status);
  if (!r->Error.empty()) {
    if (!terminated) {
      out["err"] = r->Error;
    } else {
      *hidden = base::New(r->Error);
    }
  } else if (terminated) {
    *hidden = base::New(r->Status);
  }
  if (!r->PersistedFilePath.empty()) {
    out["persisted_file_path"] = r->PersistedFilePath;
    out["persisted_file_size"] = r->PersistedFileSize;
  }
  if (r->BackgroundPID != 0 && !terminated) out["background_pid"] = r->BackgroundPID;
  return out;
}

Json awaitResultForAgent(const std::optional<AwaitResult>& r, base::Error* hidden) {
  if (!r)
    return Json{
        {"err", "await_process 执行结果为空"}, {"output", "await_process 执行结果为空"}, {"status", "error"}};
  Json out = Json::object();
  const bool terminated = isTerminationStatus(r->Status);
  if (!terminated) {
    out["err"] = r->Error;
  } else {
    *hidden = base::New(r->Error.empty() ? r->Status : r->Error);
  }
  out["status"] = terminated ? std::string("error") : r->Status;
  out["output"] = r->Output;
  int64_t id = 0;
  auto [p, ec] = std::from_chars(r->TaskID.data(), r->TaskID.data() + r->TaskID.size(), id);
  out["task_id"] = ec == std::errc() && p == r->TaskID.data() + r->TaskID.size() ? id : 0;
  return out;
}

// boundedContext limits ctx to d when d is positive.
std::pair<base::Context, base::CancelFunc> boundedContext(const base::Context& ctx, base::Duration d) {
  if (d > base::Duration::zero()) return base::WithTimeout(ctx, d);
  return {ctx, [] {}};
}

}  // namespace

bool LocalOperator::prepareBrowser(std::optional<bool> browserMode, const std::string& brief) {
  std::shared_ptr<BrowserManager> browser;
  std::string sid;
  bool mode;
  {
    std::lock_guard l(mu_);
    browser = browser_;
    sid = sessionID_;
    mode = browserPluginEnabled_;
  }
  if (browserMode) mode = *browserMode;
  if (browser) {
    browser->SetRequestContext(sid, mode, brief);
    if (mode) browser->RegisterNativeHostSession(sid);
  }
  return mode;
}

void LocalOperator::execBash(const base::Context& ctx, const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) return f.resolveMap(Json{{"err", *reason}, {"output", ""}});
  auto p = parseBashExecPayload(payload);
  if (!p) return f.resolveMap(Json{{"err", p.error().Text()}});
  const bool mode = prepareBrowser(p->browserMode, p->brief);
  std::string runID;
  if (auto md = adk::sandbox::runmeta::FromContext(ctx)) runID = md->RunID;
  SetGroupID(runID);
  if (!bash_) return f.resolveMap(bashResultForAgent(std::nullopt, nullptr));
  BashCommandOptions opts{
      .RunInBackground = p->runInBackground, .Brief = p->brief, .PluginEnabled = mode, .OnCancel = [this] {
        (void)CloseRun();
      }};  // its answer is always false
  auto r = bash_->ExecuteCommand(ctx, p->command, opts);
  if (!r) return f.resolveMap(Json{{"err", r.error().Text()}, {"exit_code", -1}, {"output", ""}}, r.error());
  base::Error hidden;
  Json out = bashResultForAgent(*r, &hidden);
  f.resolveMap(std::move(out), hidden);
}

void LocalOperator::execBashSandbox(const base::Context& ctx, const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) {
    return f.resolveMap(Json{{"err", *reason}, {"exit_code", -1}, {"output", ""}});
  }
  auto p = parseBashExecPayload(payload);
  if (!p) return f.resolveMap(Json{{"err", p.error().Text()}});
  const bool mode = prepareBrowser(p->browserMode, p->brief);
  if (!bash_)
    return f.resolveMap(Json{{"err", "bash executor not configured"}, {"exit_code", -1}, {"output", ""}});
  auto r = bash_->ExecuteSandboxed(ctx, payload, mode);
  if (!r) return f.resolveMap(Json{{"err", r.error().Text()}, {"exit_code", -1}, {"output", ""}});
  f.resolve(std::move(*r));
}

void LocalOperator::execAwait(const base::Context& ctx, const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) {
    return f.resolveMap(Json{{"err", ""}, {"status", "error"}, {"output", *reason}});
  }
  std::string taskText;
  int64_t timeoutSeconds = 0;
  int64_t budget = 0;
  bool terminate = false;
  bool textPayload = false;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    taskText = d->get<std::string>();
    textPayload = true;
  } else if (auto m = internal::MapPayload<shAwaitPayload>(payload)) {
    if (m->TaskID.Type == "string") {
      taskText = m->TaskText;
    } else if (m->TaskID.Value) {
      taskText = std::to_string(*m->TaskID.Value);
    } else {
      return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid task_id type %s", m->TaskID.Type)}});
    }
    if (!m->Timeout.Value) {
      return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid timeout type %s", m->Timeout.Type)}});
    }
    timeoutSeconds = *m->Timeout.Value;
    if (m->MaxTokens.Present) {
      if (!m->MaxTokens.Value) {
        return f.resolveMap(
            Json{{"err", base::Sprintf("await_process: invalid max_tokens type %s", m->MaxTokens.Type)}});
      }
      budget = *m->MaxTokens.Value;
    }
    if (budget < 0) return f.resolveMap(Json{{"err", "await_process: max_tokens 不能为负数"}});
    if (budget > maxAwaitTokens) {
      return f.resolveMap(Json{{"err", ""},
                               {"status", "error"},
                               {"output", base::Sprintf("max_tokens 必须在 1-%d 范围内", maxAwaitTokens)}});
    }
    if (m->TerminateKind.Present) {
      if (m->TerminateKind.Type != "bool") {
        return f.resolveMap(
            Json{{"err", base::Sprintf("await_process: invalid terminate type %s", m->TerminateKind.Type)}});
      }
      terminate = m->Terminate;
    }
  } else {
    return f.resolveMap(Json{{"err", base::Sprintf("await process payload must be string or map, got %s",
                                                   internal::TypeOf(payload))}});
  }
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(taskText.data(), taskText.data() + taskText.size(), id);
  if (taskText.empty() || ec != std::errc() || ptr != taskText.data() + taskText.size()) {
    return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid task_id %q", taskText)}});
  }
  if (id == 0)
    return f.resolveMap(Json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能为 0"}});
  if (id < 0)
    return f.resolveMap(Json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能小于等于 0"}});
  if (textPayload || timeoutSeconds < 1 || timeoutSeconds > 60) {
    return f.resolveMap(Json{{"err", ""}, {"status", "error"}, {"output", "timeout 必须在 1-60 秒范围内"}});
  }
  std::string sid;
  {
    std::lock_guard l(mu_);
    sid = sessionID_;
  }
  if (!processMgr_) return f.resolveMap(awaitResultForAgent(std::nullopt, nullptr));
  auto r = processMgr_->AwaitContextForSessionWithBudget(
      ctx, sid, taskText, std::chrono::seconds(timeoutSeconds),
      AwaitBudget{.MaxTokens = budget < 1 ? 0 : budget, .Terminate = terminate});
  if (!r) {
    return f.resolveMap(
        Json{{"err", r.error().Text()}, {"status", "error"}, {"output", ""}, {"task_id", taskText}},
        r.error());
  }
  base::Error hidden;
  Json out = awaitResultForAgent(*r, &hidden);
  f.resolveMap(std::move(out), hidden);
}

namespace {

// bashAuthPermissionType maps an approval's type, ignoring case ("Write" asks to write too).
std::string bashAuthPermissionType(const std::string& t) {
  if (base::EqualFold(t, "write") || base::EqualFold(t, "permission_write")) return "permission_write";
  if (base::EqualFold(t, "delete") || base::EqualFold(t, "permission_delete")) return "permission_delete";
  return "permission_execute";
}

}  // namespace

void LocalOperator::execBashAuth(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json doc = payload.ToJSON();
  protocol::BashAuthRequest req;
  std::vector<base::Error> mismatches;
  const shBashAuth auth = internal::DocRecord<shBashAuth>(doc, &mismatches);
  // Every member must have its kind, a paths entry that is no text included.
  const bool ok = (doc.is_null() || doc.is_object()) && mismatches.empty();
  const std::string& type = auth.Type;
  req.Brief = auth.Brief;
  req.Command = auth.Command;
  req.Paths = auth.Paths;
  if (!ok) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("bash_auth payload unmarshal failed: %s", internal::TypeOf(payload))},
             {"granted", false}});
  }
  req.Type = bashAuthPermissionType(type);
  BashAuthProvider provider;
  base::Duration limit;
  std::string sid;
  {
    std::lock_guard l(mu_);
    provider = bashAuthProvider_;
    limit = bashAuthTimeout_;
    sid = sessionID_;
  }
  if (!provider) {
    printf(base::Sprintf("[bash_auth] Desktop 审批处理器未配置，拒绝命令: %q", SafeText(req.Command)));
    return f.resolveMap(Json{{"err", ""}, {"granted", false}});
  }
  auto [callCtx, cancel] = boundedContext(ctx, limit);
  auto granted = provider(callCtx, sid, req);
  cancel();
  if (!granted) {
    printf(base::Sprintf("[bash_auth] Desktop 审批失败，默认拒绝: %s", SafeText(granted.error().Text())));
    return f.resolveMap(Json{{"err", ""}, {"granted", false}});
  }
  f.resolveMap(Json{{"err", ""}, {"granted", *granted}});
}

void LocalOperator::execTimerTask(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object()) {
    return f.resolveMap(Json{{"err", base::Sprintf("timer_task payload must be map[string]any, got %s",
                                                   internal::TypeOf(payload))}});
  }
  auto req = protocol::NewTimerTaskRequest(*m);
  if (!req) return f.resolveMap(Json{{"err", req.error().Text()}});
  TimerTaskProvider provider;
  base::Duration limit;
  std::string sid;
  {
    std::lock_guard l(mu_);
    provider = timerTaskProvider_;
    limit = timerTaskTimeout_;
    sid = sessionID_;
  }
  if (!provider) return f.resolveMap(Json{{"err", "Desktop 定时任务处理器未配置"}});
  auto [callCtx, cancel] = boundedContext(ctx, limit);
  auto resp = provider(callCtx, sid, *req);
  cancel();
  if (!resp) {
    printf(base::Sprintf("[timer_task] Desktop 请求失败: %s", SafeText(resp.error().Text())));
    if (base::Is(resp.error(), base::DeadlineExceeded) || base::Is(resp.error(), base::Canceled)) {
      return f.resolveMap(
          Json{{"err", "定时任务请求超时或被取消，结果未知；请先使用 action=list 确认后再重试"},
               {"status", "outcome_unknown"}});
    }
    return f.resolveMap(Json{{"err", resp.error().Text()}});
  }
  Json& body = resp->Payload;
  if (body.is_null()) return f.resolveMap(Json{{"err", "Desktop 定时任务响应为空"}});
  std::vector<base::Error> mismatches;
  if (!internal::DocRecord<shTimerAnswer>(body, &mismatches).Err || !mismatches.empty())
    return f.resolveMap(Json{{"err", "Desktop 定时任务响应缺少 err 字段"}});
  f.resolveMap(std::move(body));
}

}  // namespace quillo::core::agent

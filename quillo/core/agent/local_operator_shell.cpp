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

bool isTerminationStatus(const std::string& s) { return s == "termination_requested" || s == "termination_unconfirmed"; }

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
  if (const Json* m = internal::Map(v)) {
    return bashPayload{internal::Text(m, "command"), internal::Flag(m, "run_in_background").value_or(false),
                       internal::Text(m, "brief"), internal::Flag(m, "browser_plugin_enabled")};
  }
  if (v.IsNone() || (d && d->is_null())) return std::unexpected(base::New("bash exec payload must not be nil"));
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
  if (!r) return Json{{"err", "await_process 执行结果为空"}, {"output", "await_process 执行结果为空"}, {"status", "error"}};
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

void LocalOperator::execBash(const base::Context& ctx, const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) return f.resolveMap(Json{{"err", *reason}, {"output", ""}});
  auto p = parseBashExecPayload(payload);
  if (!p) return f.resolveMap(Json{{"err", p.error().Text()}});
  std::shared_ptr<BrowserManager> browser;
  std::string sid;
  bool mode;
  {
    std::lock_guard l(mu_);
    browser = browser_;
    sid = sessionID_;
    mode = browserPluginEnabled_;
  }
  if (p->browserMode) mode = *p->browserMode;
  if (browser) {
    browser->SetRequestContext(sid, mode, p->brief);
    if (mode) browser->RegisterNativeHostSession(sid);
  }
  std::string runID;
  if (auto md = adk::sandbox::runmeta::FromContext(ctx)) runID = md->RunID;
  SetGroupID(runID);
  if (!bash_) return f.resolveMap(bashResultForAgent(std::nullopt, nullptr));
  BashCommandOptions opts{.RunInBackground = p->runInBackground,
                          .Brief = p->brief,
                          .PluginEnabled = mode,
                          .OnCancel = [this] { (void)CloseRun(); }};  // its answer is always false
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
  std::shared_ptr<BrowserManager> browser;
  std::string sid;
  bool mode;
  {
    std::lock_guard l(mu_);
    browser = browser_;
    sid = sessionID_;
    mode = browserPluginEnabled_;
  }
  if (p->browserMode) mode = *p->browserMode;
  if (browser) {
    browser->SetRequestContext(sid, mode, p->brief);
    if (mode) browser->RegisterNativeHostSession(sid);
  }
  if (!bash_) return f.resolveMap(Json{{"err", "bash executor not configured"}, {"exit_code", -1}, {"output", ""}});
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
  } else if (const Json* m = internal::Map(payload)) {
    const Json* id = internal::Member(m, "task_id");
    if (id && id->is_string()) {
      taskText = id->get<std::string>();
    } else if (auto n = internal::Integer(id)) {
      taskText = std::to_string(*n);
    } else {
      return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid task_id type %s", internal::TypeOfJSON(id))}});
    }
    const Json* t = internal::Member(m, "timeout");
    auto tn = internal::Integer(t);
    if (!tn) {
      return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid timeout type %s", internal::TypeOfJSON(t))}});
    }
    timeoutSeconds = *tn;
    const Json* mt = internal::Member(m, "max_tokens");
    if (mt && !mt->is_null()) {
      auto n = internal::Integer(mt);
      if (!n) {
        return f.resolveMap(
            Json{{"err", base::Sprintf("await_process: invalid max_tokens type %s", internal::TypeOfJSON(mt))}});
      }
      budget = *n;
    }
    if (budget < 0) return f.resolveMap(Json{{"err", "await_process: max_tokens 不能为负数"}});
    if (budget > maxAwaitTokens) {
      return f.resolveMap(
          Json{{"err", ""}, {"status", "error"}, {"output", base::Sprintf("max_tokens 必须在 1-%d 范围内", maxAwaitTokens)}});
    }
    const Json* term = internal::Member(m, "terminate");
    if (term && !term->is_null()) {
      if (!term->is_boolean()) {
        return f.resolveMap(
            Json{{"err", base::Sprintf("await_process: invalid terminate type %s", internal::TypeOfJSON(term))}});
      }
      terminate = term->get<bool>();
    }
  } else {
    return f.resolveMap(
        Json{{"err", base::Sprintf("await process payload must be string or map, got %s", internal::TypeOf(payload))}});
  }
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(taskText.data(), taskText.data() + taskText.size(), id);
  if (taskText.empty() || ec != std::errc() || ptr != taskText.data() + taskText.size()) {
    return f.resolveMap(Json{{"err", base::Sprintf("await_process: invalid task_id %q", taskText)}});
  }
  if (id == 0) return f.resolveMap(Json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能为 0"}});
  if (id < 0) return f.resolveMap(Json{{"err", ""}, {"status", "not_found"}, {"output", "task_id 不能小于等于 0"}});
  if (textPayload || timeoutSeconds < 1 || timeoutSeconds > 60) {
    return f.resolveMap(Json{{"err", ""}, {"status", "error"}, {"output", "timeout 必须在 1-60 秒范围内"}});
  }
  std::string sid;
  {
    std::lock_guard l(mu_);
    sid = sessionID_;
  }
  if (!processMgr_) return f.resolveMap(awaitResultForAgent(std::nullopt, nullptr));
  auto r = processMgr_->AwaitContextForSessionWithBudget(ctx, sid, taskText, std::chrono::seconds(timeoutSeconds),
                                                         AwaitBudget{.MaxTokens = budget < 1 ? 0 : budget,
                                                                     .Terminate = terminate});
  if (!r) {
    return f.resolveMap(Json{{"err", r.error().Text()}, {"status", "error"}, {"output", ""}, {"task_id", taskText}},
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
  bool ok = doc.is_null() || doc.is_object();
  std::string type;
  if (ok && doc.is_object()) {
    auto readText = [&](const char* key, std::string& out) {
      const Json* m = internal::Member(&doc, key);
      if (!m || m->is_null()) return;
      if (!m->is_string()) {
        ok = false;
        return;
      }
      out = m->get<std::string>();
    };
    readText("type", type);
    readText("brief", req.Brief);
    readText("command", req.Command);
    if (const Json* paths = internal::Member(&doc, "paths"); paths && !paths->is_null()) {
      if (!paths->is_array()) ok = false;
      for (const auto& p : ok ? *paths : Json::array()) {
        if (!p.is_string()) {
          ok = false;
          break;
        }
        req.Paths.push_back(p.get<std::string>());
      }
    }
  }
  if (!ok) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("bash_auth payload unmarshal failed: %s", internal::TypeOf(payload))}, {"granted", false}});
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
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("timer_task payload must be map[string]any, got %s", internal::TypeOf(payload))}});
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
      return f.resolveMap(Json{{"err", "定时任务请求超时或被取消，结果未知；请先使用 action=list 确认后再重试"},
                               {"status", "outcome_unknown"}});
    }
    return f.resolveMap(Json{{"err", resp.error().Text()}});
  }
  Json& body = resp->Payload;
  if (body.is_null()) return f.resolveMap(Json{{"err", "Desktop 定时任务响应为空"}});
  const Json* err = internal::Member(&body, "err");
  if (!err || !err->is_string()) return f.resolveMap(Json{{"err", "Desktop 定时任务响应缺少 err 字段"}});
  f.resolveMap(std::move(body));
}

}  // namespace quillo::core::agent

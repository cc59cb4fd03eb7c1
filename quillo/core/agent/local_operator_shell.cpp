// The shell family of the local operator: commands, sandboxed commands and waits.
#include <charconv>
#include <nlohmann/json.hpp>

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

struct bashPayload {
  std::string command;
  bool runInBackground = false;
  std::string brief;
  std::optional<bool> browserMode;
};

// sandboxParamsRecord is a sandboxed command's arguments, read strictly.
struct sandboxParamsRecord {
  SandboxBashParams P;
  static constexpr std::string_view kRecordName = "sandboxBashParams";
  static constexpr std::string_view kRecordPackage = "shell";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.P.Command);
    v("run_in_background", s.P.RunInBackground);
    v("brief", s.P.Brief);
  }
};

base::Result<SandboxBashParams> sandboxParams(const OpValue& raw) {
  sandboxParamsRecord rec;
  if (auto err = base::record::Unmarshal(internal::PayloadText(raw.ToJSON()), rec)) return std::unexpected(err);
  return std::move(rec.P);
}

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

}  // namespace

namespace internal {

// ShellAnswer is a shell command's answer with the members it has: the operation's map writes
// just those, the typed call reads them into the record as the map would have been read.
struct ShellAnswer {
  std::optional<std::string> Err;
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Output;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  int64_t BackgroundPID = 0;

  Json Map() && {
    Json out = Json::object();
    if (Err) out["err"] = std::move(*Err);
    if (ExitCode) out["exit_code"] = *ExitCode;
    if (Output) out["output"] = std::move(*Output);
    if (!PersistedFilePath.empty()) {
      out["persisted_file_path"] = std::move(PersistedFilePath);
      out["persisted_file_size"] = PersistedFileSize;
    }
    if (BackgroundPID != 0) out["background_pid"] = BackgroundPID;
    return out;
  }
  adk::extagent::common::SandboxBashResult Record() && {
    adk::extagent::common::SandboxBashResult out;
    out.Err = std::move(Err).value_or("");
    out.ExitCode = ExitCode.value_or(0);
    out.Output = std::move(Output).value_or("");
    out.PersistedFilePath = std::move(PersistedFilePath);
    out.PersistedFileSize = PersistedFileSize;
    out.BackgroundPID = BackgroundPID;
    return out;
  }
};

// AwaitAnswer is a wait's answer with the members it has. The operation's map names the task of
// a failed wait by its text; the typed call's record names it by its number.
struct AwaitAnswer {
  std::optional<std::string> Err;
  std::optional<std::string> Status;
  std::optional<std::string> Output;
  std::optional<int64_t> TaskID;
  std::optional<std::string> TaskText;  // written instead of TaskID when set

  Json Map() && {
    Json out = Json::object();
    if (Err) out["err"] = std::move(*Err);
    if (Status) out["status"] = std::move(*Status);
    if (Output) out["output"] = std::move(*Output);
    if (TaskText) {
      out["task_id"] = std::move(*TaskText);
    } else if (TaskID) {
      out["task_id"] = *TaskID;
    }
    return out;
  }
  adk::extagent::common::AwaitResult Record() && {
    adk::extagent::common::AwaitResult out;
    out.Err = std::move(Err).value_or("");
    out.Status = std::move(Status).value_or("");
    out.Output = std::move(Output).value_or("");
    out.TaskID = TaskID.value_or(0);
    return out;
  }
};

}  // namespace internal

namespace {

// bashResultForAgent shapes the runner's answer; the error a termination status hides from the
// answer comes back separately so the log line and metrics still count the failure.
internal::ShellAnswer bashResultForAgent(const std::optional<BashResult>& r, base::Error* hidden) {
  if (!r) return {.Err = "bash 执行结果为空", .ExitCode = -1, .Output = ""};
  internal::ShellAnswer out{.ExitCode = r->ExitCode, .Output = r->Output};
  const bool terminated = isTerminationStatus(r->Status);
  if (!r->Error.empty()) {
    if (!terminated) {
      out.Err = r->Error;
    } else {
      *hidden = base::New(r->Error);
    }
  } else if (terminated) {
    *hidden = base::New(r->Status);
  }
  if (!r->PersistedFilePath.empty()) {
    out.PersistedFilePath = r->PersistedFilePath;
    out.PersistedFileSize = r->PersistedFileSize;
  }
  if (r->BackgroundPID != 0 && !terminated) out.BackgroundPID = r->BackgroundPID;
  return out;
}

}  // namespace

namespace {

// taskNumber is a task id text as a number, or 0 when it is none.
int64_t taskNumber(const std::string& text) {
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && p == text.data() + text.size() ? id : 0;
}

internal::AwaitAnswer awaitResultForAgent(const std::optional<AwaitResult>& r, base::Error* hidden) {
  if (!r) {
    return {.Err = "await_process 执行结果为空", .Status = "error", .Output = "await_process 执行结果为空"};
  }
  internal::AwaitAnswer out;
  const bool terminated = isTerminationStatus(r->Status);
  if (!terminated) {
    out.Err = r->Error;
  } else {
    *hidden = base::New(r->Error.empty() ? r->Status : r->Error);
  }
  out.Status = terminated ? std::string("error") : r->Status;
  out.Output = r->Output;
  out.TaskID = taskNumber(r->TaskID);
  return out;
}

// awaitBudgetRefusal answers a token budget out of range.
std::optional<internal::AwaitAnswer> awaitBudgetRefusal(int64_t budget) {
  if (budget < 0) return internal::AwaitAnswer{.Err = "await_process: max_tokens 不能为负数"};
  if (budget > maxAwaitTokens) {
    return internal::AwaitAnswer{
        .Err = "", .Status = "error", .Output = base::Sprintf("max_tokens 必须在 1-%d 范围内", maxAwaitTokens)};
  }
  return std::nullopt;
}

}  // namespace

bool LocalOperator::prepareBrowser(std::optional<bool> browserMode, const std::string& brief) {
  const std::shared_ptr<BrowserManager>& browser = browser_;
  const std::string& sid = sessionID_;
  bool mode;
  {
    std::lock_guard l(mu_);
    mode = browserPluginEnabled_;
  }
  if (browserMode) mode = *browserMode;
  if (browser) {
    browser->SetRequestContext(sid, mode, brief);
    if (mode) browser->RegisterNativeHostSession(sid);
  }
  return mode;
}

internal::ShellAnswer LocalOperator::bash(const base::Context& ctx, const std::string& command,
                                          bool runInBackground, const std::string& brief,
                                          std::optional<bool> browserMode, base::Error& metricErr) {
  const bool mode = prepareBrowser(browserMode, brief);
  std::string runID;
  if (auto md = adk::sandbox::runmeta::FromContext(ctx)) runID = md->RunID;
  SetGroupID(runID);
  if (!bash_) return bashResultForAgent(std::nullopt, nullptr);
  // A cancelled command still ends the run's browser sessions: under the command's values, not
  // its cancellation.
  BashCommandOptions opts{
      .RunInBackground = runInBackground, .Brief = brief, .PluginEnabled = mode, .OnCancel = [this, ctx] {
        (void)CloseRun(base::WithoutCancel(ctx));
      }};  // its answer is always false
  auto r = bash_->ExecuteCommand(ctx, command, opts);
  if (!r) {
    metricErr = r.error();
    return {.Err = r.error().Text(), .ExitCode = -1, .Output = ""};
  }
  return bashResultForAgent(*r, &metricErr);
}

template <>
void LocalOperator::serve(op<adk::extagent::common::BashExecOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) return f.resolveMap(Json{{"err", *reason}, {"output", ""}});
  auto p = parseBashExecPayload(payload);
  if (!p) return f.resolveMap(Json{{"err", p.error().Text()}});
  base::Error hidden;
  Json out = bash(ctx, p->command, p->runInBackground, p->brief, p->browserMode, hidden).Map();
  f.resolveMap(std::move(out), hidden);
}

template <>
base::Result<adk::extagent::common::SandboxBashResult> LocalOperator::typed<adk::extagent::common::BashExecOp>(
    const base::Context& ctx, const adk::extagent::common::BashExecParams& p) {
  return runTask<adk::extagent::common::SandboxBashResult>(
      ctx, adk::extagent::common::BashExecOp::Kind,
      [this, p](const base::Context& ctx, base::Error& metricErr) {
        if (auto reason = executionBlockedReason())
          return internal::ShellAnswer{.Err = *reason, .Output = ""}.Record();
        return bash(ctx, p.Command, p.RunInBackground, p.Brief, std::nullopt, metricErr).Record();
      });
}

std::optional<internal::ShellAnswer> LocalOperator::bashSandboxRefusal(const std::string& brief,
                                                                       std::optional<bool> browserMode,
                                                                       bool& mode) {
  mode = prepareBrowser(browserMode, brief);
  if (!bash_)
    return internal::ShellAnswer{.Err = "bash executor not configured", .ExitCode = -1, .Output = ""};
  return std::nullopt;
}

template <>
void LocalOperator::serve(op<adk::extagent::common::BashExecSandboxOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) {
    return f.resolveMap(Json{{"err", *reason}, {"exit_code", -1}, {"output", ""}});
  }
  auto p = parseBashExecPayload(payload);
  if (!p) return f.resolveMap(Json{{"err", p.error().Text()}});
  bool mode = false;
  if (auto refused = bashSandboxRefusal(p->brief, p->browserMode, mode))
    return f.resolveMap(std::move(*refused).Map());
  // The arguments that do not read strictly answer an err with exit code -1.
  auto params = sandboxParams(payload);
  adk::extagent::common::SandboxBashResult r;
  if (params) {
    r = bash_->ExecuteSandboxed(ctx, *params, mode);
  } else {
    r.Err = params.error().Text();
    r.ExitCode = -1;
  }
  f.resolve(adk::extagent::common::RecordValue(std::move(r)));
}

template <>
base::Result<adk::extagent::common::SandboxBashResult> LocalOperator::typed<adk::extagent::common::BashExecSandboxOp>(
    const base::Context& ctx, const adk::extagent::common::BashExecParams& p) {
  using adk::extagent::common::SandboxBashResult;
  return runTask<SandboxBashResult>(
      ctx, adk::extagent::common::BashExecSandboxOp::Kind, [this, p](const base::Context& ctx, base::Error&) {
        if (auto reason = executionBlockedReason())
          return internal::ShellAnswer{.Err = *reason, .ExitCode = -1, .Output = ""}.Record();
        bool mode = false;
        if (auto refused = bashSandboxRefusal(p.Brief, std::nullopt, mode))
          return std::move(*refused).Record();
        return bash_->ExecuteSandboxed(
            ctx, {.Command = p.Command, .RunInBackground = p.RunInBackground, .Brief = p.Brief}, mode);
      });
}

template <>
void LocalOperator::serve(op<adk::extagent::common::AwaitProcessOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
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
    if (auto refused = awaitBudgetRefusal(budget)) return f.resolveMap(std::move(*refused).Map());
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
  base::Error hidden;
  Json out = awaitProcess(ctx, taskText, timeoutSeconds, budget, terminate, textPayload, hidden).Map();
  f.resolveMap(std::move(out), hidden);
}

template <>
base::Result<adk::extagent::common::AwaitResult> LocalOperator::typed<adk::extagent::common::AwaitProcessOp>(
    const base::Context& ctx, const adk::extagent::common::AwaitExecParams& p) {
  return runTask<adk::extagent::common::AwaitResult>(
      ctx, adk::extagent::common::AwaitProcessOp::Kind,
      [this, p](const base::Context& ctx, base::Error& metricErr) {
        if (auto reason = executionBlockedReason())
          return internal::AwaitAnswer{.Err = "", .Status = "error", .Output = *reason}.Record();
        if (auto refused = awaitBudgetRefusal(p.MaxTokens)) return std::move(*refused).Record();
        return awaitProcess(ctx, std::to_string(p.TaskID), p.Timeout, p.MaxTokens, p.Terminate, false, metricErr)
            .Record();
      });
}

internal::AwaitAnswer LocalOperator::awaitProcess(const base::Context& ctx, const std::string& taskText,
                                                  int64_t timeoutSeconds, int64_t budget, bool terminate,
                                                  bool textPayload, base::Error& metricErr) {
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(taskText.data(), taskText.data() + taskText.size(), id);
  if (taskText.empty() || ec != std::errc() || ptr != taskText.data() + taskText.size()) {
    return {.Err = base::Sprintf("await_process: invalid task_id %q", taskText)};
  }
  if (id == 0) return {.Err = "", .Status = "not_found", .Output = "task_id 不能为 0"};
  if (id < 0) return {.Err = "", .Status = "not_found", .Output = "task_id 不能小于等于 0"};
  if (textPayload || timeoutSeconds < 1 || timeoutSeconds > 60) {
    return {.Err = "", .Status = "error", .Output = "timeout 必须在 1-60 秒范围内"};
  }
  const std::string& sid = sessionID_;
  if (!processMgr_) return awaitResultForAgent(std::nullopt, nullptr);
  auto r = processMgr_->AwaitContextForSessionWithBudget(
      ctx, sid, taskText, std::chrono::seconds(timeoutSeconds),
      AwaitBudget{.MaxTokens = budget < 1 ? 0 : budget, .Terminate = terminate});
  if (!r) {
    metricErr = r.error();
    return {.Err = r.error().Text(), .Status = "error", .Output = "", .TaskID = id, .TaskText = taskText};
  }
  return awaitResultForAgent(*r, &metricErr);
}

}  // namespace quillo::core::agent

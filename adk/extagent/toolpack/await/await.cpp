#include "adk/extagent/toolpack/await/await.h"

#include <optional>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/shell/shell.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::await {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace v3 = rer_over::ollmagent::agui::v3;

agents::ToolOutput textOut(std::string s) { return {llm::MakeContent<llm::TextContent>(std::move(s)), {}}; }

template <class T>
v3::Value jsonValue(const T& rec) {
  return v3::RawJSON{base::record::Marshal(rec).value()};
}

// rawArgs is the argument object as members (key, JSON text, the text value when the member is
// a JSON string), so that members can be replaced before the object is decoded.
class rawArgs {
 public:
  struct member {
    std::string Key;
    std::string Raw;
    std::optional<std::string> Str;
  };
  explicit rawArgs(const agents::ToolArguments& args) {
    for (const auto& k : args.Keys()) members_.push_back({k, args.JSON(k).value_or("null"), args.String(k)});
  }
  const member* Get(std::string_view key) const {
    for (const auto& m : members_)
      if (m.Key == key) return &m;
    return nullptr;
  }
  std::optional<std::string> String(std::string_view key) const {
    auto* m = Get(key);
    return m ? m->Str : std::nullopt;
  }
  void Set(std::string_view key, std::string raw, std::optional<std::string> str = std::nullopt) {
    for (auto& m : members_) {
      if (m.Key == key) {
        m.Raw = std::move(raw);
        m.Str = std::move(str);
        return;
      }
    }
    members_.push_back({std::string(key), std::move(raw), std::move(str)});
  }
  std::string JSON() const {
    std::string out = "{";
    for (const auto& m : members_) {
      if (out.size() > 1) out += ",";
      out += base::Sprintf("%q:", m.Key) + m.Raw;
    }
    return out + "}";
  }

 private:
  std::vector<member> members_;
};

// parseArgs reads integers and the flag given as texts, then decodes the object; the failure is
// the text for AwaitInvalidParamsResp.
base::Result<AwaitToolArguments> parseArgs(rawArgs& raw) {
  for (std::string_view key : {"task_id", "timeout", "max_tokens"}) {
    auto s = raw.String(key);
    if (!s) continue;
    auto n = base::ParseInt(base::TrimSpace(*s));
    if (!n) return std::unexpected(base::New(base::Sprintf("%s 必须是整数: %q", key, *s)));
    raw.Set(key, base::FormatInt(*n));
  }
  if (auto s = raw.String("terminate")) {
    auto b = base::ParseBool(base::TrimSpace(*s));
    if (!b) return std::unexpected(base::New(base::Sprintf("terminate 必须是 true 或 false: %q", *s)));
    raw.Set("terminate", *b ? "true" : "false");
  }
  auto decoded = base::record::Decode<AwaitToolArguments>(raw.JSON());
  if (!decoded) return std::unexpected(decoded.error());
  return *decoded;
}

// validate gives the first problem of the arguments, or "".
std::string validate(const AwaitToolArguments& a) {
  if (a.TaskID <= 0) return "task_id 必须大于 0";
  if (a.Timeout <= 0 || a.Timeout > MaxAwaitTimeout) return base::Sprintf("timeout 必须在 1-%d 秒范围内", MaxAwaitTimeout);
  if (a.MaxTokens < 0) return "max_tokens 不能为负数";
  return "";
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

llm::Function AwaitTool::Signature() const {
  const bool subagents = Runtime != nullptr;
  const int64_t maxTimeout = MaxAwaitTimeout;
  // The shipped texts, for the subagents' runtime or the shell's, with the timeout's bound.
  return agents::KeptSignature(std::pair{subagents, maxTimeout}, [subagents, maxTimeout] {
    llm::Function f;
    f.Name = "await";
    f.Description = subagents ? prompt::SubagentAwaitToolDesc(maxTimeout) : prompt::AwaitToolDesc(maxTimeout);
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::AwaitBriefArgDesc()});
    props->Set("task_id", subagents ? llm::ObjectProperty{.Type = "string", .Description = prompt::SubagentAwaitTaskIDArgDesc()}
                                  : llm::ObjectProperty{.Type = "integer", .Description = prompt::AwaitTaskIDArgDesc()});
    props->Set("timeout",
               llm::ObjectProperty{.Type = "integer", .Description = prompt::AwaitTimeoutArgDesc(maxTimeout)});
    props->Set("max_tokens", llm::ObjectProperty{.Type = "integer", .Description = prompt::AwaitMaxTokensArgDesc()});
    props->Set("terminate", llm::ObjectProperty{.Type = "boolean", .Description = prompt::AwaitTerminateArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"task_id", "timeout", "brief"};
    return f;
  });
}

int64_t AwaitTool::recordAwaitTimeout(int64_t taskID) {
  std::lock_guard l(awaitMu_);
  return ++awaitTimeoutCount_[taskID];
}

void AwaitTool::clearAwaitTimeout(int64_t taskID) {
  std::lock_guard l(awaitMu_);
  awaitTimeoutCount_.erase(taskID);
}

agents::ToolOutput AwaitTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  if (auto tid = args.String("task_id"); tid && base::TrimSpace(*tid).starts_with("subagent_"))
    return textOut(callSubagent(ctx, args, *tid));
  auto log = logs::WithContext(ctx);

  std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  if (id.empty()) id = runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  const std::string parent = State ? State->CurrentParentID : runctx::ParentID(ctx);
  v3::Component comp(id, parent, "c_bash");

  rawArgs raw(args);
  if (!raw.Get("task_id"))
    if (auto* pid = raw.Get("background_pid")) raw.Set("task_id", pid->Raw, pid->Str);
  bool clamp = false;
  if (!raw.Get("timeout")) {
    if (auto* sec = raw.Get("timeout_sec")) {
      raw.Set("timeout", sec->Raw, sec->Str);
      clamp = true;
    }
  }
  if (auto tid = raw.String("task_id"); tid && ResolveTaskID && !isDecimal(*tid)) {
    auto resolved = ResolveTaskID(ctx, *tid);
    if (!resolved) {
      log->Warnf("AwaitTool: resolve historical task ID failed: %v", resolved.error());
      return textOut(prompt::AwaitInvalidParamsResp(base::Sprintf("task_id 必须是整数: %q", *tid)));
    }
    raw.Set("task_id", base::FormatInt(*resolved));
  }
  auto parsed = parseArgs(raw);
  if (!parsed) {
    log->Debugf("AwaitTool: parse arguments failed: %v", parsed.error());
    return textOut(prompt::AwaitInvalidParamsResp(parsed.error().Text()));
  }
  AwaitToolArguments a = *parsed;
  if (clamp) {
    if (a.Timeout < 1) a.Timeout = 10;
    if (a.Timeout > MaxAwaitTimeout) a.Timeout = MaxAwaitTimeout;
  }
  if (std::string problem = validate(a); !problem.empty()) {
    log->Warnf("AwaitTool: invalid arguments: task_id=%d timeout=%d", a.TaskID, a.Timeout);
    return textOut(prompt::AwaitInvalidParamsResp(problem));
  }

  ch.Send(comp.Start(jsonValue(shell::BashToolArguments{.Command = base::Sprintf("sleep %d", a.Timeout), .Brief = a.Brief})));
  log->Debugf("AwaitTool: waiting for task_id=%d timeout=%d", a.TaskID, a.Timeout);
  const common::AwaitExecParams params{
      .TaskID = a.TaskID, .Timeout = a.Timeout, .MaxTokens = a.MaxTokens, .Terminate = a.Terminate};
  base::Result<common::AwaitResult> got = Await   ? Await(ctx, params)
                                          : Shell ? common::Run<common::AwaitProcessOp>(*Shell, ctx, params)
                                                  : std::unexpected(base::New("await host is not available"));
  auto end = [&](std::string output) {
    ch.Send(comp.End(jsonValue(bash::BashExecEndPayload{.Output = std::move(output)})));
  };
  if (!got) {
    log->Warnf("AwaitTool: ExecAwaitProcess error: %v", got.error());
    end(got.error().Text());
    return textOut(prompt::AwaitExecErrorResp(got.error().Text()));
  }
  const common::AwaitResult& r = *got;
  if (r.Status == "terminated" && r.Err.starts_with("signal: ")) {
    // Ended by a signal from outside: told as an ended task, with the signal.
    clearAwaitTimeout(a.TaskID);
    end(r.Output);
    return textOut(prompt::AwaitTerminatedResp(r.Output.empty() ? r.Err : r.Output + "\n" + r.Err, false));
  }
  if (!r.Err.empty()) {
    log->Warnf("AwaitTool: client error: %s", r.Err);
    end(r.Err);
    return textOut(prompt::AwaitExecErrorResp(r.Err));
  }
  runctx::NotifyToolOutput(ctx, "await_process", r.Output, true);
  end(r.Output);
  if (r.Status == "completed") {
    clearAwaitTimeout(a.TaskID);
    return textOut(prompt::AwaitCompletedResp(r.Output, false));
  }
  if (r.Status == "terminated") {
    clearAwaitTimeout(a.TaskID);
    return textOut(prompt::AwaitTerminatedResp(r.Output, false));
  }
  if (r.Status == "timeout") {
    const prompt::AwaitTimeoutRespParams p{
        .TaskID = a.TaskID, .Timeout = a.Timeout, .Output = r.Output, .AwaitCount = recordAwaitTimeout(a.TaskID)};
    return textOut(TimeoutRenderer ? TimeoutRenderer(p) : prompt::AwaitTimeoutResp(p));
  }
  if (r.Status == "output_limit") return textOut(prompt::AwaitOutputLimitResp(r.Output, false));
  if (r.Status == "cancelled") return textOut(prompt::AwaitCancelledResp(r.Output));
  if (r.Status == "not_found") return textOut(prompt::AwaitNotFoundResp(a.TaskID));
  if (r.Status == "error") {
    log->Warnf("AwaitTool: executor error: %s", r.Output);
    return textOut(prompt::AwaitExecErrorResp(r.Output));
  }
  log->Warnf("AwaitTool: unknown status: %s", r.Status);
  return textOut(base::Sprintf("未知状态: %s", r.Status));
}

std::string AwaitTool::callSubagent(const base::Context& ctx, const agents::ToolArguments& args,
                                    const std::string& taskID) {
  const std::string_view trimmed = base::TrimSpace(taskID);
  const std::string subID(base::TrimSpace(trimmed.substr(std::string_view("subagent_").size())));
  if (subID.empty()) return prompt::AwaitInvalidParamsResp("子代理 task_id 格式无效");
  if (!Runtime) return prompt::AwaitInvalidParamsResp("当前环境不支持等待子代理");
  rawArgs raw(args);
  raw.Set("task_id", "1");
  auto parsed = parseArgs(raw);
  if (!parsed) return prompt::AwaitInvalidParamsResp(parsed.error().Text());
  if (std::string problem = validate(*parsed); !problem.empty()) return prompt::AwaitInvalidParamsResp(problem);
  auto snap = Runtime->GetSubagent(ctx, subID);
  if (!snap) return prompt::AwaitSubagentNotFoundResp(taskID);
  SubagentSnapshot s = *snap;
  if (s.Status != "done" && s.Status != "error" && s.Status != "interrupted") {
    auto [waitCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(parsed->Timeout));
    auto waited = Runtime->WaitSubagent(waitCtx, subID);
    const bool expired = waitCtx.Err() && base::Is(waitCtx.Err(), base::DeadlineExceeded);
    cancel();
    if (!waited) {
      if (base::Is(waited.error(), base::DeadlineExceeded) || expired)
        return prompt::AwaitSubagentTimeoutResp(taskID, parsed->Timeout);
      return prompt::AwaitSubagentErrorResp(taskID, waited.error().Text());
    }
    s = *waited;
  }
  const std::string_view session = base::TrimSpace(s.SessionID);
  return prompt::AwaitSubagentResultResp(session.empty() ? "" : "subagent_" + std::string(session), s.Brief,
                                         s.SubagentType, s.Status, s.Summary);
}

}  // namespace adk::extagent::toolpack::await

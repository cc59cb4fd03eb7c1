#include "adk/quillo-harness/agents/quilloperch/messages/history/emit.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "adk/extagent/pptxtemplate/pptx_template.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/extagent/toolpack/file/file.h"
#include "adk/extagent/toolpack/plan/create_plan.h"
#include "adk/extagent/toolpack/plan/plan_markdown.h"
#include "adk/extagent/toolpack/shell/shell.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace agents = rer_over::ollmagent::agents;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace shell = adk::extagent::toolpack::shell;
namespace bashpkg = adk::extagent::toolpack::bash;
namespace filepkg = adk::extagent::toolpack::file;
namespace plan = adk::extagent::toolpack::plan;

// effectOutbox stands in for the run's channel while the effects run: it keeps what they send.
class effectOutbox final : public agents::Channel {
 public:
  explicit effectOutbox(agents::Channel& target) : target_(target) {}
  base::Context Context() const override { return target_.Context(); }
  void Send(agents::Message msg) override {
    std::lock_guard l(mu_);
    messages_.push_back(std::move(msg));
  }
  // deliver sends what was kept to the run's channel, in order.
  void deliver() {
    std::vector<agents::Message> out;
    {
      std::lock_guard l(mu_);
      out.swap(messages_);
    }
    for (auto& m : out) target_.Send(std::move(m));
  }

 private:
  agents::Channel& target_;
  std::mutex mu_;
  std::vector<agents::Message> messages_;
};

template <class T>
v3::Value recordValue(const T& rec) {
  return v3::RawJSON{base::record::Marshal(rec).value_or("null")};
}

void emitComponent(agents::Channel& ch, ec::ExecutionContextManager& mgr, const std::string& parentID,
                   std::string_view type, v3::Value start, v3::Value end) {
  v3::Component c(mgr.Manager().ID(), parentID, std::string(type));
  ch.Send(c.Start(std::move(start)));
  ch.Send(c.End(std::move(end)));
}

terminalApprovalOutcome interrupted() {
  return {.state = ToolOutcomeInterrupted, .content = OneTextContent(std::string(MissingOutcomeText))};
}

std::string deniedList(const std::vector<bashpkg::checker::ImpactedCmd>& denied) {
  std::vector<std::string> parts;
  for (const auto& d : denied) parts.push_back("{" + d.Command + " " + d.Position + " " + d.Reason + "}");
  return "[" + base::Join(parts, " ") + "]";
}

struct effectRun {
  const base::Context& ctx;
  agents::Channel* ch;
  HistoryState* state;
  const CompileDeps& deps;

  std::string parentID() const { return state ? state->CurrentParentID : std::string(); }

  void grantTurn(const ec::BashApprovalAnswer& answer) {
    if (adk::quillo_harness::agents::quilloperch::common::ResolveScope(answer.Scope) == "turn") state->GrantTurn();
  }

  terminalApprovalOutcome bashRefusal(const shell::BashToolArguments& args, std::string full, std::string shortText) {
    bashpkg::BashExecEndPayload end;
    end.ToolResponse = full;
    end.Output = std::move(shortText);
    emitComponent(*ch, *deps.CtxMgr, parentID(), "c_bash", recordValue(args), recordValue(end));
    return {.state = ToolOutcomeRejected, .content = OneTextContent(std::move(full))};
  }

  terminalApprovalOutcome approvedBash(const ApprovalEffectIntent& intent) {
    auto log = logs::WithContext(ctx);
    auto args = base::record::Decode<shell::BashToolArguments>(intent.Arguments);
    if (!args) {
      log->Warnf("[history_compiler] approved bash arguments unmarshal failed: %v", args.error().Text());
      return interrupted();
    }
    bashpkg::CheckResult check;
    if (deps.BashChecker) {
      auto got = deps.BashChecker->Check(ctx, args->Command,
                                         {.Role = {},
                                          .TotalCommands = 0,
                                          .RunInBackground = args->RunInBackground,
                                          .OsType = state->OsType,
                                          .WorkSpaceDir = deps.WorkDir});
      if (!got) {
        log->Warnf("[history_compiler] approved bash script parse failed, rejecting: %v", got.error().Text());
        return bashRefusal(*args, prompt::BashParseFailedDeniedResp(args->Command, got.error().Text()),
                           prompt::BashParseFailedDeniedErr());
      }
      if (!got->Denied.empty()) {
        log->Warnf("[history_compiler] approved bash script is denied by current policy: %v", deniedList(got->Denied));
        return bashRefusal(*args, prompt::BashPermissionDeniedResp(got->Denied), prompt::BashPermissionDeniedErr());
      }
      check = std::move(*got);
    }
    auto host = shell::ContextOf(deps.CtxMgr);
    auto executor = adk::extagent::common::FamilyOf<adk::extagent::common::ShellExecutor>(deps.CtxMgr);
    std::string text =
        shell::ExecuteAndRender(*ch, *host, *executor, deps.State.get(), deps.WorkDir, *args, check);
    grantTurn(intent.Approval);
    return {.state = ToolOutcomeCompleted, .content = OneTextContent(std::move(text))};
  }

  terminalApprovalOutcome approvedFile(const ApprovalEffectIntent& intent) {
    auto log = logs::WithContext(ctx);
    auto args = filepkg::ParseFileToolArguments(intent.Arguments);
    if (!args || (args->Action != "write" && args->Action != "append" && args->Action != "edit")) {
      log->Warnf("[history_compiler] approved file arguments invalid: %s", intent.Arguments);
      return interrupted();
    }
    filepkg::FileTool tool;
    tool.CtxMgr = filepkg::ContextOf(deps.CtxMgr);
    tool.Files = ec::FamilyOf<ec::FileExecutor>(deps.CtxMgr);
    tool.State = deps.State.get();
    tool.WorkDir = deps.WorkDir;
    agents::ToolOutput out = tool.ResumeAfterAuthorization(*ch, *args, intent.ApprovedPaths);
    if (out.Err) {
      log->Warnf("[history_compiler] resume file after authorization failed: %v", out.Err.Text());
      return interrupted();
    }
    grantTurn(intent.Approval);
    return {.state = ToolOutcomeCompleted, .content = contentFromLLM(out.Content)};
  }

  terminalApprovalOutcome approvedConnector(const ApprovalEffectIntent& intent) {
    auto args = ParseConnectorExecArguments(intent.Arguments);
    if (!args || !intent.ConnectorWrite || !deps.ConnectorExec) return interrupted();
    // A call without arguments is approved as the host names it: with none (null).
    nlohmann::json arguments;
    if (args->Arguments) {
      auto parsed = base::json::Parse(*args->Arguments);
      if (!parsed) return interrupted();
      arguments = std::move(*parsed);
    }
    auto rebuilt =
        adk::runtime::desktop::NewConnectorWriteRequest(args->ID, intent.ConnectorWrite->Name, args->Tool, arguments);
    if (!rebuilt || !(*rebuilt == *intent.ConnectorWrite)) return interrupted();
    auto tool = deps.ConnectorExec(deps.CtxMgr, deps.State);
    if (!tool) return interrupted();
    agents::ToolOutput out = tool->ResumeAfterAuthorization(*ch, intent.ToolCallID, *args, *rebuilt);
    if (out.Err) return interrupted();
    grantTurn(intent.Approval);
    return {.state = ToolOutcomeCompleted, .content = contentFromLLM(out.Content)};
  }

  terminalApprovalOutcome executeApproval(const ApprovalEffectIntent& intent) {
    if (!ch || !deps.CtxMgr || !deps.State || !state || !state->RuntimeAvailable) return interrupted();
    if (intent.ToolName == "bash") return approvedBash(intent);
    if (intent.ToolName == "file") return approvedFile(intent);
    if (intent.ToolName == "connector_exec") return approvedConnector(intent);
    return interrupted();
  }

  void turnBundle(const std::vector<ec::SystemInjectMessage>& injections) {
    if (injections.empty() || !deps.CtxMgr || !ch) return;
    auto bundle = adk::extagent::systeminject::NewTurnSystemInjectMessage(injections);
    if (!bundle) {
      logs::WithContext(ctx)->WithError(bundle.error())->Warn("[history_compiler] build turn injection bundle failed");
      return;
    }
    emitComponent(*ch, *deps.CtxMgr, parentID(), adk::extagent::systeminject::CustomComponentType, std::monostate{},
                  recordValue(*bundle));
  }

  void planReviewTodos() {
    if (!ch || !deps.CtxMgr || !deps.State || !deps.PlanFileReader || !state || !deps.Input.PlanReview) return;
    const std::string path(base::TrimSpace(deps.Input.PlanReview->PlanPath));
    if (path.empty()) return;
    auto log = logs::WithContext(ctx);
    auto read = ec::Run<ec::ReadFileOp>(*deps.PlanFileReader, ctx,
                                        {.Path = path, .StartLine = {}, .LineLimit = {}, .Raw = false});
    std::string failure;
    if (!read) failure = read.error().Text();
    else if (!read->Err.empty()) failure = read->Err;
    else if (read->IsTruncated) failure = "plan file is truncated";
    if (!failure.empty()) {
      log->Warnf("[history_compiler] read plan for todos failed: path=%q err=%v", path, failure);
      return;
    }
    auto doc = plan::parsePlanMarkdown(read->Content);
    if (!doc) {
      log->Warnf("[history_compiler] parse plan todos failed: path=%q err=%v", path, doc.error().Text());
      return;
    }
    if (doc->Todos.empty()) return;
    deps.State->SessionTodos.Store(plan::EmitTodos(ch, deps.CtxMgr->Manager().ID(), parentID(), doc->Todos, path));
  }

  void pptxTemplate() {
    if (!ch || !deps.CtxMgr || !deps.PptxTemplateFiles || !state || !deps.Input.PptxTemplate) return;
    agents::Channel* out = ch;
    auto mgr = deps.CtxMgr;
    const ec::PptxTemplateOptions opts{.ExtractOriginal = true, .Workspace = deps.WorkDir};
    ec::PreparePptxTemplate(
        ctx, [out](std::shared_ptr<const v3::Event> ev) { out->Send(agents::UIEvent(std::move(ev))); },
        [mgr] { return mgr->Manager().ID(); }, parentID(), deps.PptxTemplateAssets.get(), deps.PptxTemplateFiles.get(),
        deps.PptxTemplatePython.get(), *deps.Input.PptxTemplate, std::span(&opts, 1));
  }
};

}  // namespace

std::optional<ConnectorExecArguments> ParseConnectorExecArguments(std::string_view text) {
  auto [args, complete] = adk::extagent::toolpack::connectors::ParseConnectorExecArguments(text);
  if (!complete) return std::nullopt;
  return std::move(args);
}

void EmitContextSnipIntent(const base::Context& ctx, const std::optional<ContextSnipIntent>& snip,
                           ec::ExecutionContextManager* mgr, const std::string& parentID, agents::Channel* ch) {
  if (!snip) return;
  if (snip->Persist && mgr && ch)
    emitComponent(*ch, *mgr, parentID, adk::internal::messagehistory::desktop::ContextSnipComponentType,
                  std::monostate{}, recordValue(snip->Payload));
  logs::WithContext(ctx)->Infof("[history_compiler] snipped %d/%d tool outcomes", snip->Snipped, snip->Eligible);
}

namespace {

// execute carries out the effects, then renders prepared (taken when movable is set: it is the
// same history, not used again).
std::vector<llm::Message> execute(const base::Context& ctx, agents::Channel* ch, HistoryState* state,
                                  const std::optional<ContextSnipIntent>& snip, const CompileDeps& deps,
                                  const PreparedHistory& prepared, PreparedHistory* movable,
                                  const PreparedEffects& effects, HistoryIR* rendered) {
  std::optional<effectOutbox> outbox;
  if (ch) outbox.emplace(*ch);
  agents::Channel* out = outbox ? &*outbox : nullptr;
  EmitContextSnipIntent(ctx, snip, deps.CtxMgr.get(), state ? state->CurrentParentID : std::string(), out);
  effectRun run{.ctx = ctx, .ch = out, .state = state, .deps = deps};
  std::optional<boundApprovalResult> bound;
  if (effects.ApprovalEffect) bound = boundApprovalResult{.outcome = run.executeApproval(effects.ApprovalEffect->intent)};
  run.turnBundle(effects.TurnInjections);
  if (effects.RunPlanReviewTodos) run.planReviewTodos();
  if (effects.RunPptxTemplate) run.pptxTemplate();
  HistoryIR history = movable ? std::move(*movable).bind(bound) : prepared.bind(bound);
  std::vector<llm::Message> messages = RenderHistoryIR(history);
  if (rendered) *rendered = std::move(history);
  if (outbox) outbox->deliver();
  return messages;
}

}  // namespace

std::vector<llm::Message> Execute(const base::Context& ctx, agents::Channel* ch, HistoryState* state,
                                  const std::optional<ContextSnipIntent>& snip, const CompileDeps& deps,
                                  const PreparedHistory& prepared, const PreparedEffects& effects) {
  return execute(ctx, ch, state, snip, deps, prepared, nullptr, effects, nullptr);
}

std::vector<llm::Message> Execute(const base::Context& ctx, agents::Channel* ch, HistoryState* state,
                                  const std::optional<ContextSnipIntent>& snip, const CompileDeps& deps,
                                  PreparedHistory&& prepared, const PreparedEffects& effects,
                                  HistoryIR* rendered) {
  return execute(ctx, ch, state, snip, deps, prepared, &prepared, effects, rendered);
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history

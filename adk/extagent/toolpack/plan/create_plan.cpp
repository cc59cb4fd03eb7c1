#include "adk/extagent/toolpack/plan/create_plan.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/question_texts.h"
#include "adk/extagent/toolpack/plan/plan_path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace adk::extagent::toolpack::plan {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;

constexpr std::string_view truncatedPlanText = "方案文件读取结果被截断，无法安全编辑";

std::shared_ptr<v3::Component> takeStreamingComponent(common::SharedState* state) {
  return state ? state->CreatePlanComps.PopHead() : nullptr;
}

void endPlanComponent(agents::Channel& ch, v3::Component& c, const common::CreatePlanEndPayload& payload) {
  ch.Send(c.End(cards::Payload(payload)));
}

}  // namespace

std::shared_ptr<TaskContextManager> TaskContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return common::ManagerOf(m);
}

namespace internal {

AppliedEdits applyPlanEdits(const std::string& text, const std::vector<EditItem>& edits) {
  AppliedEdits out{.Text = text};
  for (const auto& e : edits) {
    if (e.Find.empty()) continue;
    size_t at = out.Text.find(e.Find);
    if (at == std::string::npos) {
      out.NotFound.push_back(e.Find);
      continue;
    }
    if (!e.All) {
      out.Text.replace(at, e.Find.size(), e.Replace);
      ++out.Replaced;
      continue;
    }
    std::string next;
    size_t from = 0;
    for (; at != std::string::npos; at = out.Text.find(e.Find, from)) {
      next.append(out.Text, from, at - from);
      next += e.Replace;
      from = at + e.Find.size();
      ++out.Replaced;
    }
    next.append(out.Text, from);
    out.Text = std::move(next);
  }
  if (!out.NotFound.empty()) {
    out.Text = text;
    out.Replaced = 0;
  }
  return out;
}

}  // namespace internal

llm::Function CreatePlanTool::Signature() const {
  llm::Function f;
  f.Name = "create_plan";
  f.Description = prompt::CreatePlanToolDesc();
  auto todoProps = cards::Map();
  todoProps["id"] = cards::Prop("string", prompt::CreatePlanTodoIDArgDesc());
  todoProps["content"] = cards::Prop("string", prompt::CreatePlanTodoContentArgDesc());
  auto editProps = cards::Map();
  editProps["find"] = cards::Prop("string", prompt::CreatePlanEditFindArgDesc());
  editProps["replace"] = cards::Prop("string", prompt::CreatePlanEditReplaceArgDesc());
  editProps["all"] = cards::Prop("boolean", prompt::CreatePlanEditAllArgDesc());
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("action", llm::ObjectProperty{.Type = "string",
                                           .Description = prompt::CreatePlanActionArgDesc(),
                                           .Enum = {"submit", "edit"}});
  props->Set("name", llm::ObjectProperty{.Type = "string", .Description = prompt::CreatePlanNameArgDesc()});
  props->Set("overview", llm::ObjectProperty{.Type = "string", .Description = prompt::CreatePlanOverviewArgDesc()});
  props->Set("plan", llm::ObjectProperty{.Type = "string", .Description = prompt::CreatePlanPlanArgDesc()});
  props->Set("todos", llm::ObjectProperty{.Type = "array",
                                          .Description = prompt::CreatePlanTodosArgDesc(),
                                          .Items = cards::Object(todoProps, {"id", "content"})});
  props->Set("edits", llm::ObjectProperty{.Type = "array",
                                          .Description = prompt::CreatePlanEditsArgDesc(),
                                          .Items = cards::Object(editProps, {"find"})});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"action"};
  return f;
}

agents::ToolOutput CreatePlanTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto decoded = cards::DecodeArguments<CreatePlanArguments>(args);
  if (!decoded) {
    std::string r = prompt::CreatePlanParseArgsFailedResp(decoded.error().Text());
    PlanFailed(ch, "", r);
    return cards::Text(std::move(r));
  }
  return Execute(ch, *decoded);
}

void CreatePlanTool::PlanFailed(agents::Channel& ch, const std::string& action, const std::string& errText) {
  auto c = takeStreamingComponent(State);
  if (!c) return;
  endPlanComponent(ch, *c, {.Err = errText, .Action = action});
}

agents::ToolOutput CreatePlanTool::Execute(agents::Channel& ch, const CreatePlanArguments& args) {
  if (auto err = ch.Context().Err()) return {nullptr, err};
  std::string action(base::TrimSpace(args.Action));
  if (action.empty()) action = "submit";
  if (action == "edit") return edit(ch, args);
  if (action == "submit") return submit(ch, args);
  std::string r = prompt::CreatePlanInvalidActionResp(action);
  PlanFailed(ch, action, r);
  return cards::Text(std::move(r));
}

agents::ToolOutput CreatePlanTool::fail(agents::Channel& ch, std::string response, const std::string& action,
                                        const std::string& planPath, const std::string& content) {
  closeCreatePlan(ch, response, action, planPath, 0, content);
  return cards::Text(std::move(response));
}

void CreatePlanTool::closeCreatePlan(agents::Channel& ch, const std::string& err, const std::string& action,
                                     const std::string& planPath, int64_t totalChars, const std::string& content) {
  auto c = takeStreamingComponent(State);
  if (!c) {
    const base::Context ctx = ch.Context();
    c = std::make_shared<v3::Component>(cards::CardID(ctx, CtxMgr.get()), cards::ParentOf(ctx, State),
                                        "c_create_plan");
    ch.Send(c->Start(cards::Payload(common::CreatePlanStartPayload{.Action = action, .PlanPath = planPath})));
    if (!content.empty()) ch.Send(c->Content(content));
  }
  endPlanComponent(ch, *c,
                   {.Err = err, .Action = action, .PlanPath = planPath, .TotalChars = totalChars, .Content = content});
}

agents::ToolOutput CreatePlanTool::emitReview(agents::Channel& ch, const std::string& name,
                                              const std::string& overview, const std::string& planPath) {
  const base::Context ctx = ch.Context();
  const std::string id = cards::CardID(ctx, CtxMgr.get());
  cards::SendComplete(ch, id, cards::ParentOf(ctx, State), "c_plan_review",
                      cards::Payload(common::PlanReviewPayload{.Name = name, .Overview = overview, .PlanPath = planPath}));
  return {llm::MakeContent<llm::TextContent>(prompt::CreatePlanResp()), agents::ErrAgentTurnFinish};
}

agents::ToolOutput CreatePlanTool::submit(agents::Channel& ch, const CreatePlanArguments& args) {
  const std::string action = "submit";
  if (args.Name.empty()) return fail(ch, prompt::CreatePlanMissingNameResp(), action, "", args.Plan);
  if (args.Overview.empty()) return fail(ch, prompt::CreatePlanMissingOverviewResp(), action, "", args.Plan);
  if (args.Plan.empty()) return fail(ch, prompt::CreatePlanMissingPlanResp(), action, "", args.Plan);
  auto [todos, problem] = normalizePlanTodos(args.Todos, {});
  if (!problem.empty()) return fail(ch, prompt::CreatePlanInvalidTodosResp(problem), action, "", args.Plan);
  std::string planPath = PlanPathForName(WorkDir, args.Name, *Clock);
  auto doc = internal::buildPlanMarkdown(args.Name, args.Overview, args.Plan, todos);
  if (!doc) return fail(ch, prompt::CreatePlanWriteFileFailedResp(doc.error().Text()), action, planPath, args.Plan);
  if (!Files)
    return fail(ch, prompt::CreatePlanWriteFileFailedResp("host is not available"), action, planPath,
                args.Plan);
  auto wrote = common::Run<common::WriteFileOp>(*Files, ch.Context(),
                                                {.Path = planPath, .Content = *doc, .Mode = "write"});
  if (!wrote) return fail(ch, prompt::CreatePlanWriteFileFailedResp(wrote.error().Text()), action, planPath, args.Plan);
  if (!wrote->Err.empty()) return fail(ch, prompt::CreatePlanWriteFileFailedResp(wrote->Err), action, planPath, args.Plan);
  if (!wrote->Path.empty()) planPath = wrote->Path;
  closeCreatePlan(ch, "", action, planPath, int64_t(base::utf8::RuneCount(args.Plan)), args.Plan);
  return emitReview(ch, args.Name, args.Overview, planPath);
}

agents::ToolOutput CreatePlanTool::edit(agents::Channel& ch, const CreatePlanArguments& args) {
  const std::string action = "edit";
  const std::string name(base::TrimSpace(args.Name));
  if (name.empty()) return fail(ch, prompt::CreatePlanMissingNameForEditResp(), action, "", args.Plan);
  std::string planPath = PlanPathForName(WorkDir, name, *Clock);
  if (!Files)
    return fail(ch, prompt::CreatePlanReadFileFailedResp("host is not available"), action, planPath,
                args.Plan);
  auto read = common::Run<common::ReadFileOp>(*Files, ch.Context(), {.Path = planPath});
  if (!read) return fail(ch, prompt::CreatePlanReadFileFailedResp(read.error().Text()), action, planPath, args.Plan);
  if (!read->Err.empty()) return fail(ch, prompt::CreatePlanReadFileFailedResp(read->Err), action, planPath, args.Plan);
  if (read->IsTruncated)
    return fail(ch, prompt::CreatePlanReadFileFailedResp(truncatedPlanText), action, planPath, args.Plan);
  if (!read->Path.empty()) planPath = read->Path;
  std::string text = std::move(read->Content);
  if (args.Edits.empty() && args.Overview.empty() && args.Plan.empty() && args.Todos.empty())
    return fail(ch, prompt::CreatePlanEditEmptyResp(), action, planPath, args.Plan);
  if (!args.Edits.empty()) {
    auto applied = internal::applyPlanEdits(text, args.Edits);
    if (!applied.NotFound.empty() || applied.Replaced == 0)
      return fail(ch, prompt::CreatePlanEditNotFoundResp(planPath, applied.NotFound), action, planPath, args.Plan);
    text = std::move(applied.Text);
  }
  auto doc = parsePlanMarkdown(text);
  if (!doc) return fail(ch, prompt::CreatePlanReadFileFailedResp(doc.error().Text()), action, planPath, args.Plan);
  if (!args.Name.empty()) doc->Name = args.Name;
  if (!args.Overview.empty()) doc->Overview = args.Overview;
  if (!args.Plan.empty()) doc->Plan = args.Plan;
  if (!args.Todos.empty()) {
    auto [todos, problem] = normalizePlanTodos(args.Todos, doc->Todos);
    if (!problem.empty()) return fail(ch, prompt::CreatePlanInvalidTodosResp(problem), action, planPath, doc->Plan);
    doc->Todos = std::move(todos);
  }
  if (doc->Overview.empty()) doc->Overview = "(未填写概述)";
  auto built = internal::buildPlanMarkdown(doc->Name, doc->Overview, doc->Plan, doc->Todos);
  if (!built) return fail(ch, prompt::CreatePlanWriteFileFailedResp(built.error().Text()), action, planPath, doc->Plan);
  auto wrote = common::Run<common::WriteFileOp>(*Files, ch.Context(),
                                                {.Path = planPath, .Content = *built, .Mode = "write"});
  if (!wrote) return fail(ch, prompt::CreatePlanWriteFileFailedResp(wrote.error().Text()), action, planPath, doc->Plan);
  if (!wrote->Err.empty()) return fail(ch, prompt::CreatePlanWriteFileFailedResp(wrote->Err), action, planPath, doc->Plan);
  if (!wrote->Path.empty()) planPath = wrote->Path;
  const std::string body(base::TrimSpace(doc->Plan));
  closeCreatePlan(ch, "", action, planPath, int64_t(base::utf8::RuneCount(body)), body);
  return emitReview(ch, doc->Name, doc->Overview, planPath);
}

}  // namespace adk::extagent::toolpack::plan

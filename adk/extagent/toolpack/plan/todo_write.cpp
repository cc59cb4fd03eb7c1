#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/extagent/toolpack/plan/create_plan.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"

namespace adk::extagent::toolpack::plan {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;

PlanTodo fromPayload(const common::TodoItemPayload& p) { return {.ID = p.ID, .Content = p.Content, .Status = p.Status}; }

std::vector<PlanTodo> fromPayloads(const std::vector<common::TodoItemPayload>& items) {
  std::vector<PlanTodo> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(fromPayload(i));
  return out;
}

// todoWritePersist is the outcome of offering an update to the active plan.
struct todoWritePersist {
  bool Taken = false;
  std::vector<PlanTodo> Todos;
  std::string Failure;  // the rendered answer when the plan refused the update
};

}  // namespace

namespace internal {

std::optional<std::string> resolveWorkspacePlanPath(const std::string& workDir, const std::string& planPath) {
  const std::string ws(base::TrimSpace(workDir));
  const std::string p(base::TrimSpace(planPath));
  if (ws.empty() || p.empty()) return std::nullopt;
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  if (!base::EqualFold(std::string_view(p).substr(dot), ".md")) return std::nullopt;
  const std::string plans = base::fs::Clean(base::fs::Join({ws, ".quillo", "plans"}));
  std::string target = base::fs::Clean(p);
  if (!base::fs::IsAbs(target)) target = base::fs::Join({ws, target});
  if (base::fs::IsAbs(target) != base::fs::IsAbs(plans)) return std::nullopt;
  if (target == plans) return target;
  const std::string prefix = plans == "/" ? plans : plans + "/";
  if (plans == "." ? target.starts_with("../") || target == ".." : !target.starts_with(prefix)) return std::nullopt;
  return target;
}

std::pair<std::vector<PlanTodo>, std::string> applyTodoWriteUpdate(const std::vector<PlanTodo>& previous,
                                                                   const std::vector<TodoWriteItem>& items,
                                                                   bool merge) {
  std::vector<PlanTodo> out;
  if (merge) {
    out = previous;
    std::map<std::string, size_t, std::less<>> index;
    for (size_t i = 0; i < out.size(); ++i) index[out[i].ID] = i;
    for (size_t j = 0; j < items.size(); ++j) {
      PlanTodo t{.ID = std::string(base::TrimSpace(items[j].ID)),
                 .Content = std::string(base::TrimSpace(items[j].Content)),
                 .Status = std::string(base::TrimSpace(items[j].Status))};
      if (t.ID.empty()) return {{}, base::Sprintf("todos[%d].id 不能为空", int64_t(j))};
      if (!isValidPlanTodoStatus(t.Status)) return {{}, base::Sprintf("todo %q 的 status %q 非法", t.ID, t.Status)};
      auto it = index.find(t.ID);
      if (it != index.end()) {
        PlanTodo& old = out[it->second];
        old.Status = t.Status;
        if (!t.Content.empty()) old.Content = t.Content;
        continue;
      }
      if (t.Content.empty()) return {{}, base::Sprintf("todos[%d].content 不能为空（新增项必填）", int64_t(j))};
      index[t.ID] = out.size();
      out.push_back(std::move(t));
    }
    return {std::move(out), ""};
  }
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    PlanTodo t{.ID = std::string(base::TrimSpace(items[i].ID)),
               .Content = std::string(base::TrimSpace(items[i].Content)),
               .Status = std::string(base::TrimSpace(items[i].Status))};
    if (t.ID.empty()) return {{}, base::Sprintf("todos[%d].id 不能为空", int64_t(i))};
    if (t.Content.empty()) return {{}, base::Sprintf("todos[%d].content 不能为空（merge=false 时必填）", int64_t(i))};
    if (!isValidPlanTodoStatus(t.Status)) return {{}, base::Sprintf("todo %q 的 status %q 非法", t.ID, t.Status)};
    if (!seen.insert(t.ID).second) return {{}, base::Sprintf("todo id %q 重复", t.ID)};
    out.push_back(std::move(t));
  }
  return {std::move(out), ""};
}

std::string summarizeTodoWrite(const std::vector<PlanTodo>& todos) {
  std::string out =
      "已成功更新待办。请在推进过程中持续遵循并更新待办列表。当用户提出修正或后续请求时，按需取消并新增待办任务。\n"
      "以下是当前待办列表：\n";
  for (const auto& t : todos) out += base::Sprintf("- **%s**: %s (id: %s)\n", base::ToUpper(t.Status), t.Content, t.ID);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace internal

std::vector<common::TodoItemPayload> EmitTodos(agents::Channel* ch, const std::string& id, const std::string& parentID,
                                               const std::vector<PlanTodo>& todos, const std::string& planPath) {
  std::vector<common::TodoItemPayload> items;
  items.reserve(todos.size());
  for (const auto& t : todos) items.push_back({.ID = t.ID, .Content = t.Content, .Status = t.Status});
  if (ch && !items.empty()) {
    common::TodoPayload payload;
    payload.Todos.assign(items.begin(), items.end());
    payload.PlanPath = std::string(base::TrimSpace(planPath));
    v3::Component c(id, parentID, "c_todo");
    ch->Send(c.Start(cards::Payload(payload)));
    ch->Send(c.End(std::monostate{}));
  }
  return items;
}

llm::Function TodoWriteTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "todo_write";
    f.Description = prompt::TodoWriteToolDesc();
    auto itemProps = cards::Map();
    itemProps["id"] = cards::Prop("string", prompt::TodoWriteTodoIDArgDesc());
    itemProps["content"] = cards::Prop("string", prompt::TodoWriteTodoContentArgDesc());
    // The status schema is written as the model's other enum properties: type, description, enum.
    auto status = cards::Prop("string", prompt::TodoWriteTodoStatusArgDesc());
    status["enum"] = std::vector<std::string>({
                            std::string(TodoStatusPending), std::string(TodoStatusInProgress),
                            std::string(TodoStatusCompleted), std::string(TodoStatusCancelled)});
    itemProps["status"] = status;
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("todos", llm::ObjectProperty{.Type = "array",
                                            .Description = prompt::TodoWriteTodosArgDesc(),
                                            .Items = cards::Object(itemProps, {"id", "status"})});
    props->Set("merge", llm::ObjectProperty{.Type = "boolean", .Description = prompt::TodoWriteMergeArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"todos"};
    return f;
  });
}

agents::ToolOutput TodoWriteTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto decoded = cards::DecodeArguments<TodoWriteArguments>(args);
  if (!decoded) return cards::Text(prompt::TodoWriteParseArgsFailedResp(decoded.error().Text()));
  return ExecuteTodos(ch, *decoded);
}

agents::ToolOutput TodoWriteTool::ExecuteTodos(agents::Channel& ch, const TodoWriteArguments& args) {
  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) return {nullptr, err};
  if (args.Todos.empty()) return cards::Text(prompt::TodoWriteMissingTodosResp());
  const bool merge = args.Merge.value_or(true);

  std::vector<PlanTodo> previous;
  if (State) previous = fromPayloads(State->SessionTodos.Load());
  if (previous.empty() && CtxMgr) {
    const common::TodoPayload last = common::ActiveTodosFromEvents(CtxMgr->HistoryMessages());
    previous = fromPayloads(last.Todos);
  }

  auto activePlanPath = [&] { return State ? std::string(base::TrimSpace(State->ActivePlanPath)) : std::string(); };

  // The active plan takes the update when its file can be read, parsed and, for a replacing list,
  // holds every id the list names; a list that does not fit unbinds the plan.
  todoWritePersist persisted;
  if (auto path = internal::resolveWorkspacePlanPath(WorkDir, activePlanPath()); path && Files) {
    auto read = common::Run<common::ReadFileOp>(*Files, ctx, {.Path = *path});
    if (read && read->Err.empty() && !read->IsTruncated) {
      const std::string planPath = read->Path.empty() ? *path : read->Path;
      if (auto doc = parsePlanMarkdown(read->Content)) {
        bool fits = true;
        if (!merge) {
          std::set<std::string, std::less<>> ids;
          for (const auto& t : doc->Todos) {
            std::string id(base::TrimSpace(t.ID));
            if (!id.empty()) ids.insert(std::move(id));
          }
          for (const auto& i : args.Todos) {
            const std::string_view id = base::TrimSpace(i.ID);
            if (id.empty() || !ids.contains(id)) fits = false;
          }
        }
        if (!fits) {
          if (State) State->ActivePlanPath.clear();
        } else {
          auto [todos, problem] = internal::applyTodoWriteUpdate(doc->Todos, args.Todos, merge);
          if (!problem.empty()) return cards::Text(prompt::TodoWriteInvalidTodosResp(problem));
          auto built = internal::buildPlanMarkdown(doc->Name, doc->Overview, doc->Plan, todos);
          if (!built) return cards::Text(prompt::TodoWriteWriteFailedResp(built.error().Text()));
          auto wrote = common::Run<common::WriteFileOp>(
              *Files, ctx, {.Path = planPath, .Content = *built, .Mode = "write"});
          if (!wrote) return cards::Text(prompt::TodoWriteWriteFailedResp(wrote.error().Text()));
          if (!wrote->Err.empty()) return cards::Text(prompt::TodoWriteWriteFailedResp(wrote->Err));
          if (State) State->ActivePlanPath = planPath;
          persisted = {.Taken = true, .Todos = std::move(todos)};
        }
      }
    }
  }

  std::vector<PlanTodo> list;
  if (persisted.Taken) {
    list = std::move(persisted.Todos);
  } else {
    auto [todos, problem] = internal::applyTodoWriteUpdate(previous, args.Todos, merge);
    if (!problem.empty()) return cards::Text(prompt::TodoWriteInvalidTodosResp(problem));
    list = std::move(todos);
  }
  auto items = EmitTodos(&ch, cards::CardID(ctx, CtxMgr.get()), cards::ParentOf(ctx, State), list, activePlanPath());
  if (State) State->SessionTodos.Store(std::move(items));
  return cards::Text(prompt::TodoWriteResp(internal::summarizeTodoWrite(list)));
}

}  // namespace adk::extagent::toolpack::plan

// The plan tools. create_plan: in plan mode the model hands a finished plan to the user for review
// ("submit" writes a new plan file, "edit" changes one by exact find-and-replace and whole fields);
// the tool closes the call's live preview, shows a "c_plan_review" card and ends the turn.
// todo_write: the session's to-do list, merged by id or replaced, written into the active plan's
// file when there is one, shown as a "c_todo" card. Both reach files only through the host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/plan/plan_markdown.h"
#include "adk/runtime/desktop/host.h"
#include "base/clock.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::plan {

namespace agents = rer_over::ollmagent::agents;

// TaskContextManager is what the plan tools need of the host beside its files, the session's
// stored events and fresh ids: a view of the host's context manager, which implements it.
using ::adk::runtime::desktop::TaskContextManager;

// TaskContextOf is the adapter's context manager as the plan tools' view, sharing the adapter's
// ownership (null for null).
std::shared_ptr<TaskContextManager> TaskContextOf(std::shared_ptr<common::ExecutionContextManager> m);

class CreatePlanTool final : public agents::Tool {
 public:
  std::shared_ptr<TaskContextManager> CtxMgr;
  // Files reads and writes the plan files (common::FamilyOf<common::FileExecutor>(m)).
  std::shared_ptr<common::FileExecutor> Files;
  std::string WorkDir;
  common::SharedState* State = nullptr;
  // Clock names a plan whose name leaves no file stem.
  const base::Clock* Clock = &base::RealClock();

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
  // Execute runs decoded arguments.
  agents::ToolOutput Execute(agents::Channel& ch, const CreatePlanArguments& args);
  // PlanFailed closes a pending preview, if any, with the error text and the action.
  void PlanFailed(agents::Channel& ch, const std::string& action, const std::string& errText);

 private:
  agents::ToolOutput submit(agents::Channel& ch, const CreatePlanArguments& args);
  agents::ToolOutput edit(agents::Channel& ch, const CreatePlanArguments& args);
  agents::ToolOutput fail(agents::Channel& ch, std::string response, const std::string& action,
                          const std::string& planPath, const std::string& content);
  void closeCreatePlan(agents::Channel& ch, const std::string& err, const std::string& action,
                       const std::string& planPath, int64_t totalChars, const std::string& content);
  agents::ToolOutput emitReview(agents::Channel& ch, const std::string& name, const std::string& overview,
                                const std::string& planPath);
};

// TodoWriteItem is one item of a todo_write call.
struct TodoWriteItem {
  std::string ID;
  std::string Content;
  std::string Status;
  static constexpr std::string_view kRecordName = "TodoWriteItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("content", s.Content);
    v("status", s.Status);
  }
};

struct TodoWriteArguments {
  std::vector<TodoWriteItem> Todos;
  std::optional<bool> Merge;  // absent: merge
  static constexpr std::string_view kRecordName = "TodoWriteArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("todos", s.Todos);
    v("merge", s.Merge);
  }
};

class TodoWriteTool final : public agents::Tool {
 public:
  std::shared_ptr<TaskContextManager> CtxMgr;
  // Files reads and writes the active plan's file (common::FamilyOf<common::FileExecutor>(m)).
  std::shared_ptr<common::FileExecutor> Files;
  std::string WorkDir;
  common::SharedState* State = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
  agents::ToolOutput ExecuteTodos(agents::Channel& ch, const TodoWriteArguments& args);
};

// EmitTodos sends the list as one "c_todo" card (when there is a channel and the list is not
// empty) under id and parentID, with the trimmed plan path, and returns the list as card items.
std::vector<common::TodoItemPayload> EmitTodos(agents::Channel* ch, const std::string& id, const std::string& parentID,
                                               const std::vector<PlanTodo>& todos, const std::string& planPath);

namespace internal {

// applyPlanEdits runs the edits in order over text (an empty find is skipped). When a find is
// missing the text stays as it was, the count is 0 and the missing finds are listed.
struct AppliedEdits {
  std::string Text;
  int64_t Replaced = 0;
  std::vector<std::string> NotFound;
};
AppliedEdits applyPlanEdits(const std::string& text, const std::vector<EditItem>& edits);

// resolveWorkspacePlanPath is the plan path, joined onto the workspace when relative, when it is a
// ".md" file (any case) inside the workspace's plans folder; nothing otherwise. Links are not
// followed.
std::optional<std::string> resolveWorkspacePlanPath(const std::string& workDir, const std::string& planPath);

// applyTodoWriteUpdate merges the items into the previous list by id, or replaces the list; a
// non-empty problem text comes with no list.
std::pair<std::vector<PlanTodo>, std::string> applyTodoWriteUpdate(const std::vector<PlanTodo>& previous,
                                                                   const std::vector<TodoWriteItem>& items,
                                                                   bool merge);

// summarizeTodoWrite is the answer to the model: two fixed lines, then one line per item, no
// final line feed.
std::string summarizeTodoWrite(const std::vector<PlanTodo>& todos);

}  // namespace internal

}  // namespace adk::extagent::toolpack::plan

// The plan document: a Markdown file that opens with a YAML front matter holding the plan's name,
// overview and to-do list, followed by the plan's body. This file writes that layout, reads it
// back with the reader's rules, and normalises to-do lists the way writers and readers both do.
// Nothing here touches a file; the tools read and write through the host.
//
//   auto text = internal::buildPlanMarkdown("Q3", "Ship it", "## Steps", todos);   // Result<string>
//   auto doc = parsePlanMarkdown(*text);                                          // Result<CreatePlanArguments>
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::plan {

constexpr std::string_view JSONRecordPackage(const void*) { return "plan"; }

// The four statuses of a to-do item, exact and case-sensitive.
inline constexpr std::string_view TodoStatusPending = "pending";
inline constexpr std::string_view TodoStatusInProgress = "in_progress";
inline constexpr std::string_view TodoStatusCompleted = "completed";
inline constexpr std::string_view TodoStatusCancelled = "cancelled";

// PlanTodo is one to-do item. Its JSON form (the items the model sends to create_plan) has only
// id and content: a status sent there is ignored; the status lives in the plan file.
struct PlanTodo {
  std::string ID;
  std::string Content;
  std::string Status;
  friend bool operator==(const PlanTodo&, const PlanTodo&) = default;

  static constexpr std::string_view kRecordName = "PlanTodo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("content", s.Content);
  }
};

// EditItem is one exact find-and-replace over a plan file.
struct EditItem {
  std::string Find;
  std::string Replace;
  bool All = false;

  static constexpr std::string_view kRecordName = "EditItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("find", s.Find);
    v("replace", s.Replace);
    v("all", s.All);
  }
};

// CreatePlanArguments is the plan document (name, overview, body, to-dos) and, as create_plan's
// arguments, also the action and the edits; a document read from a file leaves those two empty.
struct CreatePlanArguments {
  std::string Action;
  std::string Name;
  std::string Overview;
  std::string Plan;
  std::vector<PlanTodo> Todos;
  std::vector<EditItem> Edits;

  static constexpr std::string_view kRecordName = "CreatePlanArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("name", s.Name);
    v("overview", s.Overview);
    v("plan", s.Plan);
    v("todos", s.Todos);
    v("edits", s.Edits);
  }
};

// parsePlanMarkdown reads a plan file: the front matter must be there and closed, decode as YAML,
// name the plan and hold a valid to-do list (an item without status reads "pending"). It gives the
// trimmed name and overview, the trimmed body and the normalised list, or one error and nothing.
base::Result<CreatePlanArguments> parsePlanMarkdown(std::string_view text);

// TodosFromPlanMarkdown is the to-do list parsePlanMarkdown reads from text.
base::Result<std::vector<PlanTodo>> TodosFromPlanMarkdown(std::string_view text);

// isValidPlanTodoStatus: one of the four statuses exactly.
bool isValidPlanTodoStatus(std::string_view status);

// normalizePlanTodos trims every item and checks ids (present, unique) and contents (present); an
// empty status takes the previous list's non-empty status of the same id, else "pending"; a status
// given always wins. The first problem ends it: a non-empty problem text comes with no list.
std::pair<std::vector<PlanTodo>, std::string> normalizePlanTodos(const std::vector<PlanTodo>& todos,
                                                                 const std::vector<PlanTodo>& previous);

namespace internal {

// buildPlanMarkdown writes the document: "---", the front matter (name trimmed or "plan", the
// overview as given, the to-dos when there are any), "---", an empty line, the trimmed body and a
// line feed. The list is written as given: callers pass normalised lists.
base::Result<std::string> buildPlanMarkdown(std::string_view name, std::string_view overview, std::string_view body,
                                            const std::vector<PlanTodo>& todos);

// splitPlanFrontmatter gives the front matter text and the trimmed body; carriage-return and
// line-feed pairs are read as line feeds.
struct SplitPlan {
  std::string Frontmatter;
  std::string Body;
};
base::Result<SplitPlan> splitPlanFrontmatter(std::string_view text);

}  // namespace internal

}  // namespace adk::extagent::toolpack::plan

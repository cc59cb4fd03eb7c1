// Mode and plan reminders: the hidden reminder a user turn carries for the agent's mode (plan or
// agent) and its plan review, the plan being built attached to it, the same reminder added to the
// summary message after a compaction, the check that a plan path lies in the workspace's plans
// folder, and the active plan path recovered from stored events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/hostops/files.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::messagehistory::desktop {

namespace mode_llm = rer_over::ollmagent::llm;

inline constexpr std::string_view PlanReviewComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::PlanReview);

// PlanReviewPayload is the payload of a "c_plan_review" component.
struct PlanReviewPayload {
  std::string Name;
  std::string Overview;
  std::string PlanPath;
  static constexpr std::string_view kRecordName = "PlanReviewPayload";
  static constexpr std::string_view kRecordPackage = "desktop";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("overview", s.Overview);
    v("plan_path", s.PlanPath);
  }
};

// ApplyModeReminderForInput puts the turn's mode reminder (and the plan it builds) into the last
// user message.
std::vector<mode_llm::Message> ApplyModeReminderForInput(const base::Context& ctx,
                                                         const std::vector<mode_llm::Message>& messages,
                                                         std::string_view workspace,
                                                         std::string_view previousMode,
                                                         const adk::extagent::common::UserInput& in,
                                                         adk::extagent::common::FileExecutor* reader);
// ModeReminderInjection is the same as one text (attached plan, then the reminder block); nullopt
// when the turn needs neither.
std::optional<std::string> ModeReminderInjection(const base::Context& ctx, std::string_view workspace,
                                                 std::string_view previousMode,
                                                 adk::extagent::common::FileExecutor* reader,
                                                 const adk::extagent::common::UserInput& in);
// ApplyCompactWorkflowReminder adds the workflow reminder of mode and plan to the first summary
// message; a list without one comes back unchanged.
std::vector<mode_llm::Message> ApplyCompactWorkflowReminder(const base::Context& ctx,
                                                            const std::vector<mode_llm::Message>& messages,
                                                            std::string_view workspace, std::string_view mode,
                                                            std::string_view planPath,
                                                            adk::extagent::common::FileExecutor* reader);
mode_llm::Message ApplyCompactSummaryReminder(const base::Context& ctx, std::string_view workspace,
                                              std::string_view mode, std::string_view planPath,
                                              const mode_llm::Message& msg,
                                              adk::extagent::common::FileExecutor* reader);
// InjectModeReminder puts the reminder into the last user message, merged with a reminder block
// its text begins with.
std::vector<mode_llm::Message> InjectModeReminder(const std::vector<mode_llm::Message>& messages,
                                                  std::string_view reminder);

// ActivePlanPathFromEvents: the latest plan path of the plan-review components and plan-review
// answers of the events, then of the current input.
std::string ActivePlanPathFromEvents(const base::Context& ctx, const adk::extagent::common::EventList& events,
                                     const adk::extagent::common::UserInput* current);
std::optional<std::string> PlanPathFromReviewPayload(const PlanReviewPayload& p);
std::optional<std::string> PlanPathFromReviewPayload(const PlanReviewPayload* p);
std::optional<std::string> PlanPathFromReviewPayload(const rer_over::ollmagent::agui::v3::Value& v);
// ResolvePlanReviewPath fills a plan review without a path with planPath.
adk::extagent::common::UserInput ResolvePlanReviewPath(std::string_view planPath,
                                                       const adk::extagent::common::UserInput& in);
// ValidatedPlanPath: the cleaned path when it names a ".md" file inside <workspace>/.quillo/plans,
// else "".
std::string ValidatedPlanPath(const base::Context& ctx, std::string_view workspace, std::string_view planPath);
// RestorePlanContent: the whole plan file, or "" when it cannot be read whole.
std::string RestorePlanContent(const base::Context& ctx, std::string_view planPath,
                               adk::extagent::common::FileExecutor* reader);

}  // namespace adk::internal::messagehistory::desktop

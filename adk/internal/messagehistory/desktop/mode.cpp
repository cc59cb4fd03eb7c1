#include "adk/internal/messagehistory/desktop/mode.h"

#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace ec = adk::extagent::common;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace logs = rer_over::pkg::logs;
using mode_llm::Message;

std::string normalMode(std::string_view m) { return m == "plan" ? "plan" : "agent"; }

struct modeContext {
  std::string Reminder;
  std::string Content;  // the plan to attach
};

std::string attachedFilesBlock(std::string_view content) {
  std::string out = "<attached_files>\n";
  out += content;
  if (!content.ends_with('\n')) out += '\n';
  out += "</attached_files>";
  return out;
}

std::string planNameFromPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos || p == "/" ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "/") return "";
  const size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

modeContext buildAgentModeContext(const base::Context& ctx, std::string_view workspace, std::string_view path,
                                  ec::FileExecutor* reader) {
  std::string p = ValidatedPlanPath(ctx, workspace, path);
  std::string content = RestorePlanContent(ctx, p, reader);
  return {prompt::AgentModeBuildReminder(p, !content.empty()), std::move(content)};
}

modeContext buildCompactWorkflowContext(const base::Context& ctx, std::string_view workspace,
                                        std::string_view mode, std::string_view path,
                                        ec::FileExecutor* reader) {
  std::string p = ValidatedPlanPath(ctx, workspace, path);
  std::string content = normalMode(mode) == "agent" ? RestorePlanContent(ctx, p, reader) : std::string();
  return {prompt::CompactWorkflowReminder(mode, p, !content.empty()), std::move(content)};
}

std::string actualModeChangeReminder(const std::string& prev, const std::string& cur) {
  if (prev == cur) return "";
  return cur == "plan" ? prompt::PlanModeEnterReminder() : prompt::AgentModeExitPlanReminder();
}

modeContext modeContextForInput(const base::Context& ctx, std::string_view workspace,
                                std::string_view previousMode, const ec::UserInput& in,
                                ec::FileExecutor* reader) {
  auto log = logs::WithContext(ctx);
  const std::string prev = normalMode(previousMode);
  const std::string cur = normalMode(in.CurrentMode);
  if (in.PlanReview) {
    const std::string& action = in.PlanReview->Action;
    if (action == "build" || action == "modify") {
      const std::string expected = action == "build" ? "agent" : "plan";
      if (expected == cur) {
        if (action == "build") return buildAgentModeContext(ctx, workspace, in.PlanReview->PlanPath, reader);
        return {prompt::PlanReviewModifyReminder(planNameFromPath(ValidatedPlanPath(ctx, workspace, in.PlanReview->PlanPath))),
                ""};
      }
      log->Warnf("mode reminder: plan_review action %q expects current_mode=%q, got %q", action, expected, cur);
    } else {
      log->Warnf("mode reminder: invalid plan_review action=%q", action);
    }
  } else if (in.ModeTransition && !in.ModeTransition->Agreed) {
    if (prev == cur) return {cur == "plan" ? prompt::ModeStayPlanReminder() : prompt::ModeStayAgentReminder(), ""};
    log->Warnf("mode reminder: rejected mode_transition conflicts with previous_mode=%q current_mode=%q", prev, cur);
  }
  return {actualModeChangeReminder(prev, cur), ""};
}

// lastUser: the index of the last user message, or nullopt.
std::optional<size_t> lastUser(const std::vector<Message>& ms) {
  for (size_t i = ms.size(); i-- > 0;)
    if (ms[i].Role == mode_llm::Role::User) return i;
  return std::nullopt;
}

std::shared_ptr<const mode_llm::MultimodalContent> partsOf(const Message& m) {
  return mode_llm::ContentAs<mode_llm::MultimodalContent>(m.Content);
}

std::string prependAttachedFiles(std::string_view text, const std::string& block) {
  auto at = FindSystemReminder(text);
  if (at && at->first == 0) {
    std::string out(text.substr(0, at->second));
    out += "\n\n" + block;
    std::string_view rest = base::TrimLeft(text.substr(at->second), "\n");
    if (!rest.empty()) out += "\n\n" + std::string(rest);
    return out;
  }
  std::string out = block;
  std::string_view rest = base::TrimLeft(text, "\n");
  if (!rest.empty()) out += "\n\n" + std::string(rest);
  return out;
}

std::vector<Message> injectAttachedFiles(const std::vector<Message>& messages, std::string_view content) {
  if (content.empty() || messages.empty()) return messages;
  std::vector<Message> out = messages;
  auto i = lastUser(out);
  if (!i) return out;
  Message& m = out[*i];
  const std::string block = attachedFilesBlock(content);
  if (auto parts = partsOf(m)) {
    auto grown = parts->Parts;
    grown.push_back(mode_llm::MakeContent<mode_llm::TextContent>("\n\n" + block));
    m.Content = mode_llm::MakeContent<mode_llm::MultimodalContent>(std::move(grown));
  } else {
    m.Content = mode_llm::MakeContent<mode_llm::TextContent>(prependAttachedFiles(m.Text(), block));
  }
  return out;
}

std::vector<Message> injectModeContext(const std::vector<Message>& messages, const modeContext& mc) {
  return injectAttachedFiles(InjectModeReminder(messages, mc.Reminder), mc.Content);
}

}  // namespace

std::vector<Message> InjectModeReminder(const std::vector<Message>& messages, std::string_view reminder) {
  if (reminder.empty() || messages.empty()) return messages;
  std::vector<Message> out = messages;
  auto i = lastUser(out);
  if (!i) return out;
  Message& m = out[*i];
  if (auto parts = partsOf(m)) {
    auto grown = parts->Parts;
    grown.push_back(mode_llm::MakeContent<mode_llm::TextContent>("\n\n" + SystemReminderBlock(reminder)));
    m.Content = mode_llm::MakeContent<mode_llm::MultimodalContent>(std::move(grown));
  } else {
    m.Content = mode_llm::MakeContent<mode_llm::TextContent>(PrependSystemReminder(m.Text(), reminder));
  }
  return out;
}

std::vector<Message> ApplyModeReminderForInput(const base::Context& ctx, const std::vector<Message>& messages,
                                               std::string_view workspace, std::string_view previousMode,
                                               const ec::UserInput& in, ec::FileExecutor* reader) {
  return injectModeContext(messages, modeContextForInput(ctx, workspace, previousMode, in, reader));
}

std::optional<std::string> ModeReminderInjection(const base::Context& ctx, std::string_view workspace,
                                                 std::string_view previousMode, ec::FileExecutor* reader,
                                                 const ec::UserInput& in) {
  modeContext mc = modeContextForInput(ctx, workspace, previousMode, in, reader);
  std::vector<std::string> parts;
  if (!mc.Content.empty()) parts.push_back(attachedFilesBlock(mc.Content));
  auto reminder = base::TrimSpace(mc.Reminder);
  if (!reminder.empty()) parts.push_back(SystemReminderBlock(reminder));
  if (parts.empty()) return std::nullopt;
  return base::Join(parts, "\n\n");
}

std::vector<Message> ApplyCompactWorkflowReminder(const base::Context& ctx,
                                                  const std::vector<Message>& messages,
                                                  std::string_view workspace, std::string_view mode,
                                                  std::string_view planPath, ec::FileExecutor* reader) {
  modeContext mc = buildCompactWorkflowContext(ctx, workspace, mode, planPath, reader);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!compact::IsSummaryMessage(messages[i])) continue;
    std::vector<Message> out = messages;
    out[i] = injectModeContext({messages[i]}, mc).front();
    return out;
  }
  return messages;
}

Message ApplyCompactSummaryReminder(const base::Context& ctx, std::string_view workspace,
                                    std::string_view mode, std::string_view planPath, const Message& msg,
                                    ec::FileExecutor* reader) {
  if (msg.Role != mode_llm::Role::User) return msg;
  return injectModeContext({msg}, buildCompactWorkflowContext(ctx, workspace, mode, planPath, reader)).front();
}

std::string ValidatedPlanPath(const base::Context& ctx, std::string_view workspace, std::string_view planPath) {
  const std::string_view ws = base::TrimSpace(workspace);
  const std::string_view path = base::TrimSpace(planPath);
  auto refuse = [&] {
    if (!path.empty())
      logs::WithContext(ctx)->Warnf("mode reminder: refusing plan outside workspace plans directory: %q", planPath);
    return std::string();
  };
  if (ws.empty() || path.empty()) return refuse();
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos ||
      !base::EqualFold(path.substr(dot), ".md"))
    return refuse();
  const std::string dir = base::fs::Clean(std::string(ws) + "/.quillo/plans");
  const std::string p =
      path.starts_with('/') ? base::fs::Clean(path) : base::fs::Clean(std::string(ws) + "/" + std::string(path));
  if (dir.starts_with('/') != p.starts_with('/')) return refuse();
  if (p != dir && !p.starts_with(dir == "/" ? dir : dir + "/")) return refuse();
  return p;
}

std::string RestorePlanContent(const base::Context& ctx, std::string_view planPath,
                               ec::FileExecutor* reader) {
  if (!reader || planPath.empty()) return "";
  auto log = logs::WithContext(ctx);
  auto got = ec::Run<ec::ReadFileOp>(*reader, ctx, {.Path = std::string(planPath)});
  if (!got) {
    log->Warnf("mode reminder: restore persisted plan %q failed: %v", planPath, got.error());
    return "";
  }
  if (!got->Err.empty()) {
    log->Warnf("mode reminder: restore persisted plan %q failed: %s", planPath, got->Err);
    return "";
  }
  if (got->IsTruncated) {
    log->Warnf("mode reminder: persisted plan %q was truncated while restoring", planPath);
    return "";
  }
  return got->Content;
}

std::optional<std::string> PlanPathFromReviewPayload(const PlanReviewPayload& p) {
  auto path = base::TrimSpace(p.PlanPath);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> PlanPathFromReviewPayload(const PlanReviewPayload* p) {
  if (!p) return std::nullopt;
  return PlanPathFromReviewPayload(*p);
}

std::optional<std::string> PlanPathFromReviewPayload(const v3::Value& v) {
  const auto* raw = std::get_if<v3::RawJSON>(&v);
  if (!raw || raw->Bytes.empty()) return std::nullopt;
  auto p = base::record::Decode<PlanReviewPayload>(raw->Bytes);
  if (!p) return std::nullopt;
  return PlanPathFromReviewPayload(*p);
}

std::string ActivePlanPathFromEvents(const base::Context& ctx, const ec::EventList& events,
                                     const ec::UserInput* current) {
  std::string latest;
  for (const auto& ev : events) {
    if (auto s = v3::As<v3::ComponentStart>(ev.get())) {
      if (v3::ComponentKindOf(s->Type) != v3::ComponentKind::PlanReview) continue;
      if (auto p = PlanPathFromReviewPayload(s->Payload)) latest = *p;
    } else if (auto u = v3::As<v3::UserInput>(ev.get())) {
      if (base::TrimSpace(u->JSON).empty()) continue;
      const ec::UserInput in = adk::extagent::desktopcommon::GetUserInputEvent(ctx, u->JSON);
      if (in.PlanReview) {
        auto path = base::TrimSpace(in.PlanReview->PlanPath);
        if (!path.empty()) latest = std::string(path);
      }
    }
  }
  if (current && current->PlanReview) {
    auto path = base::TrimSpace(current->PlanReview->PlanPath);
    if (!path.empty()) latest = std::string(path);
  }
  return latest;
}

ec::UserInput ResolvePlanReviewPath(std::string_view planPath, const ec::UserInput& in) {
  if (!in.PlanReview || !base::TrimSpace(in.PlanReview->PlanPath).empty() || base::TrimSpace(planPath).empty())
    return in;
  ec::UserInput out = in;
  out.PlanReview->PlanPath = std::string(planPath);
  return out;
}

}  // namespace adk::internal::messagehistory::desktop

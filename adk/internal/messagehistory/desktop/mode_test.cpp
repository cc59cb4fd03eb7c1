#include "adk/internal/messagehistory/desktop/mode.h"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "adk/extagent/prompt/mode_texts.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/messagehistory/messagehistory.h"

namespace adk::internal::messagehistory::desktop {
namespace {

namespace ec = adk::extagent::common;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using mode_llm::Message;

// planFiles answers reads from a map of path to result; an unknown path is an error, and so is
// any other file operation.
class planFiles final : public ec::Implements<planFiles, ec::FileExecutor> {
 public:
  std::map<std::string, ec::ReadFileResult> Files;
  std::vector<std::string> Reads;
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, ec::ReadFileOp>) {
      Reads.push_back(p.Path);
      auto it = Files.find(p.Path);
      if (it == Files.end()) return std::unexpected(base::New("no such file"));
      return it->second;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }
};

ec::ReadFileResult file(std::string content, bool truncated = false, std::string err = "") {
  ec::ReadFileResult r;
  r.Content = std::move(content);
  r.IsTruncated = truncated;
  r.Err = std::move(err);
  return r;
}

ec::UserInput input(std::string mode) {
  ec::UserInput in;
  in.CurrentMode = std::move(mode);
  return in;
}
ec::UserInput review(std::string mode, std::string action, std::string path) {
  ec::UserInput in = input(std::move(mode));
  in.PlanReview = ec::PlanReviewAnswer{.Action = std::move(action), .PlanPath = std::move(path)};
  return in;
}
ec::UserInput transition(std::string mode, bool agreed) {
  ec::UserInput in = input(std::move(mode));
  in.ModeTransition = ec::ModeTransitionAnswer{.Agreed = agreed};
  return in;
}

constexpr std::string_view kWS = "/ws";
const std::string kPlan = "/ws/.quillo/plans/trip.md";

TEST(ModeReminderTest, TheReminderOfEachTurn) {
  planFiles files;
  files.Files[kPlan] = file("# Trip\n");
  struct tc {
    const char* name;
    std::string prev;
    ec::UserInput in;
    std::optional<std::string> want;
  };
  const std::vector<tc> cases = {
      {"plan to agent", "plan", input("agent"), prompt::AgentModeExitPlanReminder()},
      {"agent to plan", "agent", input("plan"), prompt::PlanModeEnterReminder()},
      {"unchanged", "", input("x"), std::nullopt},
      {"refused switch stays in plan", "plan", transition("plan", false), prompt::ModeStayPlanReminder()},
      {"refused switch stays in agent", "agent", transition("", false), prompt::ModeStayAgentReminder()},
      {"agreed switch is a change", "agent", transition("plan", true), prompt::PlanModeEnterReminder()},
      {"refused switch with a changed mode", "agent", transition("plan", false), prompt::PlanModeEnterReminder()},
      {"build attaches the plan", "plan", review("agent", "build", kPlan),
       "<attached_files>\n# Trip\n</attached_files>\n\n" + SystemReminderBlock(prompt::AgentModeBuildReminder(kPlan, true))},
      {"build while in plan mode", "agent", review("plan", "build", kPlan), prompt::PlanModeEnterReminder()},
      {"modify names the plan", "plan", review("plan", "modify", "/ws/.quillo/plans/Trip.MD"),
       prompt::PlanReviewModifyReminder("Trip")},
      {"unknown action", "plan", review("agent", "approve", kPlan), prompt::AgentModeExitPlanReminder()},
  };
  for (const auto& c : cases) {
    auto got = ModeReminderInjection(base::Context::Background(), kWS, c.prev, &files, c.in);
    std::optional<std::string> want = c.want;
    if (want && !want->starts_with("<attached_files>")) want = SystemReminderBlock(*want);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(ModeReminderTest, PlanPathsMustNameMarkdownInThePlansFolder) {
  struct tc {
    std::string path, want;
  };
  const std::vector<tc> cases = {
      {kPlan, kPlan},
      {" /ws/.quillo/plans/sub/a.MD ", "/ws/.quillo/plans/sub/a.MD"},
      {".quillo/plans/b.md", "/ws/.quillo/plans/b.md"},
      {"/ws/.quillo/plans/../secret.md", ""},
      {"/etc/plans/x.md", ""},
      {"/ws/.quillo/plans/x.txt", ""},
      {"/ws/.quillo/plans.d/x.md", ""},
      {"plans/x.md", ""},
      {"/ws/.quillo/plans/x.md/y", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidatedPlanPath(base::Context::Background(), kWS, c.path), c.want) << c.path;
  EXPECT_EQ(ValidatedPlanPath(base::Context::Background(), " ", kPlan), "");
}

TEST(ModeReminderTest, AnUnreadablePlanAttachesNothing) {
  planFiles files;
  files.Files[kPlan] = file("partial", true);
  files.Files["/ws/.quillo/plans/bad.md"] = file("", false, "denied");
  for (const std::string& path : {kPlan, std::string("/ws/.quillo/plans/bad.md"), std::string("/ws/.quillo/plans/gone.md")}) {
    EXPECT_EQ(RestorePlanContent(base::Context::Background(), path, &files), "") << path;
    auto got = ModeReminderInjection(base::Context::Background(), kWS, "plan", &files, review("agent", "build", path));
    EXPECT_EQ(got, SystemReminderBlock(prompt::AgentModeBuildReminder(path, false))) << path;
  }
  EXPECT_EQ(RestorePlanContent(base::Context::Background(), kPlan, nullptr), "");
}

TEST(ModeReminderTest, InjectionGoesIntoTheLastUserMessage) {
  planFiles files;
  files.Files[kPlan] = file("P");
  const std::vector<Message> in = {mode_llm::UserMessage("<system_reminder>\nold\n</system_reminder>\n\nhello"),
                                   Message{.Role = mode_llm::Role::Assistant}};
  auto out = ApplyModeReminderForInput(base::Context::Background(), in, kWS, "plan", review("agent", "build", kPlan), &files);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text(), SystemReminderBlock("old\n\n" + prompt::AgentModeBuildReminder(kPlan, true)) +
                               "\n\n<attached_files>\nP\n</attached_files>\n\nhello");
  EXPECT_EQ(in[0].Text(), "<system_reminder>\nold\n</system_reminder>\n\nhello");

  const std::vector<Message> noUser = {Message{.Role = mode_llm::Role::Assistant}};
  EXPECT_EQ(InjectModeReminder(noUser, "R")[0].Content, nullptr);

  Message parts;
  parts.AddText("look");
  parts.AddImageURL("data:image/png;base64,AA");
  auto withParts = InjectModeReminder({parts}, "R");
  auto mm = mode_llm::ContentAs<mode_llm::MultimodalContent>(withParts[0].Content);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Parts.back()->Text(), "\n\n" + SystemReminderBlock("R"));
}

TEST(ModeReminderTest, CompactionWorkflowGoesIntoTheSummaryMessage) {
  planFiles files;
  files.Files[kPlan] = file("P\n");
  const std::vector<Message> in = {mode_llm::UserMessage("before"),
                                   mode_llm::UserMessage(compact::RenderSummaryUserMessage("S")),
                                   mode_llm::UserMessage("after")};
  auto out = ApplyCompactWorkflowReminder(base::Context::Background(), in, kWS, "agent", kPlan, &files);
  EXPECT_EQ(out[0].Text(), "before");
  EXPECT_EQ(out[2].Text(), "after");
  EXPECT_EQ(out[1].Text(), SystemReminderBlock(prompt::CompactWorkflowReminder("agent", kPlan, true)) +
                               "\n\n<attached_files>\nP\n</attached_files>\n\n" + in[1].Text());
  EXPECT_TRUE(compact::IsSummaryMessage(out[1])) << "still a summary message";

  // Plan mode restores no plan content.
  files.Reads.clear();
  auto plan = ApplyCompactSummaryReminder(base::Context::Background(), kWS, "plan", kPlan, in[1], &files);
  EXPECT_TRUE(files.Reads.empty());
  EXPECT_EQ(plan.Text(), SystemReminderBlock(prompt::CompactWorkflowReminder("plan", kPlan, false)) + "\n\n" + in[1].Text());

  const std::vector<Message> none = {mode_llm::UserMessage("x")};
  EXPECT_EQ(ApplyCompactWorkflowReminder(base::Context::Background(), none, kWS, "agent", kPlan, &files)[0].Text(), "x");
}

TEST(ActivePlanPathTest, TheLatestPathOfEventsThenOfTheInput) {
  auto start = std::make_shared<v3::ComponentStart>();
  start->Type = std::string(PlanReviewComponentType);
  start->Payload = v3::RawJSON{R"({"name":"a","overview":"","plan_path":" /ws/.quillo/plans/a.md "})"};
  auto other = std::make_shared<v3::ComponentStart>();
  other->Type = "c_text";
  other->Payload = v3::RawJSON{R"({"plan_path":"/nope.md"})"};
  auto answer = std::make_shared<v3::UserInput>(R"({"text":"go","plan_review":{"action":"build","plan_path":"/ws/.quillo/plans/b.md"}})");
  auto env = std::make_shared<v3::UserInput>("<env>not json</env>");
  ec::EventList events = {start, other, env};
  EXPECT_EQ(ActivePlanPathFromEvents(base::Context::Background(), events, nullptr), "/ws/.quillo/plans/a.md");
  events.push_back(answer);
  EXPECT_EQ(ActivePlanPathFromEvents(base::Context::Background(), events, nullptr), "/ws/.quillo/plans/b.md");
  auto cur = review("agent", "build", "/ws/.quillo/plans/c.md");
  EXPECT_EQ(ActivePlanPathFromEvents(base::Context::Background(), events, &cur), "/ws/.quillo/plans/c.md");
  auto blank = review("agent", "build", "  ");
  EXPECT_EQ(ActivePlanPathFromEvents(base::Context::Background(), {}, &blank), "");

  EXPECT_EQ(ResolvePlanReviewPath("/p.md", blank).PlanReview->PlanPath, "/p.md");
  EXPECT_EQ(ResolvePlanReviewPath("/p.md", cur).PlanReview->PlanPath, "/ws/.quillo/plans/c.md");
  EXPECT_FALSE(PlanPathFromReviewPayload(v3::Value(std::string("text"))));
  EXPECT_FALSE(PlanPathFromReviewPayload(static_cast<const PlanReviewPayload*>(nullptr)));
}

}  // namespace
}  // namespace adk::internal::messagehistory::desktop

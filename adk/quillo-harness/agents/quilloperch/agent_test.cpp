// The tool list, the model guards, the initial history and the extension wiring of the main agent.
#include "adk/quillo-harness/agents/quilloperch/agent.h"

#include <gtest/gtest.h>

#include <set>

#include "adk/extagent/toolpack/file/file.h"
#include "adk/extagent/toolpack/media/generate_image.h"
#include "adk/extagent/toolpack/media/image_search.h"

#include "adk/quillo-harness/agents/quilloperch/guards.h"
#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
#include "adk/quillo-harness/agents/quilloperch/toolset.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

namespace at = rer_over::ollmagent::agents::testing;

// recordedTools makes a fake tool for every name and notes each spec it was asked with.
struct recordedTools {
  std::vector<ToolSpec> specs;
  ToolConstructors make() {
    ToolConstructors out;
    for (const tools::ToolRow& row : tools::ToolTable) {
      if (!row.MainAgent) continue;
      const std::string name(row.Name);
      out[name] = [this, name](const ToolSpec& s) -> rer_over::ollmagent::agents::ToolPtr {
        specs.push_back(s);
        return at::TextTool(name, "ok");
      };
    }
    return out;
  }
};

// emptyMemoryStore stands for a host's document store; the tool list only asks whether one is there.
class emptyMemoryStore final : public extagent::common::MemoryStore {
 public:
  base::Result<std::map<std::string, extagent::common::MemoryEntry>> GetMemories(
      const base::Context&, const std::vector<std::string>&) override {
    return std::map<std::string, extagent::common::MemoryEntry>{};
  }
  base::Result<extagent::common::MemoryEntry> GetMemory(const base::Context&, const std::string&) override {
    return std::unexpected(extagent::common::ErrMemoryNotFound);
  }
  base::Error SetMemory(const base::Context&, const std::string&, const std::string&, int64_t) override { return {}; }
};

std::vector<std::string> names(const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Signature().Name);
  return out;
}

struct toolCase {
  std::string name;
  PerchAgentParams params;
  toolBuildInput in;
  std::vector<std::string> want;
};

TEST(ToolSetTest, ToolsFollowClientChannelModeAndFlagsInOrder) {
  const std::vector<std::string> base = {"bash", "file", "generate_image", "view_image", "python_cell_exec",
                                         "web", "image_search", "await"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = base;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  std::vector<toolCase> cases = {
      {"local agent mode", {.ClientType = "local"}, {.Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "connector_manage",
             "connector_exec", "render_widget"})},
      {"local plan mode", {.ClientType = "local"}, {.Mode = "plan"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "connector_manage",
             "connector_exec", "render_widget", "create_plan"})},
      {"web never gets the timer", {.ClientType = "web"}, {.Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "skill", "render_widget"})},
      {"group chat keeps the timer only", {.ClientType = "local"}, {.GroupChat = true, .Mode = "plan"},
       with({"timer_task", "skill", "connector_manage", "connector_exec", "render_widget", "members"})},
      {"timer disabled drops the conversation tools", {.DisableTimerTool = true, .ClientType = "local"},
       {.Mode = "plan"}, with({"skill", "connector_manage", "connector_exec", "render_widget"})},
      {"IM shares files and shows no widgets", {.ClientType = "desktop"}, {.IM = true, .CloudDelivery = true, .Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "share_file"})},
      {"mobile shows no widgets", {.IsMobile = true, .ClientType = "desktop"}, {.Mobile = true, .Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill"})},
      {"wiki mode gives only the wiki memory", {.OldMemory = OldMemoryConfig{}, .WikiMode = true, .ClientType = "desktop"},
       {.Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "render_widget", "memory"})},
      {"old memory with a store gives the three memory tools",
       {.OldMemory = OldMemoryConfig{.Store = std::make_shared<emptyMemoryStore>()}, .ClientType = "desktop"},
       {.Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "render_widget", "get_memory",
             "edit_memory", "write_memory"})},
      {"old memory without a store gives none", {.OldMemory = OldMemoryConfig{}, .ClientType = "desktop"}, {.Mode = "agent"},
       with({"ask_user_question", "todo_write", "switch_mode", "timer_task", "skill", "render_widget"})},
      {"phase 2 has file and shell only",
       {.ClientType = "local", .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "session_memory_phase2"}},
       {.Mode = "plan"}, {"file", "bash"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordedTools rec;
    c.in.Params = &c.params;
    EXPECT_EQ(names(buildAgentTools(c.in, rec.make())), c.want);
  }
}

TEST(ToolSetTest, LimitsAndWorkingDirectoriesAreFixedHere) {
  recordedTools rec;
  PerchAgentParams p{.WorkSpaceDir = "/w", .ClientType = "local"};
  toolBuildInput in{.Params = &p, .Mode = "plan"};
  (void)buildAgentTools(in, rec.make());
  std::map<std::string, ToolSpec> by;
  for (const auto& s : rec.specs) by[s.Name] = s;
  EXPECT_EQ(by["web"].MaxCount, 20);
  EXPECT_EQ(by["image_search"].MaxCount, 10);
  EXPECT_EQ(by["view_image"].MaxCount, 5);
  for (const char* n : {"bash", "generate_image", "todo_write", "switch_mode", "create_plan"})
    EXPECT_EQ(by[n].WorkDir, "/w") << n;
  EXPECT_FALSE(by["file"].Restricted);
}

// namedTool is the tool of the list with the name, or null.
rer_over::ollmagent::agents::ToolPtr namedTool(const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
                                              const std::string& name) {
  for (const auto& t : tools)
    if (t && t->Signature().Name == name) return t;
  return nullptr;
}

// The shipped constructors are the table's main-agent rows, no more and no fewer: a tool added to
// one and not the other would never be made, or be made and then refused its binding.
TEST(ToolSetTest, TheShippedConstructorsAreTheMainAgentRowsOfTheToolTable) {
  std::set<std::string> rows, made;
  for (const tools::ToolRow& row : tools::ToolTable)
    if (row.MainAgent) rows.emplace(row.Name);
  for (const auto& [name, make] : DefaultToolConstructors()) {
    EXPECT_TRUE(make) << name;
    made.insert(name);
  }
  EXPECT_EQ(made, rows);
}

TEST(ToolSetTest, AMissingConstructorOrANullToolIsSkipped) {
  PerchAgentParams p{.ClientType = "local"};
  toolBuildInput in{.Params = &p, .Mode = "agent"};
  ToolConstructors make{{"bash", [](const ToolSpec&) { return rer_over::ollmagent::agents::ToolPtr(); }},
                        {"skill", [](const ToolSpec&) { return at::TextTool("skill", "ok"); }},
                        {"file", nullptr}};
  EXPECT_EQ(names(buildAgentTools(in, make)), std::vector<std::string>{"skill"});
  // The shipped constructors make a tool, named as its row, for every name the conditions give
  // (the lists are ToolsFollowClientChannelModeAndFlagsInOrder's): an agent-mode local run, a
  // plan-mode one (create_plan) and a group chat (members only with a group chat's provider).
  recordedTools rec;
  EXPECT_EQ(names(buildAgentTools(in, DefaultToolConstructors())), names(buildAgentTools(in, rec.make())));
  in.Mode = "plan";
  EXPECT_EQ(names(buildAgentTools(in, DefaultToolConstructors())).back(), "create_plan");
  EXPECT_EQ(names(buildAgentTools(in, DefaultToolConstructors())), names(buildAgentTools(in, rec.make())));
  // The name each shipped tool is made under is its signature's, which binds it without rendering.
  for (PerchAgentParams q : {PerchAgentParams{.ClientType = "local"},
                             PerchAgentParams{.OldMemory = OldMemoryConfig{.Store = std::make_shared<emptyMemoryStore>()},
                                              .ClientType = "desktop"},
                             PerchAgentParams{.WikiMode = true, .ClientType = "desktop"}}) {
    toolBuildInput all{.Params = &q, .CloudDelivery = true, .Mode = "plan"};
    ToolNames made;
    auto tools = buildAgentTools(all, DefaultToolConstructors(), &made);
    ASSERT_EQ(made.size(), tools.size());
    for (const auto& t : tools) EXPECT_EQ(made.at(t.get()), t->Signature().Name);
  }
  in.GroupChat = true;
  auto groupChat = names(buildAgentTools(in, rec.make()));
  EXPECT_EQ(std::erase(groupChat, "members"), 1u);
  EXPECT_EQ(names(buildAgentTools(in, DefaultToolConstructors())), groupChat);
}

TEST(ToolSetTest, TheImageToolsTakeTheRunsTierWorkspaceAndSearchCap) {
  namespace media = extagent::toolpack::media;
  PerchAgentParams p{.WorkSpaceDir = "/w", .ClientType = "local"};
  toolBuildInput in{.Params = &p, .ModelName = "m1", .ModelTier = "pro", .Mode = "agent"};
  auto tools = buildAgentTools(in, DefaultToolConstructors());
  auto gen = std::dynamic_pointer_cast<media::GenerateImageTool>(namedTool(tools, "generate_image"));
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->Plan, "pro");
  EXPECT_EQ(gen->ModelName, "m1");
  EXPECT_EQ(gen->WorkDir, "/w");
  EXPECT_FALSE(gen->ImageQuota);
  auto search = std::dynamic_pointer_cast<media::ImageSearchTool>(namedTool(tools, "image_search"));
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->ImageSearchMaxCount, 10);
}

TEST(ToolSetTest, TheFileToolWritesInTheWorkspacesOrOnlyItsSummaryWhenRestricted) {
  namespace filetool = extagent::toolpack::file;
  PerchAgentParams p{.WorkSpaceDir = " /w ", .ClientType = "local"};
  p.Project = common::ProjectConfig{.ProjectID = "p", .Workspaces = {{.Path = "/p1"}, {.Path = " "}, {.Path = "/w"}}};
  toolBuildInput in{.Params = &p, .Mode = "agent"};
  auto tools = buildAgentTools(in, DefaultToolConstructors());
  ASSERT_FALSE(tools.empty());
  auto file = std::dynamic_pointer_cast<filetool::FileTool>(namedTool(tools, "file"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->WritableRoots, (std::vector<std::string>{"/w", "/p1"}));
  EXPECT_FALSE(file->Access.has_value());

  PerchAgentParams phase2{.WorkSpaceDir = "/w", .ClientType = "local",
                          .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "session_memory_phase2"}};
  toolBuildInput in2{.Params = &phase2, .Mode = "agent"};
  auto restricted = std::dynamic_pointer_cast<filetool::FileTool>(namedTool(buildAgentTools(in2, DefaultToolConstructors()), "file"));
  ASSERT_NE(restricted, nullptr);
  ASSERT_TRUE(restricted->Access.has_value());
  EXPECT_EQ(restricted->Access->Root, "/w");
  EXPECT_EQ(restricted->Access->WritePaths, std::vector<std::string>{"memory_summary.md"});
  EXPECT_EQ(restricted->Access->ReadExtensions, std::vector<std::string>{".md"});
}

TEST(ModelGuardsTest, ALengthFinishIsRecordedAndTheNextCallResetsIt) {
  auto inner = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::TextPiece("partial"), at::ErrPiece(at::Finish("length"))}, at::Answer("done")});
  auto state = std::make_shared<extagent::common::SharedState>();
  state->LengthTruncatedToolID = "call-9";
  state->IncompleteFileWrite = true;
  outputLengthGuardChatModel guard(inner, state);
  (void)llm::ConsumeGenerate(guard.Generate(base::Context::Background(), {}, {}));
  EXPECT_TRUE(state->ModelOutputLengthReached);
  EXPECT_EQ(state->LengthTruncatedToolID, "");
  EXPECT_FALSE(state->IncompleteFileWrite);
  (void)llm::ConsumeGenerate(guard.Generate(base::Context::Background(), {}, {}));
  EXPECT_FALSE(state->ModelOutputLengthReached);
}

TEST(ModelGuardsTest, AFinishErrorDecidesOverAnEarlierLengthDelta) {
  llm::Piece lengthDelta = at::TextPiece("x");
  lengthDelta.Message.FinishReason = llm::FinishReason::Length;
  auto inner = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{{lengthDelta, at::ErrPiece(at::Finish("stop"))}});
  auto state = std::make_shared<extagent::common::SharedState>();
  outputLengthGuardChatModel guard(inner, state);
  auto stream = guard.Generate(base::Context::Background(), {}, {});
  (void)stream->Delta();
  EXPECT_TRUE(state->ModelOutputLengthReached);
  (void)stream->Delta();
  EXPECT_FALSE(state->ModelOutputLengthReached);
  EXPECT_OK(stream->Close());
}

TEST(ModelGuardsTest, AFailedCompactionStopsEveryLaterCall) {
  auto inner = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{at::Answer("a")});
  auto state = std::make_shared<extagent::common::SharedState>();
  compactGuardChatModel guard(inner, state);
  state->CompactErr = base::New("compaction failed");
  auto stream = guard.Generate(base::Context::Background(), {}, {});
  auto piece = stream->Delta();
  EXPECT_EQ(piece.Err.Text(), "compaction failed");
  EXPECT_EQ(piece.Message.Text(), "");
  EXPECT_OK(stream->Close());
  EXPECT_EQ(inner->Calls(), 0u);
}

TEST(ModelGuardsTest, WithoutStateBothGuardsOnlyForward) {
  auto inner = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{{at::TextPiece("x"), at::ErrPiece(at::Finish("length"))}});
  compactGuardChatModel guard(std::make_shared<outputLengthGuardChatModel>(inner, nullptr), nullptr);
  auto got = llm::ConsumeGenerate(guard.Generate(base::Context::Background(), {}, {}));
  EXPECT_EQ(got.Message.Text(), "x");
  EXPECT_EQ(inner->Calls(), 1u);
}

TEST(InitialHistoryTest, TheFixedHistoryFollowsTheGivenMessagesBeforeTheReducer) {
  at::TestChannel ch;
  initialHistory none({}, nullptr);
  auto same = none.Reduce(base::Context::Background(), {llm::UserMessage("a")}, ch);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].Text(), "a");

  struct tail final : rer_over::ollmagent::agents::InitialMessageReducer {
    std::vector<llm::Message> Reduce(const base::Context&, std::vector<llm::Message> m,
                                     rer_over::ollmagent::agents::Channel&) override {
      m.push_back(llm::UserMessage("reduced"));
      return m;
    }
  };
  initialHistory both({llm::UserMessage("h")}, std::make_shared<tail>());
  auto got = both.Reduce(base::Context::Background(), {llm::UserMessage("a")}, ch);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text(), "a");
  EXPECT_EQ(got[1].Text(), "h");
  EXPECT_EQ(got[2].Text(), "reduced");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch

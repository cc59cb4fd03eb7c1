#include "adk/internal/messagehistory/compact/compact.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/sandbox/errs/errs.h"
#include "rer-over/ollmagent/agents/agents_testing.h"

namespace adk::internal::messagehistory::compact {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace prompt = adk::extagent::prompt;

llm::Message role(llm::Role r, std::string text) {
  llm::Message m;
  m.Role = r;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return m;
}

// compactOver: a real function-calling agent over the scripted model, with the given tools.
AgentFactory compactOver(std::shared_ptr<at::ScriptedModel> model, std::vector<agents::ToolPtr> tools = {}) {
  return [model, tools](const std::vector<llm::Message>& ms, std::shared_ptr<agents::Callback> cb) {
    auto a = agents::NewFunctionCallAgent();
    a->WithModel(model).WithMessages(ms).WithCallback(cb).WithSystemMessage("brief");
    if (!tools.empty()) a->WithTools(tools);
    return std::shared_ptr<agents::Agent>(a);
  };
}

TEST(CompactFuncTest, SummarisesTheConversationWithoutItsSystemPrefix) {
  auto model = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{at::Answer("<analysis>x</analysis>\n<summary>\nS\n</summary>")});
  auto fn = NewCompactFunc(compactOver(model));
  const std::vector<llm::Message> in = {role(llm::Role::System, "sys"), llm::UserMessage("hi"),
                                        role(llm::Role::Assistant, "hello")};
  auto got = fn(base::Context::Background(), in);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "S");
  ASSERT_EQ(model->Calls(), 1u);
  auto sent = model->Sent(0);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3].Text(), "hi");
  EXPECT_EQ(sent.back().Text(), prompt::CompactPrompt(false));
  for (const auto& m : sent) EXPECT_NE(m.Text(), "sys");
  EXPECT_EQ(in.size(), 3u);
}

TEST(CompactFuncTest, AnEarlierSummaryAsksToCarryItOver) {
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{at::Answer("<summary>N</summary>")});
  auto fn = NewCompactFunc(compactOver(model));
  auto got = fn(base::Context::Background(), {llm::UserMessage(RenderSummaryUserMessage("old")), llm::UserMessage("more")});
  ASSERT_TRUE(got);
  EXPECT_EQ(model->Sent(0).back().Text(), prompt::CompactPrompt(true));
}

TEST(CompactFuncTest, FailuresAndFallbacks) {
  {
    // An agent error before any answer text.
    auto model = std::make_shared<at::ScriptedModel>();
    auto got = NewCompactFunc(compactOver(model))(base::Context::Background(), {llm::UserMessage("hi")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "[19] compact failed");
    EXPECT_TRUE(base::Is(got.error(), ErrCompactFailed));
  }
  {
    // An error after some text: the text is the summary only when it holds a whole summary block.
    struct tc {
      std::string streamed;
      std::string want;  // the summary, or the error's text
    };
    for (const auto& c : std::vector<tc>{{"<analysis>a</analysis><summary>whole</summary> and th", "whole"},
                                         {"<summary>cut off befo", "[19] compact failed"},
                                         {"no tags at all, cut", "[19] compact failed"}}) {
      SCOPED_TRACE(c.streamed);
      auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
          {at::TextPiece(c.streamed), at::ErrPiece(at::ModelError("ServerBusy"))}});
      auto got = NewCompactFunc(compactOver(model))(base::Context::Background(), {llm::UserMessage("hi")});
      EXPECT_EQ(got ? *got : got.error().Text(), c.want);
    }
  }
  {
    // Reasoning only: the reasoning is the answer.
    auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
        {at::ReasoningPiece("<summary>from reasoning</summary>"), at::ErrPiece(at::Finish("stop"))}});
    auto got = NewCompactFunc(compactOver(model))(base::Context::Background(), {llm::UserMessage("hi")});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "from reasoning");
  }
  {
    // Nothing usable: the empty-summary error chosen at construction.
    auto model = std::make_shared<at::ScriptedModel>(
        std::vector<std::vector<llm::Piece>>{at::Answer("<summary>  </summary>"), at::Answer("<summary>\n</summary>")});
    auto plain = NewCompactFunc(compactOver(model))(base::Context::Background(), {llm::UserMessage("hi")});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(base::Is(plain.error(), ErrCompactFailed));
    auto im = NewIMCompactFunc(compactOver(model))(base::Context::Background(), {llm::UserMessage("hi")});
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error().Text(), "[19] compact summary is empty");
    EXPECT_EQ(model->Sent(1).back().Text(), prompt::IMCompactPrompt(false));
  }
}

TEST(CompactFuncTest, ToolCallsOfTheCompactionAgentAreRejected) {
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      at::Calls({{"c1", "bash", R"({"command":"ls"})"}}), at::Answer("<summary>done</summary>")});
  bool ran = false;
  auto bash = std::make_shared<at::FuncTool>("bash", [&](agents::Channel&, const agents::ToolArguments&) {
    ran = true;
    return agents::ToolOutput{llm::MakeContent<llm::TextContent>("listed"), {}};
  });
  auto tools = NopToolsWithRejection({bash});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->Signature().Name, "bash");
  auto got = NewCompactFunc(compactOver(model, tools))(base::Context::Background(), {llm::UserMessage("hi")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "done");
  EXPECT_FALSE(ran);
  ASSERT_EQ(model->Calls(), 2u);
  EXPECT_EQ(model->Sent(1).back().Role, llm::Role::Tool);
  EXPECT_EQ(model->Sent(1).back().Text(), prompt::NopToolRejection());
}

TEST(ExtractSummaryTest, Cases) {
  struct tc {
    std::string in, want;
  };
  const std::vector<tc> cases = {
      {"<analysis>x</analysis>\n<summary>\nS\n</summary>", "S"},
      {"  plain\n\n\n\nanswer  ", "plain\n\nanswer"},
      {"<summary>a</summary> mid <summary>b</summary>", "a</summary> mid <summary>b"},
      {"</analysis>keep<analysis>", "</analysis>keep<analysis>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSummary(c.in), c.want) << c.in;
}

TEST(SummaryMessageTest, RecognisedPastLeadingBlocksOnly) {
  const std::string rendered = RenderSummaryUserMessage("S");
  ASSERT_TRUE(rendered.starts_with(prompt::kSummaryUserMessagePrefix));
  EXPECT_EQ(RenderSummaryUserMessage(rendered), rendered);
  EXPECT_TRUE(RenderIMSummaryUserMessage("S").starts_with(prompt::kIMSummaryUserMessagePrefix));
  struct tc {
    llm::Message m;
    bool want;
  };
  const std::vector<tc> cases = {
      {llm::UserMessage(rendered), true},
      {llm::UserMessage("<system_reminder>\nR\n</system_reminder>\n\n<attached_files>\nP\n</attached_files>\n\n" + rendered),
       true},
      {llm::UserMessage("<system_reminder>\nnever closed " + rendered), false},
      {role(llm::Role::Assistant, rendered), false},
      {llm::UserMessage("hello"), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(IsSummaryMessage(cases[i].m), cases[i].want) << i;
  auto found = SummaryMessageText({llm::UserMessage("a"), cases[1].m});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, cases[1].m.Text());
  EXPECT_FALSE(SummaryMessageText({llm::UserMessage("a")}));
}

TEST(SpliceTest, KeepsTheSystemPrefixAndReplacesTheRest) {
  const std::vector<llm::Message> in = {role(llm::Role::System, "s"), llm::UserMessage("old"),
                                        llm::UserMessage("<chat_task>\nt1\n</chat_task>"),
                                        role(llm::Role::Assistant, "a"),
                                        llm::UserMessage("<chat_task>\nt2\n</chat_task>")};
  auto render = [](std::string_view s) { return "R(" + std::string(s) + ")"; };
  auto plain = SpliceCompactedContextWithRenderer(in, "S", render, {" ctx ", "  "});
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1].Text(), "R(S)");
  EXPECT_EQ(plain[2].Text(), "ctx");
  EXPECT_EQ(SpliceCompactedContextWithRenderer(in, "", render, {}).size(), in.size());

  EXPECT_EQ(FindLatestChatTask(in).first, 4);
  auto group = SpliceGroupChatCompactedContextWithRenderer(in, "S", render);
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1].Text(), "R(S)\n\n以下是当前群聊任务:\n\n<chat_task>\nt2\n</chat_task>");
  const std::vector<llm::Message> noTask = {llm::UserMessage("x")};
  EXPECT_EQ(SpliceGroupChatCompactedContextWithRenderer(noTask, "S", render)[0].Text(),
            SpliceCompactedContextWithRenderer(noTask, "S", render, {})[0].Text());

  auto im = SpliceIMCompactedContext(in, RenderIMSummaryUserMessage("S"));
  ASSERT_EQ(im.size(), 2u);
  EXPECT_EQ(im[1].Text(), prompt::IMSummaryUserMessage(RenderIMSummaryUserMessage("S")))
      << "rendered even when the summary already has the opening";
}

}  // namespace
}  // namespace adk::internal::messagehistory::compact

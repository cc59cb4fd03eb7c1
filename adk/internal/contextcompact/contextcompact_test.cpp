#include "adk/internal/contextcompact/contextcompact.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/compact_texts.h"
#include "rer-over/ollmagent/agents/agents_testing.h"

namespace adk::internal::contextcompact {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace tu = adk::sandbox::tokenusage;
namespace prompt = adk::extagent::prompt;

struct imUsage {
  std::vector<tu::UsageEvent> Events;
  base::Error Fail;
  tu::Config Config(int64_t limit = 8000, int64_t compactionLimit = 6000) {
    return {.InitialContext = tu::ContextSnapshot{.Tokens = 10, .Limit = limit, .CompactionLimit = compactionLimit},
            .Accept = [this](const tu::UsageEvent& ev) {
              Events.push_back(ev);
              return Fail;
            }};
  }
};

std::vector<llm::Message> channelHistory() {
  llm::Message sys;
  sys.Role = llm::Role::System;
  sys.Content = llm::MakeContent<llm::TextContent>("channel rules");
  return {sys, llm::UserMessage("who is on call"), llm::UserMessage("alice")};
}

std::shared_ptr<at::ScriptedModel> answering(std::string answer) {
  return std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{at::Answer(std::move(answer))});
}

TEST(CompactIMContextTest, RefusesWithoutModelOrContextPolicy) {
  imUsage u;
  auto cfg = u.Config();
  auto noModel = CompactIMContext(base::Context::Background(), nullptr, channelHistory(), "m", {}, &cfg);
  ASSERT_FALSE(noModel);
  EXPECT_EQ(noModel.error().Text(), "IM compact model is required");
  for (auto c : {u.Config(0, 6000), u.Config(8000, 0)}) {
    auto got = CompactIMContext(base::Context::Background(), answering("<summary>S</summary>"), channelHistory(), "m", {}, &c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "IM compact usage requires the target session context policy");
  }
  auto none = CompactIMContext(base::Context::Background(), answering("x"), channelHistory(), "m", {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(u.Events.empty());
}

TEST(CompactIMContextTest, SummarisesAndCountsTheSplicedHistory) {
  imUsage u;
  auto cfg = u.Config();
  auto model = answering("<analysis>a</analysis><summary>on call: alice</summary>");
  const auto history = channelHistory();
  auto got = CompactIMContext(base::Context::Background(), model, history, "m", {}, &cfg);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Summary, "on call: alice");
  EXPECT_EQ(got->OriginalTokens, EstimateContextTokens("m", history));
  EXPECT_EQ(got->CompactedTokens,
            EstimateContextTokens("m", compact::SpliceIMCompactedContext(history, "on call: alice")));
  auto sent = model->Sent(0);
  EXPECT_EQ(sent.front().Text(), prompt::CompactBrief());
  EXPECT_EQ(sent.back().Text(), prompt::IMCompactPrompt(false));
  ASSERT_EQ(u.Events.size(), 1u);
  EXPECT_EQ(u.Events[0].RequestKind, "compact");
  EXPECT_EQ(u.Events[0].Context.Tokens, got->CompactedTokens);
  EXPECT_EQ(u.Events[0].Context.CompactionLimit, 6000);
}

TEST(CompactIMContextTest, FailuresCarryTheCompactionAndUsageErrors) {
  {
    imUsage u;
    auto cfg = u.Config();
    auto got = CompactIMContext(base::Context::Background(), answering("<summary> </summary>"), channelHistory(), "m",
                                {}, &cfg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "IM compact produced an empty summary: [19] compact summary is empty");
    EXPECT_TRUE(base::Is(got.error(), compact::ErrCompactSummaryEmpty));
    ASSERT_EQ(u.Events.size(), 1u);
    EXPECT_EQ(u.Events[0].Context.Tokens, EstimateContextTokens("m", channelHistory()));
  }
  {
    imUsage u;
    u.Fail = base::New("usage store down");
    auto cfg = u.Config();
    auto got = CompactIMContext(base::Context::Background(), answering("<summary>S</summary>"), channelHistory(), "m",
                                {}, &cfg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "usage store down");
  }
}

TEST(CompactIMContextTest, LaterOptionsOverrideEarlierOnes) {
  imUsage u;
  auto cfg = u.Config();
  auto model = answering("<summary>S</summary>");
  auto got = CompactIMContext(
      base::Context::Background(), model, channelHistory(), "m", {}, &cfg,
      {WithCompactionPrompt("first", [](bool) { return std::string("p1"); }, {}),
       WithCompactionPrompt("second", [](bool) { return std::string("p2"); }, {})});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(model->Sent(0).front().Text(), "second");
  EXPECT_EQ(model->Sent(0).back().Text(), "p2");
}

}  // namespace
}  // namespace adk::internal::contextcompact

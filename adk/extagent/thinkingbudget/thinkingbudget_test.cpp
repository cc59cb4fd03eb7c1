// The thinking-budget guard's limits and the interceptor's answers: report, steer, or compact once
// per run and steer.
#include "adk/extagent/thinkingbudget/thinkingbudget.h"

#include <gtest/gtest.h>

#include "adk/extagent/compaction/compaction_testing.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "testsupport/ok.h"

namespace adk::extagent::thinkingbudget {
namespace {

namespace ct = compaction::testing;

llm::Message thought(int64_t chars, const std::string& unit = "想") {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  for (int64_t i = 0; i < chars; ++i) m.ReasoningContent += unit;
  return m;
}

TEST(ThinkingBudgetConfig, Normalized) {
  struct {
    Config in;
    std::string wantErr, wantMode, wantHit;
  } cases[] = {
      {{}, "", "enforce", "compact"},
      {{.Mode = "observe", .OnBudgetHit = "steer"}, "", "observe", "steer"},
      {{.Mode = "OFF"}, R"(thinkingbudget: invalid mode "OFF")", "", ""},
      {{.ContextRatio = 1.5}, "thinkingbudget: invalid contextRatio 1.5: expected in [0, 1]", "", ""},
      {{.ContextRatio = 1}, "", "enforce", "compact"},
      {{.MaxTokens = -1}, "thinkingbudget: negative threshold", "", ""},
      {{.MaxThinkingBlockChars = -1}, "thinkingbudget: negative threshold", "", ""},
      {{.OnBudgetHit = "stop"}, R"(thinkingbudget: invalid onBudgetHit "stop")", "", ""},
  };
  for (const auto& c : cases) {
    auto got = c.in.normalized();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Mode, c.wantMode);
    EXPECT_EQ(got->OnBudgetHit, c.wantHit);
  }
  auto off = NewInterceptor(nullptr, 1000, {.Mode = "off"});
  ASSERT_OK(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(NewInterceptor(nullptr, 1000, {.Mode = "OFF"}));
}

TEST(ThinkingBudgetGuard, Limits) {
  struct {
    std::string name;
    Config cfg;
    int64_t window;
    std::vector<llm::Message> list;
    std::string want;
    int64_t wantBlockLimit;
  } cases[] = {
      {"block limit from MaxTokens", {.MaxTokens = 1000}, 0, {thought(4000)}, "", 4000},
      {"one character over", {.MaxTokens = 1000}, 0, {thought(4001)}, "thinking_block_limit_exceeded", 4000},
      {"the block setting wins", {.MaxTokens = 1000, .MaxThinkingBlockChars = 10}, 0, {thought(11)},
       "thinking_block_limit_exceeded", 10},
      {"default block limit", {}, 0, {thought(65536)}, "", 65536},
      {"no window: no ratio", {}, 0, {thought(60000), thought(60000)}, "", 65536},
      {"ratio 0 acts as 0.4", {}, 100000, {thought(20000), thought(20000)}, "", 65536},
      {"above 40000 characters", {}, 100000, {thought(20000), thought(20001)}, "thinking_context_ratio_exceeded",
       65536},
      {"a set ratio", {.ContextRatio = 0.1}, 100000, {thought(10001)}, "thinking_context_ratio_exceeded", 65536},
      {"only assistants count", {.MaxThinkingBlockChars = 1}, 0, {[] {
                                                                      auto m = thought(5);
                                                                      m.Role = llm::Role::User;
                                                                      return m;
                                                                    }()},
       "", 1},
  };
  for (const auto& c : cases) {
    Guard g(*c.cfg.normalized(), c.window);
    auto [t, fired] = g.Observe(c.list);
    EXPECT_EQ(fired, !c.want.empty()) << c.name;
    EXPECT_EQ(t.Reason, c.want) << c.name;
    EXPECT_EQ(t.MaxThinkingBlockChars, c.wantBlockLimit) << c.name;
  }
}

TEST(ThinkingBudgetGuard, EachReasonOnceUntilRearmed) {
  Guard g(*Config{.MaxThinkingBlockChars = 10}.normalized(), 100);
  std::vector<llm::Message> list{thought(50)};
  auto [t1, f1] = g.Observe(list);
  EXPECT_EQ(t1.Reason, "thinking_block_limit_exceeded");
  EXPECT_EQ(t1.ThinkingBudgetTokens, 40);
  EXPECT_DOUBLE_EQ(t1.ThinkingRatio, 0.5);
  auto [t2, f2] = g.Observe(list);
  EXPECT_EQ(t2.Reason, "thinking_context_ratio_exceeded");
  auto [t3, f3] = g.Observe(list);
  EXPECT_FALSE(f3);
  EXPECT_EQ(t3.ThinkingChars, 50);
  g.Rearm();
  EXPECT_TRUE(g.Observe(list).second);
}

struct runFixture {
  std::shared_ptr<ct::WindowModel> model;
  agents::FunctionCallAgentPtr loop = agents::NewFunctionCallAgent();
  ct::RecordingChannel ch;
  agents::RunningAgent view;
  std::shared_ptr<compaction::Pipeline> pipeline;

  explicit runFixture(std::vector<std::vector<llm::Piece>> scripts = {})
      : model(std::make_shared<ct::WindowModel>(100000, 100, std::move(scripts))), view(loop.get(), &ch) {
    loop->WithModel(model);
    pipeline = std::make_shared<compaction::Pipeline>(compaction::Pipeline::Options{
        .Settings = {100000, 70000, 100, 1024, 100}, .Tokenizer = llm::NewTokenizer("fake-model")});
  }
  agents::InterceptorPtr start(Config cfg, bool withPipeline = true) {
    auto ic = NewInterceptor(withPipeline ? pipeline : nullptr, 0, cfg);
    EXPECT_OK(ic);
    EXPECT_OK((*ic)->BeforeAgentStart(base::Context::Background(), view));
    return *ic;
  }
  std::vector<llm::Message> call(const agents::InterceptorPtr& ic, std::vector<llm::Message> list) {
    auto r = ic->BeforeChatModel(base::Context::Background(), view, std::move(list));
    EXPECT_OK(r.Err);
    return r.Messages;
  }
};

// overBoth passes the block limit (10) and the ratio of the 100000-token window.
std::vector<llm::Message> overBoth() { return {ct::User(300), thought(50000), ct::User(300)}; }

TEST(ThinkingBudgetInterceptor, SteerAtMostTwicePerRun) {
  runFixture f;
  std::vector<std::string> decisions;
  auto ic = f.start({.MaxThinkingBlockChars = 10, .OnBudgetHit = "steer",
                     .OnDecision = [&](const Trigger& t) { decisions.push_back(t.Reason); }});
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto out = f.call(ic, overBoth());
    sizes.push_back(out.size());
    if (out.size() == 4) {
      EXPECT_EQ(out.back().Role, llm::Role::System);
      EXPECT_EQ(out.back().Text(), DefaultGuideMessage);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 3}));
  EXPECT_EQ(DefaultGuideMessage.size(), 156u);
  EXPECT_EQ(decisions, (std::vector<std::string>{"thinking_block_limit_exceeded", "thinking_context_ratio_exceeded"}));

  // A new run re-arms, and a custom guide replaces the built-in one.
  ic = f.start({.MaxThinkingBlockChars = 10, .OnBudgetHit = "steer", .GuideMessage = "stop thinking"});
  EXPECT_EQ(f.call(ic, overBoth()).back().Text(), "stop thinking");
}

TEST(ThinkingBudgetInterceptor, CompactOnceThenSteer) {
  runFixture f({ct::at::Answer("S")});
  auto ic = f.start({.MaxThinkingBlockChars = 10});
  auto out = f.call(ic, overBoth());
  ASSERT_EQ(out.size(), 3u);  // summary, the kept turn, the guide
  EXPECT_TRUE(compaction::internal::isSummaryMessage(out[0]));
  EXPECT_EQ(out.back().Text(), DefaultCompactionGuideMessage);
  EXPECT_EQ(DefaultCompactionGuideMessage.size(), 177u);
  EXPECT_EQ(f.model->Calls(), 1u);
  // Re-armed by the compaction: the block fires again, and now steers.
  out = f.call(ic, overBoth());
  EXPECT_EQ(out.back().Text(), DefaultGuideMessage);
  EXPECT_EQ(f.model->Calls(), 1u);
}

TEST(ThinkingBudgetInterceptor, CompactionThatIsNoSummarySteers) {
  struct {
    std::string name;
    std::vector<std::vector<llm::Piece>> scripts;
    bool pipeline;
  } cases[] = {
      {"no pipeline", {}, false},
      {"a plain trim", {ct::at::Answer("")}, true},
      {"a failed summary", {{ct::at::ErrPiece(base::New("boom"))}}, true},
  };
  for (auto& c : cases) {
    runFixture f(c.scripts);
    auto ic = f.start({.MaxThinkingBlockChars = 10, .CompactionGuideMessage = "compacted"}, c.pipeline);
    auto out = f.call(ic, overBoth());
    EXPECT_EQ(out.back().Text(), DefaultGuideMessage) << c.name;
  }
}

TEST(ThinkingBudgetInterceptor, ObserveNeverChangesTheList) {
  runFixture f;
  int decisions = 0;
  auto ic = f.start({.Mode = "observe", .MaxThinkingBlockChars = 10, .OnDecision = [&](const Trigger&) { ++decisions; }});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.call(ic, overBoth()).size(), 3u);
  EXPECT_EQ(decisions, 2);
}

}  // namespace
}  // namespace adk::extagent::thinkingbudget

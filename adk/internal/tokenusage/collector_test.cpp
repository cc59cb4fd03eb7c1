#include "adk/internal/tokenusage/collector.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace adk::internal::tokenusage {
namespace {

namespace at = rer_over::ollmagent::agents::testing;

base::Error finishWith(int64_t prompt, int64_t completion, int64_t total) {
  llm::FinishError f;
  f.SetReason("stop");
  f.Usage.PromptTokens = prompt;
  f.Usage.CompletionTokens = completion;
  f.Usage.TotalTokens = total;
  return llm::NewFinishError(std::move(f));
}

// drain reads the stream to its error and closes it.
void drain(llm::ChatModel& m) {
  auto s = m.Generate(base::Context::Background(), {llm::UserMessage("q")}, {});
  while (!s->Delta().Err) {
  }
  (void)s->Close();  // the close's outcome is what the collector saw
}

struct published {
  std::vector<tu::UsageEvent> Events;
  base::Error Fail;
  tu::Config Config() {
    return {.InitialContext = std::nullopt, .Accept = [this](const tu::UsageEvent& ev) {
              Events.push_back(ev);
              return Fail;
            }};
  }
};

TEST(CollectorTest, EachFinishedChatRequestIsPublished) {
  struct tc {
    const char* name;
    base::Error end;
    std::string status;
    bool available;
    int64_t tokens;
    int64_t total;
  };
  const std::vector<tc> cases = {
      {"plain end of stream", base::ErrEOF, "completed", false, 700, 0},
      {"finish without usage", finishWith(0, 0, 0), "completed", false, 700, 0},
      {"finish with usage", finishWith(100, 20, 0), "completed", true, 120, 120},
      {"another error", base::New("broken"), "failed", false, 700, 0},
  };
  for (const auto& c : cases) {
    published pub;
    auto coll = NewCollector(pub.Config());
    auto model = std::make_shared<at::ScriptedModel>(
        std::vector<std::vector<llm::Piece>>{{at::TextPiece("a"), at::ErrPiece(c.end)}});
    auto wrapped = WrapModel(coll, model, "chat");
    coll->SetContextSnapshot(700, 0, 1000);
    drain(*wrapped);
    ASSERT_EQ(pub.Events.size(), 1u) << c.name;
    const auto& ev = pub.Events[0];
    EXPECT_EQ(ev.RequestKind, "chat") << c.name;
    EXPECT_EQ(ev.Status, c.status) << c.name;
    EXPECT_EQ(ev.UsageAvailable, c.available) << c.name;
    EXPECT_EQ(ev.Usage.TotalTokens, c.total) << c.name;
    EXPECT_EQ(ev.Context.Tokens, c.tokens) << c.name;
    EXPECT_EQ(ev.Context.Limit, 1000) << c.name << ": the model's window fills a snapshot without one";
    EXPECT_EQ(coll->ContextTokens(), c.tokens) << c.name;
  }
}

TEST(CollectorTest, CloseReportsOnceAndWithoutAnErrorAsCompleted) {
  published pub;
  auto coll = NewCollector(pub.Config());
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{{at::TextPiece("a")}});
  auto s = WrapModel(coll, model, "chat")->Generate(base::Context::Background(), {}, {});
  (void)s->Delta();
  EXPECT_TRUE(pub.Events.empty());
  EXPECT_FALSE(s->Close());
  ASSERT_EQ(pub.Events.size(), 1u);
  EXPECT_EQ(pub.Events[0].Status, "completed");
  (void)s->Close();
  EXPECT_EQ(pub.Events.size(), 1u);
}

TEST(CollectorTest, CompactionRequestsWaitForTheirTokenCount) {
  published pub;
  tu::Config cfg = pub.Config();
  cfg.InitialContext = tu::ContextSnapshot{.Tokens = 9000, .Limit = 20000, .CompactionLimit = 10000};
  auto coll = NewCollector(cfg);
  EXPECT_EQ(coll->ContextTokens(), 9000) << "restored";
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::ErrPiece(finishWith(10, 5, 15))}, {at::ErrPiece(base::ErrEOF)}});
  auto wrapped = WrapModel(coll, model, "compact");
  drain(*wrapped);
  drain(*wrapped);
  EXPECT_TRUE(pub.Events.empty());
  coll->ResolveCompaction(5000);
  ASSERT_EQ(pub.Events.size(), 2u);
  for (const auto& ev : pub.Events) {
    EXPECT_EQ(ev.RequestKind, "compact");
    EXPECT_EQ(ev.Context.Tokens, 5000);
  }
  EXPECT_TRUE(pub.Events[0].UsageAvailable);
  EXPECT_EQ(coll->ContextTokens(), 5000);
  coll->ResolveCompaction(1);
  EXPECT_EQ(pub.Events.size(), 2u) << "nothing left waiting";
}

TEST(CollectorTest, AFailedHandOverStopsEveryLaterRequest) {
  published pub;
  pub.Fail = base::New("store down");
  auto coll = NewCollector(pub.Config());
  auto model = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{{at::ErrPiece(base::ErrEOF)}, {at::ErrPiece(base::ErrEOF)}});
  auto wrapped = WrapModel(coll, model, "chat");
  drain(*wrapped);
  EXPECT_EQ(coll->Err().Text(), "store down");
  EXPECT_FALSE(coll->ContextTokens()) << "no baseline from a failed event";
  auto s = wrapped->Generate(base::Context::Background(), {}, {});
  EXPECT_EQ(s->Delta().Err.Text(), "store down");
  EXPECT_EQ(model->Calls(), 1u) << "the model is not called again";

  struct endsWith final : agents::Agent {
    base::Error err;
    base::Error Run(agents::Channel&) override { return err; }
  };
  struct nullChannel final : agents::Channel {
    base::Context Context() const override { return base::Context::Background(); }
    void Send(agents::Message) override {}
  } ch;
  auto finished = std::make_shared<endsWith>();
  finished->err = rer_over::ollmagent::agents::ErrAgentTurnFinish;
  EXPECT_EQ(WrapAgent(coll, finished)->Run(ch).Text(), "store down");
  auto failed = std::make_shared<endsWith>();
  failed->err = base::New("model gone");
  EXPECT_EQ(WrapAgent(coll, failed)->Run(ch).Text(), "model gone\nstore down");

  auto clean = NewCollector({});
  EXPECT_EQ(WrapAgent(clean, finished)->Run(ch).Text(), finished->err.Text());
}

TEST(CollectorTest, AbsentCollectorOrOtherKindsLeaveTheModel) {
  auto model = std::make_shared<at::ScriptedModel>();
  EXPECT_EQ(WrapModel(nullptr, model, "chat"), model);
  EXPECT_EQ(WrapModel(NewCollector({}), model, "embedding"), model);
  EXPECT_FALSE(ContextTokens(nullptr));
  EXPECT_FALSE(Err(nullptr));
  SetContextSnapshot(nullptr, 1, 2, 3);
  ResolveCompaction(nullptr, 1);
}

}  // namespace
}  // namespace adk::internal::tokenusage

// The context-compact agent over a fake compaction session: its request, its model and a run that
// skips, compacts or fails.
#include <gtest/gtest.h>

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/subagents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

namespace qt = testing;
namespace at = rer_over::ollmagent::agents::testing;
namespace tu = adk::sandbox::tokenusage;

// fakeCompactSession holds one target session's messages and what was written for it.
class fakeCompactSession final : public common::AccountedCompactSession {
 public:
  base::Result<common::LoadedMessages> LoadMessages(const base::Context&, const std::string& target) override {
    loadedFor = target;
    if (loadErr) return std::unexpected(loadErr);
    return common::LoadedMessages{.Messages = {llm::UserMessage("帮我整理上周的会议"), llm::UserMessage("还有预算")},
                                  .Tokens = tokens};
  }
  base::Result<tu::Config> TokenUsageConfig(const base::Context&) override {
    tu::Config cfg;
    cfg.InitialContext = tu::ContextSnapshot{.Tokens = tokens, .Limit = 200000, .CompactionLimit = 150000};
    cfg.Accept = [this](const tu::UsageEvent& ev) {
      published.push_back(ev.RequestKind);
      return base::Error();
    };
    return cfg;
  }
  base::Error WriteResult(const base::Context&, const std::string& target,
                          const common::CompactResultPayload& r) override {
    if (writeErr) return writeErr;
    writes.push_back(target + "|" + r.Summary + "|" + std::to_string(r.OriginalTokens));
    compacted = r.CompactedTokens;
    return {};
  }

  int64_t tokens = 0;
  base::Error loadErr, writeErr;
  std::string loadedFor;
  std::vector<std::string> writes, published;
  int64_t compacted = -1;
};

std::string compactPayload(const std::string& request) {
  return R"({"text":)" + base::json::Quote(request) + "}";
}

TEST(ContextCompactAgentTest, TheRequestNamesTheSessionAndItsThreshold) {
  struct tc {
    std::string text;
    std::string want;  // "<id>@<threshold>" or the error
  };
  for (const auto& c : std::vector<tc>{
           {R"({"target_session_id":"s9"})", "s9@100000"},
           {R"({"target_session_id":"s9","threshold":-5})", "s9@100000"},
           {R"({"target_session_id":" s9 ","threshold":10})", " s9 @10"},
           {R"({"threshold":10})", "context_compact: target_session_id is required"},
           {R"({"target_session_id":7})", "context_compact: invalid input JSON: "},
           {"compact s9", "context_compact: invalid input JSON: "},
       }) {
    SCOPED_TRACE(c.text);
    auto got = internal::parseContextCompactInput(c.text);
    const std::string text =
        got ? got->TargetSessionID + "@" + std::to_string(got->Threshold) : got.error().Text();
    EXPECT_TRUE(text.starts_with(c.want)) << text;
  }
}

TEST(ContextCompactAgentTest, TheBuildNeedsASessionAndFallsBackToTheBuiltInModel) {
  qt::BuiltinFixture f;
  auto none = internal::newContextCompactAgent(base::Context::Background(), f.Adapter(), {},
                                               compactPayload(R"({"target_session_id":"s9"})"), std::nullopt, f.Deps());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "context_compact: CompactSession not configured");
  auto empty = internal::newContextCompactAgent(base::Context::Background(), f.Adapter(), {},
                                                compactPayload(R"({"target_session_id":"s9"})"),
                                                ContextCompactRunParams{}, f.Deps());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "context_compact: CompactSession not configured");

  auto session = std::make_shared<fakeCompactSession>();
  f.Host->ModelErr = base::New("no compaction model");
  auto built = internal::newContextCompactAgent(base::Context::Background(), f.Adapter(), {},
                                                compactPayload(R"({"target_session_id":"s9"})"),
                                                ContextCompactRunParams{.CompactSession = session}, f.Deps());
  ASSERT_OK(built);
  ASSERT_EQ(f.Configs.size(), 1u);
  EXPECT_EQ(f.Configs[0].Name(), "deepseek-v4-flash");
  EXPECT_EQ(f.Host->Asked, (std::vector<std::string>{"QuilloPerch/IMContextCompact"}));
}

TEST(ContextCompactAgentTest, ARunCompactsOnlyAboveTheThreshold) {
  struct tc {
    int64_t tokens;
    bool compacts;
  };
  for (const auto& c : std::vector<tc>{{100, false}, {101, true}}) {
    SCOPED_TRACE(c.tokens);
    qt::BuiltinFixture f;
    f.Model->Push(at::Answer("<summary>会议与预算</summary>"));
    auto session = std::make_shared<fakeCompactSession>();
    session->tokens = c.tokens;
    auto agent = internal::newContextCompactAgent(base::Context::Background(), f.Adapter(), {},
                                                  compactPayload(R"({"target_session_id":"s9","threshold":100})"),
                                                  ContextCompactRunParams{.CompactSession = session}, f.Deps());
    ASSERT_OK(agent);
    // The run works under the build's context: an ended channel does not stop it.
    auto [ended, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    at::TestChannel ch(ended);
    ASSERT_OK((*agent)->Run(ch));
    EXPECT_EQ(ch.SentCount(), 0u) << "the run streams nothing";
    EXPECT_EQ(session->loadedFor, "s9");
    if (!c.compacts) {
      EXPECT_EQ(f.Model->Calls(), 0u);
      EXPECT_TRUE(session->writes.empty());
      continue;
    }
    ASSERT_EQ(f.Model->Calls(), 1u);
    // The loaded count is stored, not the compaction's own estimate of the messages.
    EXPECT_EQ(session->writes, (std::vector<std::string>{"s9|会议与预算|101"}));
    EXPECT_GT(session->compacted, 0);
    EXPECT_EQ(session->published, (std::vector<std::string>{"compact"}));
    const auto sent = f.Model->Sent(0);
    EXPECT_EQ(sent.front().Text(), extagent::prompt::CompactBrief());
    EXPECT_EQ(sent.back().Text(), extagent::prompt::IMCompactPrompt(false));
    const llm::Parameters p = f.Model->SentParams(0);
    EXPECT_EQ(p.Agent, "context_compact");
    EXPECT_EQ(p.Plan, "plan-1");
    EXPECT_EQ(p.MaxTokens, 16384);
    EXPECT_EQ(p.Thinking, "disabled");
  }
}

TEST(ContextCompactAgentTest, FailuresOfARun) {
  struct tc {
    std::string name;
    std::function<void(fakeCompactSession&, at::ScriptedModel&)> setup;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"the session cannot be loaded", [](auto& s, auto&) { s.loadErr = base::New("session gone"); }, "session gone"},
      {"the summary is empty", [](auto&, auto& m) { m.Push(at::Answer("<summary> </summary>")); },
       "context_compact: compact LLM call failed: IM compact produced an empty summary"},
      {"the result cannot be written",
       [](auto& s, auto& m) {
         m.Push(at::Answer("<summary>S</summary>"));
         s.writeErr = base::New("disk full");
       },
       "context_compact: write result failed: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qt::BuiltinFixture f;
    auto session = std::make_shared<fakeCompactSession>();
    session->tokens = 500;
    c.setup(*session, *f.Model);
    auto agent = internal::newContextCompactAgent(base::Context::Background(), f.Adapter(), {},
                                                  compactPayload(R"({"target_session_id":"s9","threshold":100})"),
                                                  ContextCompactRunParams{.CompactSession = session}, f.Deps());
    ASSERT_OK(agent);
    at::TestChannel ch;
    EXPECT_TRUE((*agent)->Run(ch).Text().starts_with(c.want));
    EXPECT_TRUE(session->writes.empty());
  }
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch

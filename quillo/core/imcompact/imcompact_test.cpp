// The IM history compactor over a store of one session's records: below its threshold nothing is
// asked of a model; above it the history is summarised and stored as the session's compaction;
// and the ways it fails.
#include "quillo/core/imcompact/imcompact.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/compact_texts.h"
#include "base/json.h"
#include "quillo/core/store/memory_store.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace quillo::core::imcompact {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace llm = rer_over::ollmagent::llm;
using methods::immemory::CompactOutcome;
using methods::immemory::CompactRequest;

// historyStore serves one session's continuation.
class historyStore final : public store::InMemoryConversationStore {
 public:
  base::Result<std::vector<store::EventRecord>> ReadContinuation(const base::Context&, const std::string& sid) override {
    if (sid != "im-1") return std::unexpected(store::ErrSessionNotFound);
    return records;
  }
  std::vector<store::EventRecord> records;
};

store::EventRecord storedEvent(int64_t seq, std::string type, std::string data) {
  store::EventRecord r;
  r.Seq = seq;
  r.EventType = std::move(type);
  r.GroupID = "g1";
  r.Data = std::move(data);
  return r;
}

std::shared_ptr<historyStore> imHistory(const std::string& said) {
  auto st = std::make_shared<historyStore>();
  st->records = {storedEvent(1, "user.input", R"({"AgentInput":{"text":"群里讨论了下周的发布计划"}})"),
                 storedEvent(2, "component.end",
                             R"({"type":"c_text","id":"t1","full_content":)" + base::json::Quote(said) + "}")};
  return st;
}

struct persisted {
  std::string session, group;
  std::vector<std::string> events;  // "<type>:<body>"
};

struct compactorFixture {
  std::shared_ptr<at::ScriptedModel> model = std::make_shared<at::ScriptedModel>();
  int asked = 0;
  std::vector<persisted> groups;
  int ids = 0;

  Options options() {
    return {.ChatModel = [this](const base::Context&, const protocol::ModelRef& ref) -> base::Result<llm::ChatModelPtr> {
              ++asked;
              EXPECT_EQ(ref.ModelName, "flash");
              return llm::ChatModelPtr(model);
            },
            .Persist = [this](const base::Context&, const std::string& sid, const std::string& gid,
                              std::vector<sessions::RunUIEvent> events, const sessions::RunUIEvent& terminal) {
              persisted p{sid, gid, {}};
              for (const auto& e : events) p.events.push_back(e.Type + ":" + e.Body);
              p.events.push_back(terminal.Type);
              groups.push_back(std::move(p));
              return base::Error();
            },
            .NewID = [this] { return "id" + std::to_string(++ids); }};
  }
};

CompactRequest imRequest(int64_t threshold) {
  return {.SessionID = "im-1", .Threshold = threshold, .Provider = "quillo", .ModelName = "flash"};
}

TEST(IMHistoryCompactorTest, AHistoryWithinItsThresholdIsOnlyCounted) {
  compactorFixture f;
  auto got = NewIMHistoryCompactor(f.options())(base::Context::Background(), imRequest(100000), {}, imHistory("好的"));
  ASSERT_OK(got);
  EXPECT_FALSE(got->Executed);
  EXPECT_GT(got->OriginalTokens, 0);
  EXPECT_EQ(got->CompactedTokens, 0);
  EXPECT_EQ(f.asked, 0) << "no model is made for a history that stays";
  EXPECT_TRUE(f.groups.empty());
}

TEST(IMHistoryCompactorTest, AHistoryOverItsThresholdIsStoredAsTheSessionsCompaction) {
  compactorFixture f;
  f.model->Push(at::Answer("<summary>讨论了发布计划</summary>"));
  const std::string said(400, '7');
  auto got = NewIMHistoryCompactor(f.options())(base::Context::Background(), imRequest(100), {}, imHistory(said));
  ASSERT_OK(got);
  EXPECT_TRUE(got->Executed);
  EXPECT_GE(got->OriginalTokens, 400);
  EXPECT_GT(got->CompactedTokens, 0);
  EXPECT_LT(got->CompactedTokens, got->OriginalTokens);
  EXPECT_EQ(got->GroupID, "id1");
  ASSERT_EQ(got->TokenUsageReports.size(), 1u);
  EXPECT_NE(got->TokenUsageReports[0].find(R"("request_kind":"compact")"), std::string::npos);

  ASSERT_EQ(f.model->Calls(), 1u);
  const auto sent = f.model->Sent(0);
  EXPECT_EQ(sent.front().Text(), adk::extagent::prompt::CompactBrief());
  EXPECT_EQ(sent.back().Text(), adk::extagent::prompt::IMCompactPrompt(false));
  bool history = false;
  for (const auto& m : sent) history = history || m.Text() == said;
  EXPECT_TRUE(history) << "the stored turn is summarised";

  ASSERT_EQ(f.groups.size(), 1u);
  EXPECT_EQ(f.groups[0].session, "im-1");
  EXPECT_EQ(f.groups[0].group, "id1");
  ASSERT_EQ(f.groups[0].events.size(), 3u);
  EXPECT_TRUE(f.groups[0].events[0].starts_with("component.start:")) << f.groups[0].events[0];
  EXPECT_NE(f.groups[0].events[0].find(R"("type":"c_compact")"), std::string::npos);
  EXPECT_NE(f.groups[0].events[1].find(R"("executed":true,"reason":"compacted")"), std::string::npos)
      << f.groups[0].events[1];
  EXPECT_NE(f.groups[0].events[1].find(R"("summary":"讨论了发布计划")"), std::string::npos);
  EXPECT_EQ(f.groups[0].events[2], "run.end");
}

TEST(IMHistoryCompactorTest, Failures) {
  struct tc {
    std::string name;
    std::function<void(compactorFixture&, Options&)> setup;
    std::string session;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"no catalog", [](auto&, Options& o) { o.ChatModel = nullptr; }, "im-1", "model catalog is not configured"},
      {"no model",
       [](auto&, Options& o) {
         o.ChatModel = [](const base::Context&, const protocol::ModelRef&) -> base::Result<llm::ChatModelPtr> {
           return std::unexpected(base::New("unknown model flash"));
         };
       },
       "im-1", "resolve compact chat model: unknown model flash"},
      {"an empty summary", [](compactorFixture& f, Options&) { f.model->Push(at::Answer("<summary></summary>")); },
       "im-1", "summarize IM history: IM compact produced an empty summary"},
      {"a store refusing the compaction",
       [](compactorFixture& f, Options& o) {
         f.model->Push(at::Answer("<summary>S</summary>"));
         o.Persist = [](const base::Context&, const std::string&, const std::string&, std::vector<sessions::RunUIEvent>,
                        const sessions::RunUIEvent&) { return base::New("disk full"); };
       },
       "im-1", "store IM compaction: disk full"},
      {"a missing session", [](auto&, Options&) {}, "im-2", "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compactorFixture f;
    Options o = f.options();
    c.setup(f, o);
    CompactRequest req = imRequest(100);
    req.SessionID = c.session;
    auto got = NewIMHistoryCompactor(o)(base::Context::Background(), req, {}, imHistory(std::string(400, '7')));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
}

}  // namespace
}  // namespace quillo::core::imcompact

#include "adk/internal/messagehistory/desktop/desktop.h"

#include <gtest/gtest.h>

#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/systeminject/events_testing.h"
#include "base/fmt.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::internal::messagehistory::desktop {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace sit = adk::extagent::systeminject::testing;

class recordingChannel final : public agents::Channel {
 public:
  base::Context Context() const override { return base::Context::Background(); }
  void Send(agents::Message msg) override {
    if (auto ev = std::get_if<agents::UIEvent>(&msg)) bodies.push_back((*ev)->EventType() + " " + *(*ev)->MarshalJSON());
  }
  std::vector<std::string> bodies;
};

struct fixedIDs : em::Identifier {
  std::string ID() override { return "500"; }
};

llm::Message call(const std::string& id, const std::string& name) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>("");
  m.ToolCalls.push_back({.Type = "function", .ID = id, .Function = {name, "{}"}});
  return m;
}
llm::Message result(const std::string& id, const std::string& text = "full output") {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.ToolCallID = id;
  m.Content = llm::MakeContent<llm::TextContent>(text);
  return m;
}

// tenResults: ten calls of "web", each followed by its result.
std::vector<llm::Message> tenResults() {
  std::vector<llm::Message> out{llm::UserMessage("q")};
  for (int i = 0; i < 10; ++i) {
    out.push_back(call("c" + std::to_string(i), "web"));
    out.push_back(result("c" + std::to_string(i)));
  }
  return out;
}

int reducedCount(const std::vector<llm::Message>& msgs) {
  int n = 0;
  for (const auto& m : msgs) n += m.Role == llm::Role::Tool && m.Text() != "full output";
  return n;
}

constexpr int64_t kLastUpdate = 1'700'000'000;

TEST(CacheExpireSnip, ExpiryAndKeepRecent) {
  base::FakeClock clock(base::FromUnixMilli(kLastUpdate * 1000));
  auto reducer = [&](int64_t gap, int64_t keep) {
    return NewCacheExpireSnipReducer(CacheExpireSnipConfig{
        .CacheExpire = CacheExpireSettings{.LastUpdateUnix = kLastUpdate, .GapMinutes = gap, .KeepRecent = keep},
        .Identifier = std::make_shared<fixedIDs>(),
        .ParentID = "run-1",
        .Clock = &clock});
  };
  const auto msgs = tenResults();
  recordingChannel ch;

  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(reducedCount(reducer(0, 3)->Reduce(base::Context::Background(), msgs, &ch)), 0) << "gap 0 never snips";
  EXPECT_TRUE(ch.bodies.empty());

  clock.Set(base::FromUnixMilli((kLastUpdate + 30 * 60) * 1000));
  EXPECT_EQ(reducedCount(reducer(30, 3)->Reduce(base::Context::Background(), msgs, &ch)), 0) << "exactly the gap";
  clock.Advance(std::chrono::seconds(1));
  auto r = reducer(30, 3);
  auto got = r->Reduce(base::Context::Background(), msgs, &ch);
  EXPECT_EQ(reducedCount(got), 7);
  EXPECT_EQ(got[2].Text(), "Old tool result content cleared") << "the oldest is reduced";
  EXPECT_EQ(got.back().Text(), "full output") << "the newest is kept";
  EXPECT_EQ(reducedCount(msgs), 0) << "the caller's list is unchanged";
  EXPECT_EQ(ch.bodies, (std::vector<std::string>{
                           R"(component.start {"type":"c_context_snip","id":"500","parent_id":"run-1","group_id":""})",
                           R"(component.end {"type":"c_context_snip","id":"500","parent_id":"run-1","group_id":"",)"
                           R"("full_content":{"gap_minutes":30,"last_update_unix":1700000000,"gap_seconds":0,"keep_recent":3}})"}));
  (void)r->Reduce(base::Context::Background(), msgs, &ch);
  EXPECT_EQ(ch.bodies.size(), 2u) << "one snip component per run";
}

TEST(CacheExpireSnip, ReplaysTheStoredCut) {
  std::vector<sit::StoredEvent> stored;
  for (int i = 0; i < 5; ++i) stored.push_back(sit::End("c_tool_call", "t" + std::to_string(i), R"("r")"));
  stored.push_back(sit::End("c_context_snip", "s1", R"({"keep_recent":2})"));
  stored.push_back(sit::End("c_tool_call", "t9", R"("r")"));
  base::FakeClock clock(base::FromUnixMilli(kLastUpdate * 1000));
  auto r = NewCacheExpireSnipReducer(CacheExpireSnipConfig{
      .CacheExpire = CacheExpireSettings{.LastUpdateUnix = kLastUpdate, .GapMinutes = 30, .KeepRecent = 2},
      .HistoryEvents = sit::StoredEvents(stored),
      .Clock = &clock});
  std::vector<llm::Message> msgs{call("a", "bash"), result("a"), result("b"), call("c", "python_cell_exec"), result("c"),
                                 result("d")};
  auto got = r->Reduce(base::Context::Background(), msgs, nullptr);
  EXPECT_EQ(reducedCount(got), 2);
  EXPECT_EQ(got[1].Text(), "Old tool result content cleared");
  EXPECT_EQ(got[2].Text(), "success") << "a result no call names gets the default rule";
  EXPECT_EQ(CountToolsBeforeSnipEvent(sit::StoredEvents(stored)), 5);
}

std::vector<std::string> shape(const std::vector<llm::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.Role == llm::Role::Tool) {
      out.push_back("result " + m.ToolCallID + " " + m.Text());
    } else if (!m.ToolCalls.empty()) {
      std::string s = "calls";
      for (const auto& c : m.ToolCalls) s += " " + c.ID;
      out.push_back(s);
    } else {
      out.push_back(std::string(llm::String(m.Role)) + " " + m.Text());
    }
  }
  return out;
}

TEST(ToolCallVerifier, PairsCallsAndResults) {
  auto two = call("a", "lookup");
  two.ToolCalls.push_back({.ID = "b", .Function = {"lookup", "{}"}});
  auto emptyID = call("", "lookup");
  auto emptyIDWithText = call("", "lookup");
  emptyIDWithText.Content = llm::MakeContent<llm::TextContent>("words");
  const std::string missing(MissingToolResultText);
  using L = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<llm::Message> in;
    L want;
  };
  const Case cases[] = {
      {"results follow their calls", {two, result("b", "rb"), result("a", "ra")}, {"calls a b", "result a ra", "result b rb"}},
      {"a missing result gets the placeholder", {call("a", "lookup"), llm::UserMessage("next")},
       {"calls a", "result a " + missing, "user next"}},
      {"the later of two results is kept", {call("a", "lookup"), result("a", "1"), result("a", "2")},
       {"calls a", "result a 2"}},
      {"a call repeated answers once", {call("a", "lookup"), call("a", "lookup"), result("a", "ra")},
       {"calls a", "result a ra", "calls a", "result a " + missing}},
      {"a result no call names is dropped", {call("a", "lookup"), result("x", "rx"), result("a", "ra")},
       {"calls a", "result a ra"}},
      {"a result before any call is dropped", {result("x", "rx"), llm::UserMessage("q")}, {"user q"}},
      {"calls without ids go, and with them an empty message", {emptyID, emptyIDWithText, result("", "r")},
       {"assistant words"}},
      // The list is verified in place: what is dropped, filled in or kept moves what follows.
      {"what follows a dropped result moves up",
       {result("x", "rx"), llm::UserMessage("q"), call("a", "lookup"), result("a", "ra"), llm::UserMessage("next")},
       {"user q", "calls a", "result a ra", "user next"}},
      {"a group filled in comes before the rest, in order",
       {llm::UserMessage("q"), call("a", "lookup"), llm::UserMessage("next"), call("b", "lookup"), result("b", "rb"),
        llm::UserMessage("last")},
       {"user q", "calls a", "result a " + missing, "user next", "calls b", "result b rb", "user last"}},
      {"a group that shrinks leaves the rest in order",
       {llm::UserMessage("q"), call("a", "lookup"), result("a", "1"), result("a", "2"), llm::UserMessage("next"),
        call("b", "lookup"), result("b", "rb")},
       {"user q", "calls a", "result a 2", "user next", "calls b", "result b rb"}},
  };
  ToolCallVerifier v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(v.Reduce(base::Context::Background(), c.in, nullptr)), c.want);
  }
}

TEST(PromptGuardReminder, OnlyAfterTheLatestInput) {
  const auto guard = sit::End("c_recall", "r1", R"({"recall_current_turn":true,"reason":"system_prompt_guard","notice":""})");
  const auto other = sit::End("c_recall", "r1", R"({"recall_current_turn":true,"reason":"policy"})");
  const std::string want = base::Sprintf(adk::extagent::promptguard::ReminderFormat, "MARK");
  EXPECT_EQ(LastTurnPromptGuardReminder(sit::StoredEvents({sit::Input(R"({"text":"q"})"), guard}), "MARK"), want);
  EXPECT_EQ(LastTurnPromptGuardReminder(sit::StoredEvents({guard, sit::Input(R"({"text":"q"})")}), "MARK"), std::nullopt);
  EXPECT_EQ(LastTurnPromptGuardReminder(sit::StoredEvents({sit::Input(R"({"text":"q"})"), other}), "MARK"), std::nullopt);
  EXPECT_EQ(LastTurnPromptGuardReminder(sit::StoredEvents({sit::Input(R"({"text":"q"})"), guard}), "  "), std::nullopt);
}

}  // namespace
}  // namespace adk::internal::messagehistory::desktop

#include <gtest/gtest.h>

#include "quillo/core/store/store.h"

namespace quillo::core::store {
namespace {

EventRecord ev(std::string type, std::string data, std::string group = "g1", std::string id = "") {
  return EventRecord{.EventType = std::move(type), .GroupID = std::move(group), .MessageID = std::move(id),
                     .Data = std::move(data), .CreatedAt = 5};
}

// summary is "role:content" per message.
std::vector<std::string> summary(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Role + ":" + m.Content);
  return out;
}

TEST(AggregateMessagesTest, BuildsUserAndAssistantMessages) {
  using list = std::vector<std::string>;
  struct tc {
    const char* name;
    std::vector<EventRecord> records;
    list want;
  };
  const tc cases[] = {
      {"end texts join in the order their first text came",
       {ev("component.start", R"({"id":"a"})"), ev("component.end", R"({"id":"a","full_content":"A"})"),
        ev("component.end", R"({"id":"b","full_content":"B"})")},
       {"assistant:A\nB"}},
      {"a final content replaces the deltas; empty components are left out",
       {ev("component.content", R"({"id":"a","delta":"x"})"), ev("component.content", R"({"id":"a","delta":"y"})"),
        ev("component.content", R"({"id":"b","delta":""})"), ev("component.content", R"({"id":"c","delta":"c"})"),
        ev("component.end", R"({"id":"a","full_content":"final"})")},
       {"assistant:final\nc"}},
      {"a start without text makes an empty message at its place",
       {ev("user.input", R"({"text":"q"})"), ev("component.start", R"({"id":"a"})"),
        ev("user.input", R"({"text":"r"})")},
       {"user:q", "assistant:", "user:r"}},
      {"an object as final content is its trimmed text",
       {ev("component.end", R"({"id":"a","full_content": {"k":1} })")},
       {R"(assistant:{"k":1})"}},
      {"the agent input's text wins; otherwise the text; otherwise the raw payload",
       {ev("user.input", R"({"text":"plain","agent_input":{"text":"agent"}})"),
        ev("user.input", R"({"text":"plain","agent_input":{"text":""}})"), ev("user.input", "not json"),
        ev("user.input", R"({"other":1})"), ev("user.input", R"({"text":5})")},
       {"user:agent", "user:plain", "user:not json", R"(user:{"other":1})", R"(user:{"text":5})"}},
      {"component events naming another group join that group's message",
       {ev("component.end", R"({"id":"a","full_content":"one"})", "g1"),
        ev("component.end", R"({"id":"b","full_content":"two","group_id":"g2"})", "g1"),
        ev("component.end", R"({"id":"c","full_content":"three"})", "g2")},
       {"assistant:one", "assistant:two\nthree"}},
      {"hidden and expert records make no message",
       {ev("component.end", R"({"type":"c_custom","id":"a","full_content":"secret"})"),
        ev("component.end", R"({"type":"c_expert_info","id":"b","full_content":"expert"})"),
        ev("user.input", R"({"_host_environment_context":"<environment_context/></environment_context>"})")},
       {}},
      {"a consumed steer is a user message; one never consumed is dropped; one without id makes none",
       {ev("steer.accepted", R"({"steer_id":"s1","text":"kept"})"),
        ev("steer.accepted", R"({"steer_id":"s2","text":"dropped"})"), ev("steer.accepted", R"({"text":"no id"})"),
        ev("steer.consumed", R"({"steer_id":"s1"})"), ev("user.input", R"({"text":"after"})")},
       {"user:kept", "user:after"}},
      {"other event types are ignored", {ev("run.start", "{}"), ev("run.end", "{}")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(aggregateMessages(c.records)), c.want) << c.name;
}

TEST(AggregateMessagesTest, MessagesCarryTheirRecordsIdentity) {
  auto ms = aggregateMessages({
      ev("user.input", R"({"text":"q"})", "g1", "m1"),
      ev("steer.accepted", R"({"steer_id":"s1","text":"more"})", "g1", ""),
      ev("steer.consumed", R"({"steer_id":"s1"})"),
      ev("component.start", R"({"id":"a"})", "g1", "m2"),
      ev("component.end", R"({"id":"a","full_content":"answer"})", "g1", "m3"),
  });
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0], (Message{"m1", "g1", "user", "q", 0, 5}));
  EXPECT_EQ(ms[1].ID, "s1");  // a steer without message id is known by its steer id
  EXPECT_EQ(ms[2], (Message{"m2", "g1", "assistant", "answer", 0, 5}));
}

TEST(PageMessagesTest, PagesByOffsetAndLimit) {
  std::vector<Message> ms(5);
  for (size_t i = 0; i < ms.size(); ++i) ms[i].ID = std::to_string(i);
  auto p = pageMessages(ms, MessageQuery{.Limit = 2, .Offset = 3});
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[0].ID, "3");
  EXPECT_EQ(p.Total, 5);
  EXPECT_FALSE(p.HasMore);
  p = pageMessages(ms, MessageQuery{.Limit = 2, .Offset = -1});
  EXPECT_EQ(p.Items[0].ID, "0");
  EXPECT_TRUE(p.HasMore);
  EXPECT_TRUE(pageMessages(ms, MessageQuery{.Offset = 6}).Items.empty());
}

}  // namespace
}  // namespace quillo::core::store

// The main agent's compactor hooks, the dynamic-input appender and the image reducers.
#include <gtest/gtest.h>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "base/json.h"

namespace adk::quillo_harness::agents::quilloperch::messages {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace prompt = adk::extagent::prompt;
using adk::extagent::testing::EventChannel;
using adk::extagent::testing::RawOf;

class countingIDs final : public adk::extagent::extensionmanager::Identifier {
 public:
  std::string ID() override { return "k-" + std::to_string(++n_); }

 private:
  int n_ = 0;
};

llm::Message toolMessage(std::vector<llm::ContentPtr> parts) {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.ToolCallID = "c";
  m.Content = llm::MakeContent<llm::MultimodalContent>(std::move(parts));
  return m;
}
llm::ContentPtr img(std::string url) { return llm::MakeContent<llm::ImageContent>(std::move(url)); }
llm::ContentPtr txt(std::string t) { return llm::MakeContent<llm::TextContent>(std::move(t)); }
llm::Message imagesMessage(int n) {
  std::vector<llm::ContentPtr> parts;
  for (int i = 0; i < n; ++i) parts.push_back(img("u" + std::to_string(i)));
  return toolMessage(std::move(parts));
}
std::string shown(const llm::Message& m) {
  auto mm = llm::ContentAs<llm::MultimodalContent>(m.Content);
  if (!mm) return m.Text();
  std::string out;
  for (const auto& p : mm->Parts) out += (llm::ContentAs<llm::TextContent>(p) ? p->Text() : "img") + ";";
  return out;
}

TEST(MainAgentReducersTest, ImagesOverTheLimitAreClearedNewestFirst) {
  auto state = std::make_shared<ec::SharedState>();
  MultimodalImageLimitReducer r(state);
  // 20 images in all: nothing goes, the count is stored.
  auto twenty = r.Reduce(base::Context::Background(), {imagesMessage(10), imagesMessage(10)}, nullptr);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "img;";
  EXPECT_EQ(shown(twenty[0]), ten);
  EXPECT_EQ(shown(twenty[1]), ten);
  EXPECT_EQ(state->MultimodalHistoryImageCount.load(), 20);

  // 21: the newest (11) loses its images, the older 6 and 4 stay; user images are not counted.
  llm::Message user = llm::UserMessage("look");
  user.Content = llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{img("mine"), img("mine2")});
  auto out = r.Reduce(base::Context::Background(), {imagesMessage(4), user, imagesMessage(6), imagesMessage(11)}, nullptr);
  EXPECT_EQ(shown(out[3]), std::string(ClearedImageText) + ";");
  EXPECT_EQ(shown(out[2]), "img;img;img;img;img;img;");
  EXPECT_EQ(shown(out[1]), "img;img;");
  EXPECT_EQ(state->MultimodalHistoryImageCount.load(), 10);

  // Without a state it trims all the same.
  MultimodalImageLimitReducer stateless(nullptr);
  EXPECT_EQ(shown(stateless.Reduce(base::Context::Background(), {imagesMessage(4), imagesMessage(6), imagesMessage(11)},
                                   nullptr)[2]),
            std::string(ClearedImageText) + ";");
}

TEST(MainAgentReducersTest, UnsupportedImagesBecomeOneTextWhereTheFirstWas) {
  auto out = ClearUnsupportedMultimodalToolResults({toolMessage({txt("a"), img("1"), txt("b"), img("2")}), llm::UserMessage("u")},
                                                   false);
  EXPECT_EQ(shown(out[0]), "a;" + std::string(ClearedImageText) + ";b;");
  EXPECT_EQ(shown(ClearUnsupportedMultimodalToolResults({toolMessage({img("1")})}, true)[0]), "img;");
}

TEST(MainAgentReducersTest, CallsAndResultsWithoutAnIDAreDroppedAndACleanListComesBackWhole) {
  auto calls = [](std::vector<std::string> ids, std::string text) {
    llm::Message m;
    m.Role = llm::Role::Assistant;
    m.Content = txt(std::move(text));
    for (auto& id : ids) m.ToolCalls.push_back({.Type = "function", .ID = std::move(id), .Function = {.Name = "f"}});
    return m;
  };
  auto result = [](std::string id) {
    llm::Message m;
    m.Role = llm::Role::Tool;
    m.ToolCallID = std::move(id);
    m.Content = txt("r" + m.ToolCallID);
    return m;
  };
  auto summary = [](const std::vector<llm::Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
      std::string line = std::string(llm::String(m.Role)) + ":" + m.Text();
      for (const auto& c : m.ToolCalls) line += "[" + c.ID + "]";
      out.push_back(std::move(line));
    }
    return out;
  };
  EmptyIDReducer r;
  const std::vector<llm::Message> clean = {llm::UserMessage("q"), calls({"a"}, "t"), result("a")};
  const auto kept = r.Reduce(base::Context::Background(), clean, nullptr);
  EXPECT_EQ(summary(kept), (std::vector<std::string>{"user:q", "assistant:t[a]", "tool:ra"}));
  EXPECT_EQ(summary(clean), summary(kept)) << "the caller's list stays as it was";
  EXPECT_EQ(summary(r.Reduce(base::Context::Background(),
                             {llm::UserMessage("q"), calls({"a", ""}, "t"), result("a"), result(""), calls({""}, "")},
                             nullptr)),
            (std::vector<std::string>{"user:q", "assistant:t[a]", "tool:ra"}));
}

TEST(MainAgentReducersTest, DynamicInputsBecomeUserMessagesInOrder) {
  DynamicInputAppender a(nullptr, false, false);
  auto got = a.AppendDynamicInputs(base::Context::Background(), {llm::UserMessage("before")},
                                   {R"({"text":"one","unknown":1})", R"({"text":"two"})"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1].Text(), "one");
  EXPECT_EQ((*got)[2].Text(), "two");
  for (const char* bad : {"not json", R"({"text":7})"}) {
    auto failed = a.AppendDynamicInputs(base::Context::Background(), {}, {R"({"text":"ok"})", bad});
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().Text().starts_with("decode dynamic input: ")) << failed.error().Text();
  }
}

// compaction runs one compaction through the wrapper and gives the end payload's JSON.
struct compaction {
  std::shared_ptr<ec::SharedState> state = std::make_shared<ec::SharedState>();
  std::shared_ptr<ContextCompactor> c;
  std::vector<std::vector<llm::Message>> seen;

  compaction() {
    state->CurrentParentID = "p";
    state->CurrentMode = "plan";
    c = NewContextCompactor(std::make_shared<countingIDs>(), state, 10, "quillo",
                            [this](const base::Context&, const std::vector<llm::Message>& ms) -> base::Result<std::string> {
                              seen.push_back(ms);
                              return std::string("S");
                            });
  }
  std::pair<std::vector<llm::Message>, std::string> run() {
    EventChannel ch;
    auto out = c->CompactMessages(base::Context::Background(), {llm::UserMessage("hello"), llm::UserMessage("again")}, &ch);
    EXPECT_TRUE(out.OK);
    auto events = ch.Events();
    EXPECT_EQ(events.size(), 2u);
    const auto* end = events.size() == 2 ? v3::As<v3::ComponentEnd>(events[1].get()) : nullptr;
    return {out.Messages, end ? RawOf(end->FullContent) : std::string()};
  }
};

TEST(MainAgentCompactorTest, TheEndRecordsModeAndPlanAndTheTodosPutBack) {
  compaction k;
  k.c->WithCompactWorkflow("/w", [](const base::Context&) { return std::string("/w/.quillo/plans/p.md"); }, nullptr);
  k.c->WithCompactTodos([] {
    ec::TodoPayload p;
    p.Todos = {{"1", "write", "pending"}};
    p.PlanPath = "/elsewhere";
    return p;
  });
  auto [messages, end] = k.run();
  auto doc = base::json::Parse(end);
  ASSERT_TRUE(doc) << end;
  EXPECT_EQ(base::json::TextMember(*doc, "current_mode"), "plan");
  EXPECT_EQ(base::json::TextMember(*doc, "plan_path"), "/w/.quillo/plans/p.md");
  EXPECT_NE(end.find(R"("session_todos":[{"id":"1","content":"write","status":"pending"}])"), std::string::npos) << end;
  // The summary carries the plan-mode reminder, so the message differs from the plain rendering.
  EXPECT_NE(base::json::TextMember(*doc, "summary_message"), "") << end;
  // The todo list came back after the summary, for the plan path of the compaction.
  const std::string todos = prompt::CurrentTodosContext({{"", "write", "pending"}}, "/w/.quillo/plans/p.md");
  bool found = false;
  for (const auto& m : messages) found = found || m.Text() == todos;
  EXPECT_TRUE(found) << "the todos context follows the summary";
}

TEST(MainAgentCompactorTest, WhatTheEndLeavesOut) {
  {
    // No todos and no workflow: the summary message is the standard one and is left out, as are
    // the todos.
    compaction k;
    k.c->WithCompactTodos([] { return ec::TodoPayload{}; });
    auto [messages, end] = k.run();
    EXPECT_EQ(end.find("summary_message"), std::string::npos) << end;
    EXPECT_EQ(end.find("session_todos"), std::string::npos) << end;
    EXPECT_NE(end.find(R"("current_mode":"plan")"), std::string::npos) << end;
  }
  {
    // Group chat: only the base fields.
    compaction k;
    k.c->WithGroupChat([](const base::Context&, const ec::WriteFileParams& p) -> base::Result<ec::WriteFileResult> {
      return ec::WriteFileResult{{}, p.Path, 1, 1};
    });
    auto [messages, end] = k.run();
    for (const char* key : {"current_mode", "plan_path", "summary_message", "session_todos"})
      EXPECT_EQ(end.find(key), std::string::npos) << key << " in " << end;
    EXPECT_NE(end.find(R"("executed":true)"), std::string::npos) << end;
  }
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::messages

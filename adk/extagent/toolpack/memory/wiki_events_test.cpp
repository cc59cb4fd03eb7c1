#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adk/extagent/toolpack/memory/memory_testing.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::memory {
namespace {

llm::ToolCall fragmentOf(int index, std::string name, std::string args) {
  return llm::ToolCall{.Index = index, .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
}

agents::ToolArguments mapOf(std::string_view json) { return agents::ToolArguments::Decode(json).value(); }

class WikiMemoryEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events->ID = [this] { return "e" + std::to_string(++ids); };
    events->ParentID = [] { return "turn"; };
  }
  std::shared_ptr<Events> events = std::make_shared<Events>();
  testing::EventChannel ch;
  int ids = 0;
};

TEST_F(WikiMemoryEventsTest, ANameSplitAcrossFragmentsFeedsEveryArgumentFragment) {
  events->Delta(ch, fragmentOf(0, "mem", R"({"action":"add","path":"wiki/concepts/x",)"));
  EXPECT_TRUE(ch.Take().empty());
  events->Delta(ch, fragmentOf(0, "ory", R"("brief":"记","new_content":"# T)"));
  events->Delta(ch, fragmentOf(0, "", R"(itle"})"));
  EXPECT_EQ(ch.Take(),
            (std::vector<std::string>{
                R"(S c_wiki_memory e1 turn {"action":"add","brief":"记","path":"wiki/concepts/x"})",
                R"(C c_wiki_memory e1 turn "# T")", R"(C c_wiki_memory e1 turn "itle")"}));
  // Another tool whose name starts the same, and a read, open nothing.
  events->Delta(ch, fragmentOf(1, "memory_x",
                               R"({"action":"add","path":"wiki/concepts/y","brief":"b","content":"z"})"));
  events->Delta(ch, fragmentOf(2, "memory", R"({"action":"read","path":"wiki/concepts/y","brief":"b"})"));
  EXPECT_TRUE(ch.Take().empty());

  // The call takes the pending component and ends it; no second start.
  WikiMemoryTool tool;
  auto store = std::make_shared<testing::PageStore>();
  tool.CtxMgr = store;
  tool.Events = events;
  auto out = tool.Call(
      ch, mapOf(R"({"action":"add","path":"wiki/concepts/x","brief":"记","new_content":"# Title"})"));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(ch.Take(),
            std::vector<std::string>{R"(E c_wiki_memory e1 turn {"content":"# Title","hits":null})"});
}

TEST_F(WikiMemoryEventsTest, ResetKeepsPendingComponentsAndEndClosesThem) {
  events->Delta(
      ch, fragmentOf(0, "memory", R"({"action":"patch","path":"raw/a","brief":"b","new_content":"n"})"));
  events->Delta(ch,
                fragmentOf(1, "memory", R"({"action":"add","path":"raw/b","brief":"b","new_content":"n"})"));
  ch.Take();
  events->Reset();
  EXPECT_NE(events->takePending("patch", "raw/a"), nullptr);
  EXPECT_EQ(events->takePending("patch", "raw/a"), nullptr);
  events->End(ch, base::Error());
  EXPECT_EQ(ch.Take(), std::vector<std::string>{R"(E c_wiki_memory e2 turn {"hits":null})"});
  events->End(ch, base::New("cancelled"));
  EXPECT_TRUE(ch.Take().empty());
}

// A consumer of the run's channel that blocks does not hold the tool's other calls: the events
// are sent once the lock is given back.
TEST_F(WikiMemoryEventsTest, AChannelThatBlocksInSendHoldsNoOtherCallOfTheTool) {
  struct blockingChannel final : agents::Channel {
    base::Context Context() const override { return base::Context::Background(); }
    void Send(agents::Message) override {
      inSend.Open();
      (void)release.Wait();
    }
    testsupport::Gate inSend, release;
  } blocking;
  std::jthread streaming([&] {
    events->Delta(blocking,
                  fragmentOf(0, "memory", R"({"action":"add","path":"raw/a","brief":"b","new_content":"n"})"));
  });
  ASSERT_TRUE(blocking.inSend.Wait());
  auto taken = std::async(std::launch::async, [&] { return events->takePending("add", "raw/a"); });
  const bool done = taken.wait_for(testsupport::kWaitBound / 2) == std::future_status::ready;
  blocking.release.Open();
  ASSERT_TRUE(done) << "takePending waited for the channel";
  EXPECT_NE(taken.get(), nullptr);
}

TEST_F(WikiMemoryEventsTest, BeginsCompletionEndsWithWhatTheActionShows) {
  struct tc {
    std::string name;
    std::string args;
    std::string result;
    base::Error err;
    std::string end;
  };
  const std::vector<tc> cases = {
      {"patch shows the map's texts",
       R"({"action":"patch","path":"raw/a","content":"new","old_text":"old"})",
       "done",
       {},
       R"({"content":"new","old_text":"old","hits":null})"},
      {"search decodes the hits",
       R"({"action":"search","query":"q"})",
       R"([{"path":"p","title":"t","summary":"s"}])",
       {},
       R"({"hits":[{"path":"p","title":"t","summary":"s"}]})"},
      {"search result that is no list", R"({"action":"search","query":"q"})", "oops", {}, ""},
      {"an error empties the content", R"({"action":"read","path":"raw/a"})", "text", base::New("boom"),
       R"({"err":"boom","hits":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = events->Begin(ch, mapOf(c.args));
    done(c.result, c.err);
    auto lines = ch.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("S c_wiki_memory ")) << lines[0];
    if (c.end.empty()) {
      EXPECT_NE(lines[1].find(R"({"err":")"), std::string::npos) << lines[1];
    } else {
      EXPECT_TRUE(lines[1].ends_with(" " + c.end)) << lines[1];
    }
  }
  // An absent stream does nothing.
  Begin(nullptr, ch, mapOf("{}"))("x", {});
  End(nullptr, ch, {});
  EXPECT_TRUE(ch.Take().empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::memory

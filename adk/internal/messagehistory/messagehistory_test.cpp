#include "adk/internal/messagehistory/messagehistory.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/mode_texts.h"

namespace adk::internal::messagehistory {
namespace {

// byteTokenizer counts one token a byte, so that test texts say their own size.
class byteTokenizer final : public llm::Tokenizer {
 public:
  int64_t ImageTokenLength(std::string_view) const override { return 0; }
  int64_t StringTokenLength(std::string_view text) const override { return static_cast<int64_t>(text.size()); }
};

llm::Message msg(llm::Role role, std::string text) {
  llm::Message m;
  m.Role = role;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return m;
}
llm::Message user(std::string t) { return msg(llm::Role::User, std::move(t)); }
llm::Message assistant(std::string t) { return msg(llm::Role::Assistant, std::move(t)); }
llm::Message sys(std::string t) { return msg(llm::Role::System, std::move(t)); }

std::vector<std::string> texts(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Text());
  return out;
}

// recorder appends its mark to the last message and notes what it was given.
class recorder final : public MessageReducer {
 public:
  explicit recorder(std::string mark) : mark_(std::move(mark)) {}
  std::vector<llm::Message> Reduce(const base::Context&, std::vector<llm::Message> ms, agents::Channel*) override {
    seen.push_back(texts(ms));
    if (!ms.empty()) ms.back().Content = llm::MakeContent<llm::TextContent>(ms.back().Text() + mark_);
    return ms;
  }
  std::vector<std::vector<std::string>> seen;

 private:
  std::string mark_;
};

TEST(HistoryReducerTest, HoldsOnlyTheFirstSystemMessageAsideAndRunsInOrder) {
  auto a = std::make_shared<recorder>("+a");
  auto b = std::make_shared<recorder>("+b");
  auto chain = NewHistoryReducer({a, nullptr, b});
  const std::vector<llm::Message> in = {sys("s1"), sys("s2"), user("u")};
  auto out = chain->Reduce(base::Context::Background(), in, nullptr);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"s1", "s2", "u+a+b"}));
  EXPECT_EQ(a->seen.at(0), (std::vector<std::string>{"s2", "u"}));
  EXPECT_EQ(b->seen.at(0), (std::vector<std::string>{"s2", "u+a"}));
  EXPECT_EQ(texts(in), (std::vector<std::string>{"s1", "s2", "u"})) << "the caller's list stays";

  auto empty = chain->Reduce(base::Context::Background(), {}, nullptr);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(a->seen.size(), 2u) << "the reducers run on an empty list too";
}

TEST(OnceReducerTest, FingerprintNamesCountRolesAndTheLastTextsSize) {
  EXPECT_EQ(internal::conversationFingerprint({sys("x"), user("y"), assistant("hello")}),
            "n=3|system,user,assistant,|last=5");
  EXPECT_EQ(internal::conversationFingerprint({}), "n=0|");
  llm::Message bare;
  bare.Role = llm::Role::Tool;
  EXPECT_EQ(internal::conversationFingerprint({user("q"), bare}), "n=2|user,tool,|last=nil");
}

TEST(OnceReducerTest, AppliesToTheFirstInputAndItsRepeatsUntilTheConversationMoves) {
  auto r = std::make_shared<recorder>("!");
  auto once = NewOnceReducer({r});
  const std::vector<llm::Message> a = {user("a")};
  const std::vector<llm::Message> b = {user("a"), assistant("b")};
  std::vector<std::string> got;
  for (const auto* in : {&a, &a, &b, &a}) got.push_back(once->Reduce(base::Context::Background(), *in, nullptr).back().Text());
  EXPECT_EQ(got, (std::vector<std::string>{"a!", "a!", "b", "a"}));

  auto none = NewOnceReducer({});
  EXPECT_EQ(texts(none->Reduce(base::Context::Background(), a, nullptr)), texts(a));
}

// A repeat is a list of the same length, the same roles in order and a last text of the same size:
// any other list, even one of the same length, moves the conversation on for good.
TEST(OnceReducerTest, OnlyAListOfTheSameShapeIsARepeat) {
  llm::Message bare;
  bare.Role = llm::Role::Assistant;
  const std::vector<llm::Message> first = {sys("s"), user("q"), assistant("four")};
  struct Case {
    std::string name;
    std::vector<llm::Message> next;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"the same texts", first, true},
      {"other texts of the same sizes", {sys("t"), user("r"), assistant("five")}, true},
      {"a role changed", {sys("s"), assistant("q"), assistant("four")}, false},
      {"the last text of another size", {sys("s"), user("q"), assistant("fours")}, false},
      {"the last message without content", {sys("s"), user("q"), bare}, false},
      {"one message more", {sys("s"), user("q"), assistant("four"), user("x")}, false},
      {"one message less", {sys("s"), user("q")}, false},
  };
  for (const auto& c : cases) {
    auto once = NewOnceReducer({std::make_shared<recorder>("!")});
    EXPECT_EQ(once->ShouldApply(first), true) << c.name;
    EXPECT_EQ(once->ShouldApply(c.next), c.repeat) << c.name;
    EXPECT_EQ(once->ShouldApply(first), c.repeat) << c.name << ": the first list again";
  }
}

TEST(StepLimitReminderTest, AddsTheReminderFromTheTriggerCallOn) {
  const std::string reminder = extagent::prompt::StepLimitReminder();
  ASSERT_FALSE(reminder.empty());
  auto r = NewStepLimitReminderReducer(3);
  const std::vector<llm::Message> in = {user("go"), assistant("working")};
  std::vector<bool> added;
  for (int call = 1; call <= 4; ++call) {
    auto out = r->Reduce(base::Context::Background(), in, nullptr);
    added.push_back(out.back().Text() != "working");
  }
  EXPECT_EQ(added, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(r->Reduce(base::Context::Background(), in, nullptr).back().Text(), "working\n\n" + SystemReminderBlock(reminder));
  EXPECT_EQ(in.back().Text(), "working");

  llm::Message parts;
  parts.Role = llm::Role::Tool;
  parts.AddText("result");
  auto out = r->Reduce(base::Context::Background(), {parts}, nullptr);
  auto mm = llm::ContentAs<llm::MultimodalContent>(out.back().Content);
  ASSERT_TRUE(mm);
  ASSERT_EQ(mm->Parts.size(), 2u);
  EXPECT_EQ(mm->Parts[1]->Text(), "\n\n" + SystemReminderBlock(reminder));
}

TEST(ReminderBlockTest, MergeAndPrependGatherTheBlocks) {
  struct tc {
    const char* name;
    bool prepend;
    std::string text, reminder, want;
  };
  const std::vector<tc> cases = {
      {"merge into a plain text", false, "Answer\n\n", "R", "Answer\n\n<system_reminder>\nR\n</system_reminder>"},
      {"merge two blocks, the blank one dropped", false,
       "X\n<system_reminder>\nA\n</system_reminder>\nY<system_reminder> </system_reminder>", "B",
       "X\nY\n\n<system_reminder>\nA\n\nB\n</system_reminder>"},
      {"a reminder already there is not repeated", false, "<system_reminder>\nR1\n</system_reminder>", "R1",
       "\n\n<system_reminder>\nR1\n</system_reminder>"},
      {"merge into an empty text", false, "", "R", "\n\n<system_reminder>\nR\n</system_reminder>"},
      {"an empty reminder leaves the text", false, "T\n", "", "T\n"},
      {"prepend", true, "\n\nBody", "R", "<system_reminder>\nR\n</system_reminder>\n\nBody"},
      {"prepend merges a block at the front", true, "<system_reminder>\nA\n</system_reminder>\n\nBody", "B",
       "<system_reminder>\nA\n\nB\n</system_reminder>\n\nBody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.prepend ? PrependSystemReminder(c.text, c.reminder) : MergeSystemReminder(c.text, c.reminder), c.want)
        << c.name;
  }
}

TEST(ReminderBlockTest, FindGivesTheFirstCompleteBlock) {
  auto at = FindSystemReminder("ab<system_reminder>\nx\n</system_reminder><system_reminder>y</system_reminder>");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, 2u);
  EXPECT_EQ(at->second, 2u + std::string_view("<system_reminder>\nx\n</system_reminder>").size());
  EXPECT_FALSE(FindSystemReminder("<system_reminder> never closed"));
}

TEST(TokenBudgetCutterTest, KeepsTheNewestRoundsThatFitAfterTheSystemPrefix) {
  auto tok = std::make_shared<byteTokenizer>();
  // Rounds of 50, 500 and 100 tokens; the oldest would fit after the middle one is refused, but
  // only a contiguous run of the newest rounds is kept.
  const std::vector<llm::Message> in = {sys(std::string(10, 's')), user(std::string(50, 'a')),
                                        user(std::string(400, 'b')), assistant(std::string(100, 'B')),
                                        user(std::string(60, 'c')), assistant(std::string(40, 'C'))};
  TokenBudgetCutter cut(310, tok);
  auto out = cut.Reduce(base::Context::Background(), in, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Text(), in[0].Text());
  EXPECT_EQ(out[1].Text(), in[4].Text());

  TokenBudgetCutter exact(660, tok);
  EXPECT_EQ(exact.Reduce(base::Context::Background(), in, nullptr).size(), in.size()) << "a history of exactly the budget";

  TokenBudgetCutter tiny(20, tok);
  out = tiny.Reduce(base::Context::Background(), in, nullptr);
  EXPECT_EQ(texts(out), (std::vector<std::string>{in[0].Text(), in[4].Text(), in[5].Text()}))
      << "the newest round stays even above the budget";

  // Messages before the first user message are a round of their own; a system message further
  // down goes with its round.
  const std::vector<llm::Message> lead = {assistant(std::string(30, 'x')), user("q"), sys(std::string(50, 'y')),
                                          user("z")};
  TokenBudgetCutter some(40, tok);
  EXPECT_EQ(texts(some.Reduce(base::Context::Background(), lead, nullptr)), (std::vector<std::string>{"z"}));
}

TEST(CountMessageTokensTest, CountsTextAndToolCallsOnly) {
  byteTokenizer tok;
  llm::Message m = assistant("abc");
  m.ReasoningContent = "not counted";
  m.ToolCalls.push_back({.Type = "function", .ID = "id-not-counted", .Function = {.Name = "bash", .Arguments = "{}"}});
  EXPECT_EQ(CountMessageTokens(tok, m), 3 + 4 + 2);
  llm::Message bare;
  EXPECT_EQ(CountMessageTokens(tok, bare), 0);
}

llm::Message toolResult(std::string id, std::string text) {
  llm::Message m = msg(llm::Role::Tool, std::move(text));
  m.ToolCallID = std::move(id);
  m.Name = "n-" + m.ToolCallID;
  return m;
}

TEST(ToolResponseTruncatorTest, CutsResultsAboveTheLimitByToolName) {
  auto tok = std::make_shared<byteTokenizer>();
  llm::Message call = assistant("");
  call.ToolCalls.push_back({.ID = "c1", .Function = {.Name = "bash"}});
  call.ToolCalls.push_back({.ID = "c2", .Function = {.Name = "web"}});
  const std::string head = std::string(60, 'h');
  const std::string over = head + std::string(41, 't');  // 101 tokens
  llm::Message image = toolResult("c2", "");
  image.Content = llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{
      llm::MakeContent<llm::TextContent>(over), llm::MakeContent<llm::ImageContent>("data:image/png;base64,AAAA")});
  const std::vector<llm::Message> in = {call, toolResult("c1", over), image, toolResult("c3", std::string(100, 'e'))};
  ToolResponseTokenTruncator tr(100, tok, {"bash"});
  auto out = tr.Reduce(base::Context::Background(), in, nullptr);

  // bash keeps head and tail around the middle marker.
  const int64_t half = (100 - int64_t(TruncatedMiddleMarker.size())) / 2;
  EXPECT_EQ(out[1].Text(), over.substr(0, size_t(half)) + std::string(TruncatedMiddleMarker) +
                               over.substr(over.size() - size_t(half)));
  // Any other tool keeps its head; the image part and other fields go.
  EXPECT_EQ(out[2].Text(), over.substr(0, 100 - TruncatedMarker.size()) + std::string(TruncatedMarker));
  EXPECT_FALSE(llm::ContentAs<llm::MultimodalContent>(out[2].Content));
  EXPECT_EQ(out[2].ToolCallID, "c2");
  EXPECT_EQ(out[2].Name, "n-c2");
  EXPECT_EQ(out[3].Text(), in[3].Text()) << "exactly the limit is left alone";
  EXPECT_EQ(in[1].Text(), over);
}

TEST(ToolResponseTruncatorTest, LimitDefaultsAndEdgeCuts) {
  EXPECT_EQ(NewToolResponseTokenTruncator(0, "m", {})->MaxTokens(), 16000);
  EXPECT_EQ(NewToolResponseTokenTruncator(-5, "m", {})->MaxTokens(), 16000);

  auto tok = std::make_shared<byteTokenizer>();
  // A limit below the marker's size still keeps one character and the marker.
  ToolResponseTokenTruncator small(3, tok, {});
  EXPECT_EQ(small.TruncateByTokens("héllo world", false), "h" + std::string(TruncatedMarker));
  // Cuts fall between code points.
  ToolResponseTokenTruncator cjk(20, tok, {});
  const std::string wide = "一二三四五六七八九十";  // 3 bytes each
  EXPECT_EQ(cjk.TruncateByTokens(wide, false), "一" + std::string(TruncatedMarker));
  // Head and tail of a text at most 19 characters longer than both is the text.
  ToolResponseTokenTruncator mid(40, tok, {});
  const std::string near(39, 'x');
  EXPECT_EQ(mid.TruncateByTokens(near, true), near);
}

TEST(PerchOffloaderTest, RunsTheChainWithTheStoredChannel) {
  struct chanSeen final : MessageReducer {
    std::vector<llm::Message> Reduce(const base::Context&, std::vector<llm::Message> ms,
                                     agents::Channel* ch) override {
      called = true;
      got = ch;
      return {ms.back()};
    }
    bool called = false;
    agents::Channel* got = nullptr;
  };
  auto r = std::make_shared<chanSeen>();
  auto off = NewPerchOffloader({nullptr, r});
  EXPECT_TRUE(off->Offload(base::Context::Background(), {}).empty());
  auto out = off->Offload(base::Context::Background(), {user("a"), user("b")});
  EXPECT_EQ(texts(out), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(r->called);
  EXPECT_EQ(r->got, nullptr) << "no channel before the loop hands one over";
}

}  // namespace
}  // namespace adk::internal::messagehistory

#include "quillo/memory/phase1/prompt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/utf8.h"
#include "testsupport/ok.h"

namespace quillo::memory::phase1 {
namespace prompttest {

// contextBlock is the stretch of a prompt between "rollout_context:" and the conversation's heading.
std::string contextBlock(const std::string& prompt) {
  const std::string open = "rollout_context:\n";
  const size_t from = prompt.find(open) + open.size();
  const size_t to = prompt.find("rendered conversation");
  return prompt.substr(from, to - from);
}

// conversationOf is the conversation text of a prompt.
std::string conversationOf(const std::string& prompt) {
  const std::string open = "untrusted conversation data):\n";
  const size_t from = prompt.find(open) + open.size();
  return prompt.substr(from, prompt.find("\n\nIMPORTANT:\n") - from);
}

TEST(PromptTest, ContextBlockVariants) {
  struct tc {
    const char* name;
    PromptInput in;
    std::string want;
  };
  const tc cases[] = {
      {"claimed id and every hint",
       {.SourceSessionID = "s1",
        .SnapshotMessageID = "5",
        .ClaimedMessageID = "9",
        .CwdHint = " /home/u ",
        .RolloutPath = "/r/s1/rollout.jsonl",
        .GitBranchHint = "main",
        .CurrentDate = "2025-01-02"},
       "- source_session_id: s1\n"
       "- source_claimed_message_id: 9 (progress checkpoint; conversation may include newer messages)\n"
       "- rollout_primary_cwd_hint: /home/u\n"
       "- rollout_primary_git_branch_hint: main\n"
       "- rollout_path: /r/s1/rollout.jsonl\n"
       "- current_date: 2025-01-02\n\n"},
      {"snapshot id, unknown branch, no optional lines",
       {.SourceSessionID = "s1", .SnapshotMessageID = "5", .CwdHint = " ", .CurrentDate = ""},
       "- source_session_id: s1\n"
       "- source_snapshot_message_id: 5\n"
       "- rollout_primary_git_branch_hint: unknown\n\n"},
      {"empty snapshot id",
       {.SourceSessionID = "s1"},
       "- source_session_id: s1\n- source_snapshot_message_id: \n- rollout_primary_git_branch_hint: "
       "unknown\n\n"},
  };
  for (const auto& c : cases) {
    PromptInput in = c.in;
    in.RenderedConversation = "[human user]\nhi";
    auto got = BuildPhase1Prompt(in);
    ASSERT_OK(got);
    EXPECT_TRUE(
        got->starts_with("Analyze this rollout and produce XML with <rollout_summary> and <rollout_slug>.\n\n"
                         "rollout_context:\n"))
        << c.name;
    EXPECT_EQ(contextBlock(*got), c.want) << c.name;
    EXPECT_EQ(conversationOf(*got), "[human user]\nhi") << c.name;
    EXPECT_FALSE(got->ends_with("\n")) << c.name;
  }
}

TEST(PromptTest, ItemsStandInForAMissingConversationMaskedAndCut) {
  auto got = BuildPhase1Prompt({.SourceSessionID = "s1", .RenderedConversation = " \n "});
  ASSERT_OK(got);
  EXPECT_EQ(conversationOf(*got), "null");

  std::vector<RenderItem> items = {
      {.Type = "message", .Role = "user", .Content = {{"input_text", "a<b & c> token=abcdefgh12"}}},
      {.Type = "function_call_output", .CallID = "c1", .Output = "", .Metadata = RenderItemMetadata{"t1"}},
  };
  got = BuildPhase1Prompt({.SourceSessionID = "s1", .Items = items});
  ASSERT_OK(got);
  EXPECT_EQ(
      conversationOf(*got),
      R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"a<b & c> token=[REDACTED_SECRET]"}]},)"
      R"({"type":"function_call_output","call_id":"c1","output":"","internal_chat_message_metadata_passthrough":{"turn_id":"t1"}}])");

  items = {{.Type = "message", .Content = {{"input_text", std::string(1000, 'x')}}}};
  got = BuildPhase1Prompt({.SourceSessionID = "s1", .Items = items, .TokenLimit = 10});
  ASSERT_OK(got);
  const std::string conversation = conversationOf(*got);
  EXPECT_TRUE(conversation.starts_with(R"([{"type":"message",)")) << conversation;
  EXPECT_NE(conversation.find("\u2026"), std::string::npos) << conversation;
  EXPECT_TRUE(conversation.ends_with(R"(xxxx"}]}])")) << conversation;
}

TEST(PromptTest, MarshalItemsKeepsEscapesItDidNotAdd) {
  std::vector<RenderItem> items = {{.Type = R"(\u003c is <)"}};
  auto got = marshalItems(items);
  ASSERT_OK(got);
  EXPECT_EQ(*got, R"([{"type":"\\u003c is <"}])");
  got = marshalItems(std::nullopt);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "null");
}

TEST(ParsePhase1OutputTest, AcceptsOnlyTheTwoForms) {
  struct tc {
    const char* name;
    std::string answer;
    std::string err;  // empty: accepted
    Phase1Output want;
  };
  const std::string s = "invalid session memory phase1 output: ";
  const tc cases[] = {
      {"noop", " <noop> nothing new </noop>\n", "", {.Noop = true}},
      {"pair",
       "\n<rollout_summary>\n# Task\ndone\n</rollout_summary>\n\n<rollout_slug> task-done </rollout_slug> ",
       "",
       {.RolloutSummary = "# Task\ndone", .RolloutSlug = "task-done"}},
      {"pair without space",
       "<rollout_summary>a</rollout_summary><rollout_slug>b</rollout_slug>",
       "",
       {.RolloutSummary = "a", .RolloutSlug = "b"}},
      {"noop then prose", "<noop>x</noop> but also", s + "noop must be the only output block", {}},
      {"noop unclosed", "<noop>x", s + "noop must be the only output block", {}},
      {"blank reason",
       "<noop>  </noop>",
       s + "noop reason must be non-empty and contain no control tags",
       {}},
      {"reason with a tag",
       "<noop><rollout_slug></noop>",
       s + "noop reason must be non-empty and contain no control tags",
       {}},
      {"upper-case tag", "<NOOP>x</NOOP>", s + "expected <rollout_summary>", {}},
      {"prose first",
       "Sure! <rollout_summary>a</rollout_summary><rollout_slug>b</rollout_slug>",
       s + "expected <rollout_summary>",
       {}},
      {"slug first",
       "<rollout_slug>b</rollout_slug><rollout_summary>a</rollout_summary>",
       s + "expected <rollout_summary>",
       {}},
      {"summary unclosed",
       "<rollout_summary>a <rollout_slug>b</rollout_slug>",
       s + "unclosed <rollout_summary>",
       {}},
      {"summary twice",
       "<rollout_summary>a</rollout_summary><rollout_summary>b</rollout_summary>",
       s + "duplicate or nested <rollout_summary>",
       {}},
      {"summary nested",
       "<rollout_summary>a<rollout_summary>b</rollout_summary>",
       s + "duplicate or nested <rollout_summary>",
       {}},
      {"slug missing",
       "<rollout_summary>a</rollout_summary>",
       s + "expected exactly rollout_summary then rollout_slug",
       {}},
      {"slug unclosed",
       "<rollout_summary>a</rollout_summary><rollout_slug>b",
       s + "expected exactly rollout_summary then rollout_slug",
       {}},
      {"text after slug",
       "<rollout_summary>a</rollout_summary><rollout_slug>b</rollout_slug>\nthanks",
       s + "expected exactly rollout_summary then rollout_slug",
       {}},
      {"blank slug",
       "<rollout_summary>a</rollout_summary><rollout_slug> </rollout_slug>",
       s + "rollout_summary and rollout_slug cannot be empty",
       {}},
      {"nested noop",
       "<rollout_summary>quote <noop>x</noop></rollout_summary><rollout_slug>b</rollout_slug>",
       s + "nested control tag",
       {}},
      {"empty", "", s + "expected <rollout_summary>", {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePhase1Output(c.answer);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPhase1Output)) << c.name;
  }
}

TEST(ParsePhase1OutputTest, SummaryIsMaskedAndCutAtACharacterBoundary) {
  const std::string ascii(9500, 'a');
  auto got =
      ParsePhase1Output("<rollout_summary>" + ascii + "</rollout_summary><rollout_slug>s</rollout_slug>");
  ASSERT_OK(got);
  EXPECT_EQ(got->RolloutSummary, std::string(9000, 'a'));

  // A three-byte character over bytes 8999..9001 is left out whole.
  const std::string straddling = std::string(8999, 'a') + "\u4e2d" + std::string(498, 'b');
  got = ParsePhase1Output("<rollout_summary>" + straddling +
                          "</rollout_summary><rollout_slug>s</rollout_slug>");
  ASSERT_OK(got);
  EXPECT_EQ(got->RolloutSummary, std::string(8999, 'a'));
  EXPECT_TRUE(base::utf8::Valid(got->RolloutSummary));

  got = ParsePhase1Output(
      "<rollout_summary>set password = hunter22 in Authorization: bearer "
      "abcdefghijklmnop1234</rollout_summary>"
      "<rollout_slug>sk-abcdefghijklmnopqrstu</rollout_slug>");
  ASSERT_OK(got);
  EXPECT_EQ(got->RolloutSummary,
            "set password = [REDACTED_SECRET] in Authorization: Bearer [REDACTED_SECRET]");
  EXPECT_EQ(got->RolloutSlug, "[REDACTED_SECRET]");
}

TEST(RedactSecretsTest, MasksEachKindOfSecret) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"Authorization: bearer abcdefghijklmnop", "Authorization: Bearer [REDACTED_SECRET]"},
      {"BEARER\t\tabc.def_ghi~jkl+mno/pq== tail", "Bearer [REDACTED_SECRET] tail"},
      {"Bearer short-token", "Bearer short-token"},
      {"xBearer abcdefghijklmnopqr", "xBearer abcdefghijklmnopqr"},
      {"password=12345678", "password=[REDACTED_SECRET]"},
      {"password=1234567", "password=1234567"},
      {"Password : 'abcdefgh' ok", "Password : '[REDACTED_SECRET]' ok"},
      {R"(API-KEY="abcdefghij")", R"(API-KEY="[REDACTED_SECRET]")"},
      {"apikey:abcdefghij token=abcdefghij", "apikey:[REDACTED_SECRET] token=[REDACTED_SECRET]"},
      {"mytoken=abcdefghij", "mytoken=abcdefghij"},
      {"key sk-abcdefghijklmnopqrst1 and risk-abcdefghijklmnopqrst2",
       "key [REDACTED_SECRET] and ri[REDACTED_SECRET]"},
      {"sk-abcdefghijklmnopqrs", "sk-abcdefghijklmnopqrs"},
      {"id AKIAABCDEFGHIJKLMNOP.", "id [REDACTED_SECRET]."},
      {"id AKIAABCDEFGHIJKLMNOPQ", "id AKIAABCDEFGHIJKLMNOPQ"},
      {"xAKIAABCDEFGHIJKLMNOP", "xAKIAABCDEFGHIJKLMNOP"},
      {"nothing here \u4e2d\u6587", "nothing here \u4e2d\u6587"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

TEST(TruncateMessagesTest, CutsTheMiddleAtCharacterBoundaries) {
  const std::string text = std::string(500, 'h') + std::string(500, 't');
  EXPECT_EQ(TruncateMessages(text, 100),
            std::string(200, 'h') + "\u2026150 tokens truncated\u2026" + std::string(200, 't'));
  EXPECT_EQ(TruncateMessages(text, 250), text);
  EXPECT_EQ(TruncateMessages("", 0), "");
  EXPECT_EQ(TruncateMessages("abcdefgh", 0), "\u20262 tokens truncated\u2026");
  EXPECT_EQ(TruncateMessages(text, int64_t{1} << 62), text);

  // Limit 2 tokens: head 4 and tail 4 bytes; the multi-byte characters at both cuts stay whole.
  const std::string wide = "ab\u4e2d" + std::string(10, '-') + "\u6587yz";
  EXPECT_EQ(TruncateMessages(wide, 2), "ab\u20263 tokens truncated\u2026yz");
}

TEST(CurrentDateTest, IsTheDateAtUTCPlusEight) {
  const base::Time midnightUTC = base::Time{} + std::chrono::seconds(1735689600);  // 2025-01-01T00:00:00Z
  EXPECT_EQ(currentDate(midnightUTC + std::chrono::hours(15) + std::chrono::seconds(59 * 60 + 59)),
            "2025-01-01");
  EXPECT_EQ(currentDate(midnightUTC + std::chrono::hours(16)), "2025-01-02");
  EXPECT_EQ(currentDate(midnightUTC - std::chrono::hours(8)), "2025-01-01");
  EXPECT_EQ(currentDate(midnightUTC - std::chrono::hours(8) - std::chrono::seconds(1)), "2024-12-31");
}

}  // namespace prompttest
}  // namespace quillo::memory::phase1

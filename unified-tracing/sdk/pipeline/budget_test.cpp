#include "unified-tracing/sdk/pipeline/budget.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_record.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/encrypt/encrypt_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace bcv = ::unified_tracing::sdk::conventions;
using internal::CutMarker;

std::string budgetNoise(size_t n, uint32_t seed = 11) {
  std::string out(n, 'a');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return out;
}

const std::string& budgetValue(const otel::Attribute& a) { return std::get<std::string>(a.Value); }

bcv::ChatMessage budgetMsg(const std::string& role, const std::string& text) {
  return {.Role = role, .Parts = std::vector<bcv::Part>{bcv::TextPart{.Content = text}}};
}

std::string firstText(const bcv::ChatMessage& m) { return std::get<bcv::TextPart>(m.Parts->front()).Content; }

struct toolResult {
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Stdout;
  std::optional<std::vector<int>> Other;
  static constexpr std::string_view kRecordName = "toolResult";
  static constexpr std::string_view kRecordPackage = "test";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("exit_code", s.ExitCode, base::record::OmitEmpty);
    v("other", s.Other, base::record::OmitEmpty);
    v("stdout", s.Stdout, base::record::OmitEmpty);
  }
};

TEST(ValueBudgetTest, AToolResultOverTheLimitKeepsItsResultFieldsAsJSON) {
  testsupport::ScopedEnv limit("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "2000");
  ProcessorPtr p = NewProcessor({WithValueBudget(ValueBudgetFromEnv())});
  const std::string value =
      *base::record::Marshal(toolResult{.ExitCode = 0, .Stdout = budgetNoise(100000), .Other = std::vector<int>{1, 2, 3}});
  BudgetedAttr r = encodeWithBudgetMeta(p.get(), "gen_ai.tool.output", value, "u", StageSanitize | StageCompress);
  EXPECT_EQ(r.Attr.Key, "gen_ai.tool.output.z");
  EXPECT_LE(budgetValue(r.Attr).size(), 2000u);
  EXPECT_TRUE(r.Truncated);
  EXPECT_FALSE(r.Exhausted);
  auto plain = compress::Decompress(budgetValue(r.Attr));
  ASSERT_OK(plain);
  auto back = base::record::Decode<toolResult>(*plain);
  ASSERT_OK(back);
  EXPECT_EQ(back->ExitCode, 0);
  EXPECT_FALSE(back->Other.has_value());
  ASSERT_TRUE(back->Stdout.has_value());
  EXPECT_TRUE(back->Stdout->ends_with(CutMarker));
  EXPECT_GT(back->Stdout->size(), 1000u);
}

TEST(ValueBudgetTest, SwitchesFastPathAndExhaustion) {
  {
    // Switched off (any case, blanks around): the value goes whole, however long.
    testsupport::ScopedEnv off("ZEB_ATTR_BUDGET", "OFF ");
    ProcessorPtr p = NewProcessor({WithValueBudget({.WireLimit = 100})});
    const std::string v = budgetNoise(5000);
    BudgetedAttr r = encodeWithBudgetMeta(p.get(), "gen_ai.tool.input", v, "u", StageNone);
    EXPECT_EQ(budgetValue(r.Attr), v);
    EXPECT_FALSE(r.Truncated);
  }
  {
    // 2,000,000 bytes that compress tenfold fit the default limit whole through the fast path.
    ProcessorPtr p = NewProcessor({WithValueBudget(ValueBudgetFromEnv())});
    std::string v;
    while (v.size() < 2000000) v += budgetNoise(9, static_cast<uint32_t>(v.size() % 64)) + " ";
    v.resize(2000000);
    BudgetedAttr r = encodeWithBudgetMeta(p.get(), "gen_ai.tool.definitions", v, "", StageCompress);
    EXPECT_FALSE(r.Truncated || r.Exhausted);
    EXPECT_LE(budgetValue(r.Attr).size(), 1048576u);
    EXPECT_EQ(*compress::Decompress(budgetValue(r.Attr)), v);
  }
  // A value the envelope alone makes too long is replaced: the marker, or nothing below 34 bytes.
  encrypt::testing::ScopedCipher cipher;
  auto keys = std::make_shared<encrypt::testing::FixedKeyProvider>();
  for (int64_t limit : {60, 33}) {
    ProcessorPtr p = NewProcessor({WithEncryptor(encrypt::NewEncryptor(keys, "svc", "1")), WithValueBudget({.WireLimit = limit})});
    log::testing::ScopedBusinessLog logs;
    BudgetedAttr r = encodeWithBudgetMeta(p.get(), "gen_ai.tool.input", "hello world, hello again", "u", StageEncrypt);
    EXPECT_TRUE(r.Exhausted);
    EXPECT_EQ(r.Attr, otel::StringAttribute("gen_ai.tool.input", limit >= 34 ? "[redacted: value budget exhausted]" : ""));
    ASSERT_EQ(logs.Messages().size(), 1u);
    EXPECT_TRUE(logs.Messages()[0].starts_with(base::Sprintf("value budget exhausted for \"gen_ai.tool.input\": wireLimit=%d wireLen=", limit)));
  }
}

TEST(ValueBudgetTest, AValueOfExactlyTheLimitGoesUnchanged) {
  ProcessorPtr p = NewProcessor({WithValueBudget({.WireLimit = 1000})});
  const std::string v = budgetNoise(1000);
  // No sanitizer: the sanitize stage changes nothing, but the budget is applied.
  BudgetedAttr r = encodeWithBudgetMeta(p.get(), "gen_ai.system_instructions", v, "u", StageSanitize);
  EXPECT_EQ(budgetValue(r.Attr), v);
  EXPECT_FALSE(r.Truncated);
  // The sequence of ids is never cut by its fitter: only the last resort shortens it.
  BudgetedAttr seq = encodeWithBudgetMeta(p.get(), "gen_ai.input.message_seq", budgetNoise(20000), "u", StageSanitize);
  EXPECT_TRUE(seq.Truncated);
  EXPECT_LT(budgetValue(seq.Attr).size(), 1000u);
  EXPECT_TRUE(budgetNoise(20000).starts_with(budgetValue(seq.Attr)));
}

TEST(ValueBudgetCutTest, GenericCutsKeepCharactersWhole) {
  const std::string az = "abcdefghijklmnopqrstuvwxyz";
  const std::string wide = "中中中中中中中中中中";  // three bytes each
  struct Case {
    std::string in;
    int64_t n;
    Cut want;
  } cases[] = {
      {az, 20, {"abcdef…[truncated]", true}}, {az, 10, {"abcdefghij", true}}, {az, 0, {"", true}},
      {az, 26, {az, false}},                  {wide, 16, {"…[truncated]", true}}, {wide, 5, {"中", true}},
      {"ab\xff\xfe" "cdefghijklmnopqrstu", 19, {"ab\xef\xbf\xbd…[truncated]", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::truncateGenericBytes(c.in, c.n), c.want) << c.in << "/" << c.n;
}

TEST(ValueBudgetCutTest, CutsByKey) {
  // Instructions: each long content cut to a quarter of the limit first, then the list as text.
  std::string list = "[";
  for (int i = 0; i < 10; ++i) list += std::string(i ? "," : "") + R"({"type":"text","content":")" + budgetNoise(1000, i) + "\"}";
  list += "]";
  Cut si = ApplyValueBudget("gen_ai.system_instructions", list, 2000);
  EXPECT_TRUE(si.Truncated);
  EXPECT_EQ(si.Text.size(), 2000u);
  EXPECT_TRUE(si.Text.starts_with(R"([{"content":")" + budgetNoise(1000, 0).substr(0, 486) + "…[truncated]\",\"type\":\"text\"},"))
      << si.Text.substr(0, 600);

  EXPECT_EQ(ApplyValueBudget("gen_ai.input.message_seq", budgetNoise(500), 10), (Cut{budgetNoise(500), false}));
  EXPECT_EQ(ApplyValueBudget("gen_ai.tool.definitions", "abcdefghijklmnopqrstuvwxyz", 20), (Cut{"abcdef…[truncated]", true}));
  // A tool argument object without any result field is emptied once it is over its budget.
  EXPECT_EQ(ApplyValueBudget("gen_ai.tool.input", R"({"query":")" + budgetNoise(300) + R"("})", 100), (Cut{"{}", true}));
  // An array of numbers loses elements from its end until it fits.
  EXPECT_EQ(internal::shrinkJSONValue("[10000,20000,30000,40000,50000]", 20), "[10000,20000,30000]");
  EXPECT_EQ(internal::shrinkJSONValue("12345", 3), std::nullopt);
  EXPECT_EQ(internal::shrinkJSONValue(R"("abcdefghijklmnopqrstuvwxyz")", 22), R"("abcdef…[truncated]")");
}

TEST(MessageFitterTest, LevelsTheLongestTextThenShrinksTogether) {
  // The plan: the longest down to the runner-up, then equal ones in proportion.
  std::vector<internal::textSlot> two{{50000, nullptr}, {10000, nullptr}};
  EXPECT_EQ(internal::shrinkPlan(two, 40050), (std::vector<int64_t>{10000, -1}));
  std::vector<internal::textSlot> even{{10000, nullptr}, {10000, nullptr}, {5, nullptr}};
  EXPECT_EQ(internal::shrinkPlan(even, 100), (std::vector<int64_t>{9950, 9950, -1}));

  const bcv::InputMessages msgs{budgetMsg("user", budgetNoise(50000)), budgetMsg("assistant", budgetNoise(10000, 3))};
  internal::messagesBudgeter b(msgs);
  auto [fitted, truncated] = b.fit(20000);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(fitted.size(), 2u);  // no message dropped
  EXPECT_LE(bcv::Marshal(fitted)->size(), 20000u);
  const std::string u = firstText(fitted[0]), a = firstText(fitted[1]);
  EXPECT_TRUE(u.ends_with(CutMarker) && a.ends_with(CutMarker));
  EXPECT_LT(a.size(), 10000u);
  EXPECT_LE(u.size() > a.size() ? u.size() - a.size() : a.size() - u.size(), 1u);
  EXPECT_EQ(msgs[0].Parts->size(), 1u);  // the caller's records stay as they were
  EXPECT_EQ(firstText(msgs[0]).size(), 50000u);
}

TEST(MessageFitterTest, ShortMessagesGoOldestFirstAndNothingFitsUnderOneByte) {
  bcv::InputMessages msgs;
  for (int i = 0; i < 10; ++i) msgs.push_back(budgetMsg("user", "msg-000" + std::to_string(i)));
  const size_t one = bcv::Marshal(bcv::InputMessages{msgs[0]})->size();
  internal::messagesBudgeter b(msgs);
  auto [fitted, truncated] = b.fit(static_cast<int64_t>(3 * one + 2));
  EXPECT_TRUE(truncated);
  ASSERT_EQ(fitted.size(), 3u);
  EXPECT_EQ(firstText(fitted[0]), "msg-0007");
  EXPECT_EQ(firstText(fitted[2]), "msg-0009");

  internal::messagesBudgeter tiny(msgs);
  auto [none, cut] = tiny.fit(1);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cut);
  // The last message alone at a tight limit keeps its role and the marker.
  EXPECT_EQ(internal::minimalTypedMessages(msgs, 70),
            (bcv::InputMessages{{.Role = "user", .Parts = std::vector<bcv::Part>{bcv::TextPart{.Content = std::string(CutMarker)}}}}));
  EXPECT_EQ(internal::minimalTypedMessages(msgs, 28), (bcv::InputMessages{{.Role = "user", .Parts = std::vector<bcv::Part>{}}}));
  EXPECT_TRUE(internal::minimalTypedMessages(msgs, 20).empty());
}

TEST(MessageFitterTest, TreeAndOutputFitters) {
  // Over its limit only by white space: re-encoded compactly, nothing cut.
  const std::string spaced = R"([ {"role": "user", "parts": [ {"type": "text", "content": "hi"} ] } ])";
  const std::string compact = R"([{"parts":[{"content":"hi","type":"text"}],"role":"user"}])";
  EXPECT_EQ(internal::truncateMessagesJSON(spaced, static_cast<int64_t>(compact.size())), (Cut{compact, false}));

  // One message whose only long value is not a text is squeezed as JSON, and stays valid.
  const std::string oneCall = R"([{"role":"assistant","parts":[{"type":"tool_call","name":"f","arguments":{"q":")" +
                              budgetNoise(3000) + R"("}}]}])";
  Cut sq = internal::truncateMessagesJSON(oneCall, 400);
  EXPECT_TRUE(sq.Truncated);
  EXPECT_LE(sq.Text.size(), 400u);
  EXPECT_FALSE(base::json::Valid(sq.Text)) << sq.Text;
  // With a raw part anywhere the typed fitter does not squeeze; the tree fitter does.
  bcv::InputMessages raw{{.Role = "assistant", .Parts = std::vector<bcv::Part>{bcv::GenericPart{R"({"type":"x","data":")" + budgetNoise(3000) + "\"}"}}}};
  internal::typedFit t = internal::fitTypedMessages(raw, 400);
  EXPECT_FALSE(t.fits);
  EXPECT_FALSE(t.squeezable);
  internal::messagesBudgeter rb(raw);
  auto [rawFit, rawCut] = rb.fit(400);
  EXPECT_TRUE(rawCut);
  EXPECT_LE(bcv::Marshal(rawFit)->size(), 400u);

  // The first of two outputs is dropped; its position's finish reason stays.
  const bcv::OutputMessages outs{
      {.Role = "assistant", .Parts = std::vector<bcv::Part>{bcv::TextPart{.Content = "short"}}, .FinishReason = "length"},
      {.Role = "assistant", .Parts = std::vector<bcv::Part>{bcv::TextPart{.Content = "tiny"}}, .FinishReason = "stop"}};
  internal::outputMessagesBudgeter ob(outs);
  auto [kept, dropped] = ob.fit(70);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(std::get<bcv::TextPart>(kept[0].Parts->front()).Content, "tiny");
  EXPECT_EQ(kept[0].FinishReason, "length");
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline

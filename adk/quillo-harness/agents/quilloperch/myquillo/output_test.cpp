// The rules a presentation submission keeps: strict decoding of the tool's arguments, each
// module's shape and content, citations and size limits.
#include "adk/quillo-harness/agents/quilloperch/myquillo/output.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {
namespace {

constexpr int64_t kOutputNow = 1700000000;

// outputError is "" for a valid submission, else the error's text.
std::string outputError(const std::vector<Memory>& evidence, const std::string& json) {
  auto sub = DecodeSubmission(json);
  if (!sub) return "decode: " + sub.error().Text();
  base::Error err = ValidateLocalSubmission(evidence, kOutputNow, *sub);
  return err ? err.Text() : "";
}

std::string repeated(size_t n) { return std::string(n, 'x'); }

const std::vector<Memory> kRollouts = {{.Path = "rollout/a"}, {.Path = "rollout/b"}};
const std::string kAction = R"("action":{"label":"看看","prompt":"帮我看看"})";

std::string attentionItem(const std::string& topic, int64_t expires) {
  return R"({"topic_key":")" + topic + R"(","type":"risk","title":"t","reason":"r","memory_refs":["rollout/a"],)" +
         R"("priority":1,"expires_at":)" + std::to_string(expires) + "," + kAction + "}";
}

std::string catalogPage(const std::string& category, const std::string& extra = R"("markdown":"m","memory_refs":["rollout/a"])") {
  return R"({"id":")" + category + R"(-memory","parent_id":")" + category + R"(","category":")" + category +
         R"(","title":"T",)" + extra + "}";
}

TEST(PresentationValidationTest, EachModuleKeepsItsRules) {
  struct tc {
    std::string name;
    std::vector<Memory> evidence;
    std::string submission;
    std::string want;
  };
  const std::string x = "myquillo: invalid input";
  const std::vector<tc> cases = {
      // unchanged
      {"unchanged without output", kRollouts, R"({"module":"snapshot","action":"unchanged"})", ""},
      {"unchanged with an empty output object", kRollouts, R"({"module":"snapshot","action":"unchanged","output":{}})", ""},
      {"unchanged with an empty list", kRollouts, R"({"module":"attention","action":"unchanged","output":{"attention":[]}})", x},
      {"unchanged with a page id", kRollouts, R"({"module":"catalog","action":"unchanged","page_id":"work-memory"})", x},
      {"unknown module", kRollouts, R"({"module":"weather","action":"unchanged"})", x},
      {"unknown action", kRollouts, R"({"module":"snapshot","action":"rewrite"})", x},
      // initial
      {"initial cites core memory in the evidence", {{.Path = "core/核心记忆"}},
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":"m","memory_refs":["core/核心记忆"]}}})", ""},
      {"initial cites core memory outside the evidence", kRollouts,
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":"m","memory_refs":["core/核心记忆"]}}})",
       x + ": unknown_evidence (initial.memory_refs[0])"},
      {"initial of 64000 bytes", kRollouts,
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":")" + repeated(64000) +
           R"(","memory_refs":["rollout/a"]}}})",
       ""},
      {"initial of 64001 bytes", kRollouts,
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":")" + repeated(64001) +
           R"(","memory_refs":["rollout/a"]}}})",
       x + ": too_long (initial.markdown)"},
      {"initial of white space", kRollouts, R"({"module":"initial","action":"replace","output":{"initial":{"markdown":" "}}})",
       x + ": required (initial.markdown)"},
      {"evidence that is no memory path", {{.Path = "notes/x"}},
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":"m","memory_refs":["notes/x"]}}})", x},
      {"another module's field", kRollouts,
       R"({"module":"initial","action":"replace","output":{"initial":{"markdown":"m","memory_refs":["rollout/a"]},)"
       R"("diary":[{"type":"new","title":"t","summary":"s","memory_refs":["rollout/a"]}]}})",
       x + ": wrong_module ($)"},
      {"a page id outside the catalog", kRollouts,
       R"({"module":"initial","action":"replace","page_id":"work-memory","output":{"initial":{"markdown":"m","memory_refs":["rollout/a"]}}})",
       x},
      // snapshot
      {"snapshot without evidence needs no title but an action", {},
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":""}}})",
       x + ": required (understanding.action)"},
      {"snapshot without evidence", {}, R"({"module":"snapshot","action":"replace","output":{"understanding":{)" + kAction + "}}}", ""},
      {"snapshot with evidence needs a title", kRollouts,
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":" ",)" + kAction + "}}}",
       x + ": required (understanding.title)"},
      {"snapshot at its limits", kRollouts,
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":")" + repeated(1000) +
           R"(","description":")" + repeated(4000) + R"(","memory_refs":["rollout/b"],)" + kAction + "}}}",
       ""},
      {"snapshot title over its limit", kRollouts,
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":")" + repeated(1001) +
           R"(","memory_refs":["rollout/b"],)" + kAction + "}}}",
       x + ": too_long (understanding)"},
      {"snapshot description over its limit", kRollouts,
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":"t","description":")" +
           repeated(4001) + R"(","memory_refs":["rollout/b"],)" + kAction + "}}}",
       x + ": too_long (understanding)"},
      {"snapshot with a blank prompt", kRollouts,
       R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":"t","memory_refs":["rollout/b"],)"
       R"("action":{"label":"go","prompt":" "}}}})",
       x + ": required (understanding.action.prompt)"},
      {"snapshot missing", kRollouts, R"({"module":"snapshot","action":"replace","output":{}})",
       x + ": required (understanding)"},
      // attention
      {"no attention items", kRollouts, R"({"module":"attention","action":"replace","output":{"attention":[]}})", ""},
      {"expiry 30 days ahead", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[)" + attentionItem("a", kOutputNow + 2592000) + "]}}", ""},
      {"expiry now", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[)" + attentionItem("a", kOutputNow) + "]}}",
       x + ": invalid_expiry (attention[0].expires_at)"},
      {"expiry a second too far", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[)" + attentionItem("a", kOutputNow + 2592001) + "]}}",
       x + ": invalid_expiry (attention[0].expires_at)"},
      {"topic keys apart by a space", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[)" + attentionItem("a", kOutputNow + 60) + "," +
           attentionItem("a ", kOutputNow + 60) + "]}}",
       ""},
      {"a repeated topic key", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[)" + attentionItem("a", kOutputNow + 60) + "," +
           attentionItem("a", kOutputNow + 60) + "]}}",
       x + ": invalid_topic (attention[1].topic_key)"},
      {"four items before any is checked", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[{},{},{},{}]}})", x + ": too_many (attention)"},
      {"an unknown kind", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[{"topic_key":"k","type":"mood","title":"t"}]}})",
       x + ": invalid_enum (attention[0].type)"},
      {"an item without title", kRollouts,
       R"({"module":"attention","action":"replace","output":{"attention":[{"topic_key":"k","type":"risk"}]}})",
       x + ": invalid_text (attention[0])"},
      // diary
      {"one diary entry", kRollouts,
       R"({"module":"diary","action":"replace","output":{"diary":[{"type":"correction","title":"t","summary":"s","memory_refs":["rollout/b"]}]}})",
       ""},
      {"a diary entry with a page id", kRollouts,
       R"({"module":"diary","action":"replace","page_id":"x","output":{"diary":[{"type":"new","title":"t","summary":"s","memory_refs":["rollout/b"]}]}})",
       ""},
      {"two diary entries", kRollouts, R"({"module":"diary","action":"replace","output":{"diary":[{},{}]}})",
       x + ": too_many (diary)"},
      {"a diary entry citing outside its input", kRollouts,
       R"({"module":"diary","action":"replace","output":{"diary":[{"type":"new","title":"t","summary":"s","memory_refs":["rollout/a","rollout/z"]}]}})",
       x + ": unknown_change (diary[0].memory_refs[1])"},
      {"a diary entry without summary", kRollouts,
       R"({"module":"diary","action":"replace","output":{"diary":[{"type":"new","title":"t","summary":" "}]}})",
       x + ": invalid_text (diary[0].summary)"},
      {"a diary carrying a snapshot", kRollouts,
       R"({"module":"diary","action":"replace","output":{"understanding":{"title":"t"},"diary":[]}})", x},
      // catalog
      {"one page under its id", kRollouts,
       R"({"module":"catalog","action":"replace","page_id":"work-memory","output":{"pages":[)" + catalogPage("work") + "]}}", ""},
      {"a page under another id", kRollouts,
       R"({"module":"catalog","action":"replace","page_id":"work-memory","output":{"pages":[)" + catalogPage("about") + "]}}", x},
      {"two pages under one id", kRollouts,
       R"({"module":"catalog","action":"replace","page_id":"work-memory","output":{"pages":[)" + catalogPage("work") + "," +
           catalogPage("about") + "]}}",
       x},
      {"five pages", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" + catalogPage("work") + "," + catalogPage("about") +
           "," + catalogPage("people") + "," + catalogPage("methods") + "," + catalogPage("work") + "]}}",
       x + ": invalid_progress (pages)"},
      {"a category twice", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" + catalogPage("work") + "," + catalogPage("work") + "]}}",
       x + ": duplicate_category (pages.category)"},
      {"an empty category page", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" + catalogPage("people", R"("markdown":"")") + "]}}", ""},
      {"an empty page with a summary", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" + catalogPage("people", R"("summary":"s")") + "]}}",
       x + ": invalid_empty_page (markdown)"},
      {"a page of another identity", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[{"id":"work","category":"work","title":"T"}]}})",
       x + ": invalid_page_identity (page)"},
      {"a page over its whole budget", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" +
           catalogPage("work", R"("markdown":")" + repeated(64000) + R"(","summary":")" + repeated(2000) +
                                   R"(","memory_refs":["rollout/a"])") +
           "]}}",
       x + ": too_long (page)"},
      {"pages and a diary", kRollouts,
       R"({"module":"catalog","action":"replace","output":{"pages":[)" + catalogPage("work") +
           R"(],"diary":[{"type":"new"}]}})",
       x + ": wrong_module ($)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outputError(c.evidence, c.submission), c.want);
  }
}

TEST(PresentationValidationTest, ValidationErrorsCarryTheirMessageAndUnwrapToInvalidInput) {
  auto sub = DecodeSubmission(R"({"module":"attention","action":"replace","output":{"attention":[{},{},{},{}]}})");
  ASSERT_OK(sub);
  base::Error err = ValidateLocalSubmission({}, kOutputNow, *sub);
  ASSERT_TRUE(base::Is(err, ErrInvalidInput));
  const auto* v = base::As<ValidationError>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Message, "最多提交 3 条留意事项");
}

TEST(PresentationValidationTest, AnOutputOverTheSnapshotBudgetIsIncomplete) {
  auto sized = [](size_t total) {
    Submission s{.Module = "initial", .Action = "replace"};
    s.Output.Initial = InitialUnderstanding{};
    const size_t frame = base::record::Marshal(s.Output)->size();
    s.Output.Initial->Markdown = std::string(total - frame, 'x');
    return s;
  };
  ASSERT_EQ(base::record::Marshal(sized(MaxSubmissionBytes).Output)->size(), MaxSubmissionBytes);
  EXPECT_NE(ValidateLocalSubmission({}, kOutputNow, sized(MaxSubmissionBytes)), ErrIncompleteMemorySnapshot);
  EXPECT_EQ(ValidateLocalSubmission({}, kOutputNow, sized(MaxSubmissionBytes + 1)), ErrIncompleteMemorySnapshot);
}

TEST(PresentationDecodeTest, ArgumentsAreDecodedStrictly) {
  struct tc {
    std::string text;
    std::string want;  // code (path); "" when the text decodes
  };
  for (const auto& c : std::vector<tc>{
           {R"({"module":"attention","action":"replace","output":{"attention":[{"topic_key":"k","priority":2}]}})", ""},
           {R"({"module":"attention","action":"replace","output":{"attention":[{"topic_key":"k","mood":"x"}]}})",
            "invalid_json ($)"},
           {R"({"module":"attention","action":"replace","output":{"attention":[{},{"priority":"high"}]}})",
            "invalid_type (output.attention.priority)"},
           {R"({"module":1})", "invalid_type (module)"},
           {R"({"module":"diary"} {"module":"x"})", "extra_json ($)"},
           {R"({"module":"diary"} x)", "extra_json ($)"},
           {R"({"module":"diary",})", "invalid_json ($)"},
           {R"({"module":"diary")", "invalid_json ($)"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = DecodeSubmission(c.text);
    if (c.want.empty()) {
      EXPECT_OK(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "myquillo: invalid input: " + c.want);
  }
  // A syntax error and a cut-off object tell the model different things.
  auto syntax = DecodeSubmission(R"({"module":"diary",})");
  auto cut = DecodeSubmission(R"({"module":"diary")");
  ASSERT_FALSE(syntax);
  ASSERT_FALSE(cut);
  EXPECT_EQ(base::As<ValidationError>(syntax.error())->Message, "JSON 语法错误，请重新提交完整参数");
  EXPECT_EQ(base::As<ValidationError>(cut.error())->Message, "存在未声明字段或不完整的 JSON，请按工具定义重新提交");
}

TEST(PresentationOutputTest, SameOutputIgnoresWhatTheModelIsNotAskedFor) {
  Output a;
  a.Attention = {Attention{.ID = "a1", .TopicKey = "k", .Title = "t"}};
  a.Diary = {Diary{.ID = "d1", .Title = "t", .CoverageStart = 5, .CoverageEnd = 9}};
  a.Pages = {Page{.ID = "work-memory", .Title = "W", .UpdatedAt = 7}, Page{.ID = "about-memory", .Title = "A"}};
  Output b = a;
  b.Attention[0].ID = "a2";
  b.Diary[0] = Diary{.Title = "t"};
  b.Pages = {Page{.ID = "about-memory", .Title = "A"}, Page{.ID = "work-memory", .Title = "W"}};
  EXPECT_TRUE(SameOutput(a, b));
  b.Pages[1].Title = "W2";
  EXPECT_FALSE(SameOutput(a, b));

  Output empty, emptyLists;
  emptyLists.Attention.Present = true;
  EXPECT_TRUE(SameOutput(empty, emptyLists)) << "an empty list is no list once normalised";
  EXPECT_FALSE(emptyLists.Empty());
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::myquillo

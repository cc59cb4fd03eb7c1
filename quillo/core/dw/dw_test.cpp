#include "quillo/core/dw/dw.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::dw {
namespace {

namespace tracing = rer_over::ollmagent::tracing;

SpanDTO accSpan(int i, std::string kind = "llm_generate") {
  return SpanDTO{.TraceID = "t1", .SpanID = "s" + std::to_string(i), .Kind = std::move(kind), .Status = "ok"};
}

TEST(RunDWAccumulatorTest, KeepsTheFirst512DistinctRecordsAndRefusesRepeatsAndIncompleteOnes) {
  auto acc = NewRunDWAccumulator({.RunID = "r1"});
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(acc->Append(accSpan(i))) << i;
  EXPECT_FALSE(acc->Append(accSpan(512)));
  EXPECT_EQ(acc->SpanCount(), 512u);

  auto fresh = NewRunDWAccumulator({.RunID = "r2"});
  EXPECT_TRUE(fresh->Append(accSpan(1)));
  EXPECT_FALSE(fresh->Append(accSpan(1))) << "same trace and span id";
  // The key separates trace and span id: "t1"+"s1" is not "t"+"1s1".
  EXPECT_TRUE(fresh->Append(SpanDTO{.TraceID = "t", .SpanID = "1s1", .Kind = "tool_call"}));
  EXPECT_FALSE(fresh->Append(SpanDTO{.TraceID = "", .SpanID = "x", .Kind = "tool_call"}));
  EXPECT_FALSE(fresh->Append(SpanDTO{.TraceID = "t", .SpanID = "", .Kind = "tool_call"}));
  EXPECT_FALSE(fresh->Append(SpanDTO{.TraceID = "t", .SpanID = "y", .Kind = ""}));
  EXPECT_EQ(fresh->SpanCount(), 2u);
}

TEST(RunDWAccumulatorTest, TheSummaryIsTheMetadataBounded) {
  RunDWMetadata md{.RunID = std::string(200, 'r'),
                   .SessionID = "s1",
                   .ClientType = std::string(70, 'c'),
                   .HostModel = std::string(300, 'm'),
                   .ReportMode = " direct",
                   .FileSuffix = {"Report.DOCX", "a.tar.gz", "notes", ".PDF", "x/y", "no dot here"},
                   .RequestContent = ""};
  for (int i = 0; i < 200; ++i) md.RequestContent += "\xe4\xbd\xa0";  // 600 bytes of a 3-byte character
  auto acc = NewRunDWAccumulator(md);
  RunSummary s = acc->Summary();
  EXPECT_EQ(s.RunID.size(), 128u);
  EXPECT_EQ(acc->Snapshot().BatchID.size(), 128u);
  EXPECT_EQ(s.GroupID, s.RunID) << "an empty group id is the run id";
  EXPECT_EQ(s.ClientType.size(), 64u);
  EXPECT_EQ(s.HostModel.size(), 256u);
  EXPECT_EQ(s.ReportMode, "proxy") << "only exactly \"direct\" is direct";
  EXPECT_EQ(s.Request.FileSuffix, (std::vector<std::string>{"docx", "gz", "notes", "pdf", "xy"}));
  EXPECT_EQ(s.Request.RequestContent.size(), 510u) << "cut at a character boundary";

  RunDWMetadata many{.RunID = "r"};
  for (int i = 0; i < 20; ++i) many.FileSuffix.push_back("f" + std::to_string(i) + ".txt");
  many.FileSuffix[0] = "blank name";
  EXPECT_EQ(NewRunDWAccumulator(many)->Summary().Request.FileSuffix.size(), 15u)
      << "of 20 names only the first 16 count, and the blank one is dropped";
}

TEST(RunDWAccumulatorTest, ACredentialInThePromptIsRedactedBeforeTheCut) {
  auto acc = NewRunDWAccumulator({.RunID = "r", .RequestContent = "use password=hunter2 for the wiki"});
  const std::string content = acc->Summary().Request.RequestContent;
  EXPECT_EQ(content.find("hunter2"), std::string::npos) << content;
  EXPECT_NE(content.find("for the wiki"), std::string::npos) << content;
}

TEST(RunDWAccumulatorTest, TheSummaryTakesTheFirstRecordsTraceID) {
  auto acc = NewRunDWAccumulator({.RunID = "r"});
  ASSERT_TRUE(acc->Append(SpanDTO{.TraceID = "first", .SpanID = "1", .Kind = "tool_call"}));
  ASSERT_TRUE(acc->Append(SpanDTO{.TraceID = "second", .SpanID = "2", .Kind = "tool_call"}));
  EXPECT_EQ(acc->Summary().TraceID, "first");
  auto known = NewRunDWAccumulator({.RunID = "r", .TraceID = "given"});
  ASSERT_TRUE(known->Append(SpanDTO{.TraceID = "other", .SpanID = "1", .Kind = "tool_call"}));
  EXPECT_EQ(known->Summary().TraceID, "given");
}

TEST(DWBoundsTest, RequestParamsNeverEndInsideACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xe4\xbd\xa0", 3, "a"},
      {"\xff" "a", 8, "\xef\xbf\xbd" "a"},  // invalid byte replaced first
      {"\xe4\xbd\xa0", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::boundedRequestParam(c.in, c.limit), c.want) << c.in;
}

TEST(DWBoundsTest, FileSuffixes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Report.DOCX", "docx"}, {"a.tar.gz", "gz"}, {"notes", "notes"}, {".PDF", "pdf"},       {"x/y", "xy"},
      {"two words", ""},       {"  ", ""},         {"...", ""},         {"dir.v1/file", "dirv1file"}, {"a.中文", ""},
      {"my file.txt", "txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::normalizeFileSuffix(c.in, 32), c.want) << c.in;
  EXPECT_EQ(internal::normalizeFileSuffix(std::string(40, 'a'), 32).size(), 32u);
}

TEST(DWRunContextTest, TheRunAttributesReachSpansStartedBelowTheContext) {
  RunDWMetadata md{.RunID = "r1", .SessionID = "s1", .ReportMode = "direct",
                   .SkillsDirs = {" /a ", "", "/b", "/a"}};
  auto [ctx, acc] = WithRunContext(base::Context::Background(), md);
  ASSERT_TRUE(acc);
  EXPECT_EQ(AccumulatorFromContext(ctx), acc);
  EXPECT_EQ(ReportModeFromContext(ctx), "direct");
  auto attrs = tracing::AttributesFromContext(ctx);
  EXPECT_EQ(tracing::GetString(attrs.get(), "dw.run_id"), "r1");
  EXPECT_EQ(tracing::GetString(attrs.get(), "dw.group_id"), "") << "the attribute keeps the empty group id";
  EXPECT_EQ(attrs->count("dw.trace_id"), 0u);
  EXPECT_EQ(tracing::GetStringSlice(attrs.get(), "dw.skills_dirs"), (std::vector<std::string>{"/a", "/b"}));

  // A second attachment keeps the accumulator; a new metadata's attributes replace the old.
  md.ReportMode = " direct";
  auto [ctx2, same] = EnsureRunContext(ctx, md);
  EXPECT_EQ(same, acc);
  EXPECT_EQ(ReportModeFromContext(ctx2), "proxy");
  EXPECT_EQ(ReportModeFromContext(ctx), "direct") << "the parent's map is unchanged";
  EXPECT_EQ(AccumulatorFromContext(WithAccumulatorContext(base::Context::Background(), acc, md)), acc);
  EXPECT_NE(AccumulatorFromContext(WithAccumulatorContext(base::Context::Background(), nullptr, md)), nullptr);

  EXPECT_EQ(AccumulatorFromContext(base::Context::Background()), nullptr);
  EXPECT_EQ(ReportModeFromContext(base::Context::Background()), "proxy");
  auto other = tracing::InjectAttributes(base::Context::Background(), "dw.run_accumulator", std::string("x"));
  EXPECT_EQ(AccumulatorFromContext(other), nullptr);
  EXPECT_EQ(ReportModeFromContext(WithReportMode(base::Context::Background(), "direct")), "direct");
}

// A run attaches its record to two sibling contexts (its lifecycle and its agent's); another
// metadata attached with the same accumulator still gets its own attributes.
TEST(DWRunContextTest, SiblingContextsGetTheirMetadatasAttributes) {
  const RunDWMetadata md{.RunID = "r1", .SessionID = "s1"};
  auto acc = NewRunDWAccumulator(md);
  auto [lifecycle, cancel] = base::WithCancel(base::Context::Background());
  auto [agent, cancelAgent] = base::WithCancel(lifecycle);
  const base::Context withLifecycle = WithAccumulatorContext(lifecycle, acc, md);
  const base::Context withAgent = WithAccumulatorContext(agent, acc, md);
  RunDWMetadata other = md;
  other.SessionID = "s2";
  const base::Context withOther = WithAccumulatorContext(agent, acc, other);
  const base::Context again = WithAccumulatorContext(lifecycle, acc, md);
  for (const auto& [ctx, session] : std::vector<std::pair<base::Context, std::string>>{
           {withLifecycle, "s1"}, {withAgent, "s1"}, {withOther, "s2"}, {again, "s1"}}) {
    auto attrs = tracing::AttributesFromContext(ctx);
    EXPECT_EQ(tracing::GetString(attrs.get(), "dw.session_id"), session);
    EXPECT_EQ(tracing::GetString(attrs.get(), "dw.run_id"), "r1");
    EXPECT_EQ(AccumulatorFromContext(ctx), acc);
  }
  cancelAgent();
  cancel();
}

}  // namespace
}  // namespace quillo::core::dw

#include "quillo/core/dw/span_collector.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"

namespace quillo::core::dw {
namespace {

namespace tracing = rer_over::ollmagent::tracing;

const Policy kAllOn{.ReportDirectLLM = true, .ReportProxyLLM = true, .ReportTool = true};

// runOf is the context of a span started in acc's run (the background one for no run).
base::Context runOf(RunDWAccumulatorPtr acc) {
  return acc ? WithAccumulatorContext(base::Context::Background(), std::move(acc), {}) : base::Context::Background();
}

tracing::SpanData collectedSpan(std::string kind, tracing::Attributes attrs = {}) {
  tracing::SpanData s;
  s.SpanContext = {.TraceID = "0123456789abcdef0123456789abcdef", .SpanID = "00000000000000aa"};
  s.Parent = {.TraceID = s.SpanContext.TraceID, .SpanID = "00000000000000bb"};
  s.Kind = std::move(kind);
  s.Name = "span-name";
  s.StartTime = base::FromUnixMilli(1000);
  s.EndTime = base::FromUnixMilli(1250);
  s.Attributes = std::move(attrs);
  return s;
}

TEST(DWSpanCollectorTest, ThePolicyDecidesWhichSpansOfARunAreKept) {
  struct Case {
    std::string name;
    Policy policy;
    std::string kind;
    std::optional<std::string> mode;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"tool call", {.ReportTool = true}, "tool_call", std::nullopt, true},
      {"tool call refused", {.ReportProxyLLM = true}, "tool_call", std::nullopt, false},
      {"no mode reads as proxy", {.ReportProxyLLM = true}, "llm_generate", std::nullopt, true},
      {"direct needs its switch", {.ReportProxyLLM = true}, "llm_generate", std::string(" direct "), false},
      {"direct", {.ReportDirectLLM = true}, "llm_generate", std::string("direct"), true},
      {"other kinds never", kAllOn, "agent_run", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acc = NewRunDWAccumulator({.RunID = "r"});
    tracing::Attributes attrs;
    if (c.mode) attrs["dw.report_mode"] = *c.mode;
    SpanCollector collector(c.policy);
    EXPECT_FALSE(collector.Collect(runOf(acc), collectedSpan(c.kind, attrs)));
    EXPECT_EQ(acc->SpanCount(), c.kept ? 1u : 0u);
  }
}

TEST(DWSpanCollectorTest, SpansOutsideARunAndIncompleteSpansAreDropped) {
  SpanCollector collector(kAllOn);
  auto acc = NewRunDWAccumulator({.RunID = "r"});
  const std::string log = testsupport::CaptureLog([&] {
    EXPECT_FALSE(collector.Collect(runOf(nullptr), collectedSpan("tool_call")));
    EXPECT_FALSE(collector.Collect(runOf(acc), collectedSpan("agent_run")));
    auto noID = collectedSpan("tool_call");
    noID.SpanContext.SpanID.clear();
    EXPECT_FALSE(collector.Collect(runOf(acc), noID));
  });
  EXPECT_EQ(acc->SpanCount(), 0u);
  EXPECT_NE(log.find("skip DW span with unsupported kind"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid DW span"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent_run"), std::string::npos) << "other kinds are ignored without a line";
}

// recordingCollector keeps what it is handed, after the collector under test has seen it.
struct recordingCollector final : tracing::Collector {
  explicit recordingCollector(std::shared_ptr<SpanCollector> dw) : dw(std::move(dw)) {}
  base::Error Collect(const base::Context& ctx, const tracing::SpanData& span) override {
    spans.push_back(span);
    return dw->Collect(ctx, span);
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::shared_ptr<SpanCollector> dw;
  std::vector<tracing::SpanData> spans;
};

TEST(DWSpanCollectorTest, ASpanStartedInARunIsRecordedIntoThatRunAlone) {
  auto rec = std::make_shared<recordingCollector>(std::make_shared<SpanCollector>(kAllOn));
  auto tracer = tracing::NewTracer(rec);
  auto [runA, accA] = WithRunContext(base::Context::Background(), {.RunID = "a"});
  auto [runB, accB] = WithRunContext(base::Context::Background(), {.RunID = "b"});
  auto [turnA, turnSpan] = tracer->StartSpan(runA, "turn", std::string(tracing::SpanKindAgentTurn));
  tracer->StartSpan(turnA, "read", std::string(tracing::SpanKindToolCall),
                    {tracing::WithAttributes("tool.name", "file")})
      .second->End();
  turnSpan->End();
  tracer->StartSpan(runB, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate)).second->End();
  tracer->StartSpan(base::Context::Background(), "outside", std::string(tracing::SpanKindToolCall)).second->End();

  EXPECT_EQ(accA->SpanCount(), 1u) << "the tool call below run a's turn";
  EXPECT_EQ(accB->SpanCount(), 1u);
  ASSERT_EQ(rec->spans.size(), 4u);
  for (const auto& span : rec->spans) {
    EXPECT_EQ(span.Attributes.count("dw.run_accumulator"), 0u) << span.Name << ": the accumulator is no attribute";
  }
  EXPECT_EQ(tracing::GetString(&rec->spans[0].Attributes, "dw.run_id"), "a") << "the run attributes still are";
}

TEST(DWSpanCollectorTest, AGenerationBecomesItsRecord) {
  tracing::Attributes attrs = {
      {"llm.model", std::string("m1")},
      {"llm.provider", std::string("prov")},
      {"llm.input_tokens", int64_t{3}},
      {"llm.output_tokens", int32_t{4}},
      {"llm.total_tokens", 7.9},
      {"llm.cached_tokens", std::string("12")},
      {"llm.ttft_seconds", 0.0125},
      {"llm.finish_reason", std::string("tool_calls")},
      {"dw.scene", std::string("context_compress")},
      {"llm.tool_names", std::vector<std::string>{"file", " ", "memory"}},
      {"llm.tool_args", std::vector<std::string>{R"({"action":"read","path":"/skills/pdf/SKILL.md"})", "{}",
                                                 R"({"action":" save "})"}},
      {"dw.skills_dirs", std::vector<std::string>{"/skills"}},
  };
  auto got = internal::spanDTO(collectedSpan("llm_generate", attrs));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ParentSpanID, "00000000000000bb");
  EXPECT_EQ(got->StartTimeMS, 1000);
  EXPECT_EQ(got->EndTimeMS, 1250);
  EXPECT_EQ(got->Model, "m1");
  EXPECT_EQ(got->ModelProvider, "prov");
  EXPECT_EQ(got->InputTokens, 3);
  EXPECT_EQ(got->OutputTokens, 4);
  EXPECT_EQ(got->TotalTokens, 7) << "a float is truncated";
  EXPECT_EQ(got->CachedTokens, 0) << "a text is no number";
  EXPECT_EQ(got->TTFTMS, 12);
  EXPECT_EQ(got->Scene, "context_compress");
  EXPECT_EQ(got->ToolNames, (std::vector<std::string>{"file", "memory"}));
  EXPECT_EQ(got->ToolExtras, (std::vector<std::vector<std::string>>{{"pdf"}, {"save"}}));

  // 20 calls keep the first 16 names; lists of different lengths give no extras.
  std::vector<std::string> names(20, "memory"), args(19, R"({"action":"x"})");
  auto bounded = internal::boundToolInvocations(names, args, {});
  EXPECT_EQ(bounded.Names.size(), 16u);
  for (const auto& e : bounded.Extras) EXPECT_TRUE(e.empty());
}

TEST(DWSpanCollectorTest, AToolCallGetsItsNameAndArgumentSummary) {
  auto s = collectedSpan("tool_call", {{"tool.args", std::string(R"({"action":"read"})")}});
  s.EndTime = {};
  s.Error = base::New("open https://x.test/a?token=1 failed:   password=abc; retry");
  auto got = internal::spanDTO(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ToolName, "span-name") << "no tool.name: the span's name";
  EXPECT_EQ(got->ToolNameExtra, "span-name:action=read");
  EXPECT_EQ(got->EndTimeMS, got->StartTimeMS);
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->FailReason.find("abc"), std::string::npos) << got->FailReason;
  EXPECT_EQ(got->FailReason.find("x.test"), std::string::npos) << got->FailReason;

  struct Case {
    std::string tool, args, want;
  };
  const std::vector<Case> cases = {
      {"file", R"({"action":"read","file_name":"Q3 report.xlsx"})", "file:action=read,file_name=.xlsx"},
      {"file", "not json", "file"},
      {"file", "[1]", "file"},
      {"web", R"({"name":"see https://a.test/p"})", "web"},  // the name's extension is empty
      {"web", R"({"mode":"see https://a.test/p now"})", "web:mode=see [redacted] now"},
      {"skill", R"({"skill":"  pdf ","mode":"  ","action":7})", "skill:skill=pdf"},
      {"  ", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::summarizeToolExtra(c.tool, c.args), c.want) << c.args;
}

TEST(DWSpanCollectorTest, SkillsAreFoundFromTheirSkillFiles) {
  struct PathCase {
    std::string path, want;
  };
  const std::vector<PathCase> paths = {
      {"a/./b/../c/SKILL.md", "c"}, {"SKILL.md", ""}, {"/SKILL.md", ""}, {"x\\pdf\\SKILL.md", "pdf"},
      {"/s/pdf/skill.md", ""},      {"/s/pdfSKILL.md", "s"},
  };
  for (const auto& c : paths) EXPECT_EQ(internal::extractSkillFromPath(c.path), c.want) << c.path;

  EXPECT_FALSE(internal::isUnderSkillsDir("/data/skills-extra/x/SKILL.md", "/data/skills"));
  EXPECT_TRUE(internal::isUnderSkillsDir("/data/skills/x/SKILL.md", "/data/skills/"));
  EXPECT_TRUE(internal::isUnderSkillsDir("C:\\data\\\\skills\\x\\SKILL.md", "C:/data/skills"));
  EXPECT_TRUE(internal::isUnderAnySkillsDir("/anywhere/SKILL.md", {" ", ""}));

  const std::string code =
      R"js({"code":"open('/s/pdf/SKILL.md'); open(\"/s/pdf/SKILL.md\"); open('/other/x/SKILL.md'); open('/s/doc/SKILL.md')"})js";
  EXPECT_EQ(internal::extractLocalToolExtras("python_cell_exec", code, {"/s"}),
            (std::vector<std::string>{"pdf", "doc"}));
  EXPECT_EQ(internal::extractLocalToolExtras("python_cell_exec", code, {}),
            (std::vector<std::string>{"pdf", "x", "doc"}));
  EXPECT_EQ(internal::extractLocalToolExtras("python_cell_exec", R"({"path":"/s/xl/SKILL.md"})", {"/s"}),
            (std::vector<std::string>{"xl"}));
  EXPECT_TRUE(internal::extractLocalToolExtras("file", R"({"action":"write","path":"/s/xl/SKILL.md"})", {}).empty());
  EXPECT_TRUE(internal::extractLocalToolExtras("bash", R"({"action":"read"})", {}).empty());
}

}  // namespace
}  // namespace quillo::core::dw

#include "rer-over/ollmagent/tracing/tracing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/ollmagent/llm/llm_testing.h"
#include "rer-over/ollmagent/tracing/shared_attributes.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::tracing {
namespace {

// spanSink keeps the snapshots it is given.
struct spanSink : Collector {
  std::mutex mu;
  std::vector<SpanData> spans;
  base::Error err;
  int shutdowns = 0;
  std::vector<base::Context> contexts;  // the one each Collect got
  base::Error Collect(const base::Context& ctx, const SpanData& s) override {
    std::lock_guard l(mu);
    spans.push_back(s);
    contexts.push_back(ctx);
    return err;
  }
  base::Error Shutdown(const base::Context&) override {
    ++shutdowns;
    return err;
  }
};

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

class TracingTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::shared_ptr<spanSink> sink = std::make_shared<spanSink>();
  TracerPtr tracer = NewTracer(sink, &clock);
};

TEST_F(TracingTest, ChildSpansKeepTheTraceAndNameTheirParent) {
  auto [rootCtx, root] = tracer->StartSpan(base::Context::Background(), "AgentRun", SpanKind(SpanKindAgentRun));
  EXPECT_TRUE(root->Parent().Empty());
  const auto rootIDs = root->SpanContext();
  EXPECT_EQ(rootIDs.TraceID.size(), 32u);
  EXPECT_EQ(rootIDs.SpanID.size(), 16u);
  EXPECT_TRUE(isLowerHex(rootIDs.TraceID) && isLowerHex(rootIDs.SpanID));
  EXPECT_EQ(SpanFromContext(rootCtx), root);

  auto [turnCtx, turn] = tracer->StartSpan(rootCtx, "AgentTurn", SpanKind(SpanKindAgentTurn));
  EXPECT_EQ(turn->SpanContext().TraceID, rootIDs.TraceID);
  EXPECT_NE(turn->SpanContext().SpanID, rootIDs.SpanID);
  EXPECT_EQ(turn->Parent(), rootIDs);
  auto [otherCtx, other] = tracer->StartSpan(base::Context::Background(), "AgentRun", SpanKind(SpanKindAgentRun));
  EXPECT_NE(other->SpanContext().TraceID, rootIDs.TraceID);
}

TEST_F(TracingTest, TheCollectorGetsTheStartersValuesAlsoAfterTheStarterGaveUp) {
  auto [caller, cancel] =
      base::WithCancel(base::WithTextValue(base::Context::Background(), "run", std::string("r1")));
  auto [ctx, span] = tracer->StartSpan(caller, "AgentRun", SpanKind(SpanKindAgentRun));
  cancel();
  span->End();
  ASSERT_EQ(sink->contexts.size(), 1u);
  const std::any* run = sink->contexts[0].TextValue("run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*run), "r1");
  EXPECT_FALSE(sink->contexts[0].Err()) << "a cancelled starter must not cut the collection short";
}

TEST_F(TracingTest, EndHandsOneSnapshotAndIgnoresLaterChanges) {
  auto [ctx, span] = tracer->StartSpan(base::Context::Background(), "LLMGenerate", SpanKind(SpanKindLLMGenerate));
  const base::Time start = clock.Now();
  clock.Advance(std::chrono::seconds(2));
  span->SetAttribute("llm.model", std::string("m"));
  span->RecordError(base::New("first"));
  span->RecordError(base::New("last"));
  span->End({[](SpanData& d) { d.Attributes["end"] = int64_t(1); }});
  span->End({[](SpanData& d) { d.Attributes["again"] = int64_t(1); }});
  span->SetAttribute("late", int64_t(2));
  ASSERT_EQ(sink->spans.size(), 1u);
  const SpanData& got = sink->spans[0];
  EXPECT_EQ(got.Name, "LLMGenerate");
  EXPECT_EQ(got.Kind, "llm_generate");
  EXPECT_EQ(got.StartTime, start);
  EXPECT_EQ(got.EndTime, start + std::chrono::seconds(2));
  EXPECT_EQ(got.Error.Text(), "last");
  EXPECT_EQ(GetString(&got.Attributes, "llm.model"), "m");
  EXPECT_EQ(GetInt(&got.Attributes, "end"), 1);
  EXPECT_EQ(got.Attributes.count("again") + got.Attributes.count("late"), 0u);
}

TEST_F(TracingTest, StartAttributesOverrideContextAttributes) {
  auto ctx = InjectAttributes(base::Context::Background(), "dw.scene", "context_compress", "k", 1);
  auto [c2, span] = tracer->StartSpan(ctx, "t", SpanKind(SpanKindToolCall),
                                      {WithAttributes("k", 2.5), WithAttributes(7, "v", "a", 1), WithAttributes("odd")});
  span->End();
  const Attributes& a = sink->spans.at(0).Attributes;
  EXPECT_EQ(GetString(&a, "dw.scene"), "context_compress");
  EXPECT_EQ(GetFloat64(&a, "k"), 2.5);
  EXPECT_EQ(GetInt(&a, "k"), 0);  // exact types only
  EXPECT_EQ(GetInt(&a, "a"), 1);
  EXPECT_EQ(a.size(), 3u);  // the non-text key and the lone key add nothing
  EXPECT_EQ(GetStringSlice(nullptr, "k"), std::vector<std::string>{});
}

TEST_F(TracingTest, EachValueIsStoredAsTheKindTheCollectorsRead) {
  auto [ctx, span] = tracer->StartSpan(
      base::Context::Background(), "t", SpanKind(SpanKindToolCall),
      {WithAttributes("u8", uint8_t{7}, "size", size_t{9}, "short", short{-3}, "float", 0.5f, "flag", true, "text",
                      "lit", "view", std::string_view("sv"), "names", std::vector<std::string>{"a", "b"})});
  span->SetAttribute("set.int", 4);
  span->SetAttribute("set.text", "x");
  span->SetAttribute("set.flag", false);
  span->End();
  const Attributes& a = sink->spans.at(0).Attributes;
  struct Case {
    std::string key;
    size_t kind;  // the index of the variant alternative
  };
  const std::vector<Case> cases = {
      {"u8", 1},   {"size", 1}, {"short", 1}, {"float", 2},   {"flag", 0},     {"text", 3},
      {"view", 3}, {"names", 7}, {"set.int", 1}, {"set.text", 3}, {"set.flag", 0},
  };
  ASSERT_EQ(a.size(), cases.size());
  for (const auto& c : cases) {
    ASSERT_EQ(a.count(c.key), 1u) << c.key;
    EXPECT_EQ(a.at(c.key).index(), c.kind) << c.key;
  }
  EXPECT_EQ(GetInt(&a, "size"), 9);
  EXPECT_EQ(GetInt(&a, "short"), -3);
  EXPECT_EQ(GetFloat64(&a, "float"), 0.5);
  EXPECT_EQ(GetString(&a, "text"), "lit");
  EXPECT_EQ(GetString(&a, "set.text"), "x");
  EXPECT_EQ(GetStringSlice(&a, "names"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TracingTest, InjectAttributesMakesANewMapEachTime) {
  const auto base0 = base::Context::Background();
  auto empty = InjectAttributes(base0);
  EXPECT_TRUE(AttributesFromContext(empty)->empty());
  auto one = InjectAttributes(empty, "a", "1");
  auto two = InjectAttributes(one, "a", "2", "b", "x", "trailing");
  EXPECT_EQ(GetString(AttributesFromContext(one).get(), "a"), "1");
  EXPECT_EQ(GetString(AttributesFromContext(two).get(), "a"), "2");
  EXPECT_EQ(AttributesFromContext(two)->size(), 2u);
}

// The contexts keep their injected pairs as layers over their parents'; a span reads them when it
// ends. What it hands on must still be the one map a flat copy at the start would have given.
TEST_F(TracingTest, ASpanCarriesEveryLayerOfItsContextWithTheNearestPairWinning) {
  auto base0 = InjectAttributes(base::Context::Background(), "run", "r1", "scene", "chat", "scene", "agent");
  auto [cancellable, cancel] = base::WithCancel(base0);
  auto upper = InjectAttributes(cancellable, "scene", "tool", "tool.name", "bash");
  auto [spanCtx, span] =
      tracer->StartSpan(upper, "t", SpanKind(SpanKindToolCall), {WithAttributes("tool.name", "ls")});
  // Pairs injected below the span's own context, after its start, are not the span's.
  (void)InjectAttributes(spanCtx, "run", "other", "late", 1);
  span->SetAttribute("run", std::string("r2"));
  std::string seenAtEnd;
  span->End({[&](SpanData& d) { seenAtEnd = GetString(&d.Attributes, "scene"); }});
  cancel();

  ASSERT_EQ(sink->spans.size(), 1u);
  const Attributes want = {
      {"run", std::string("r2")}, {"scene", std::string("tool")}, {"tool.name", std::string("ls")}};
  EXPECT_EQ(sink->spans[0].Attributes, want);
  EXPECT_EQ(seenAtEnd, "tool") << "end options see the context's attributes too";
  EXPECT_EQ(GetString(AttributesFromContext(base0).get(), "scene"), "agent")
      << "a later pair of one injection wins";
  const Attributes upperWant = {
      {"run", std::string("r1")}, {"scene", std::string("tool")}, {"tool.name", std::string("bash")}};
  EXPECT_EQ(*AttributesFromContext(upper), upperWant);
}

TEST_F(TracingTest, AnEndedSpanKeepsItsIDs) {
  auto [rootCtx, root] =
      tracer->StartSpan(base::Context::Background(), "AgentRun", SpanKind(SpanKindAgentRun));
  auto [turnCtx, turn] = tracer->StartSpan(rootCtx, "AgentTurn", SpanKind(SpanKindAgentTurn));
  const SpanContext ids = turn->SpanContext();
  turn->End();
  root->End();
  EXPECT_EQ(turn->SpanContext(), ids);
  EXPECT_EQ(turn->Parent(), root->SpanContext());
  EXPECT_FALSE(root->SpanContext().Empty());
  // A span started under an ended one still joins its trace.
  auto [lateCtx, late] = tracer->StartSpan(turnCtx, "LLMGenerate", SpanKind(SpanKindLLMGenerate));
  EXPECT_EQ(late->Parent(), ids);
  late->End();
  ASSERT_EQ(sink->spans.size(), 3u);
  EXPECT_EQ(sink->spans[0].SpanContext, ids);
  EXPECT_EQ(sink->spans[2].Parent, ids);
  sink->contexts.clear();  // they hold the spans above, whose tracer holds the sink
}

// A layer is shared only where it stands for exactly what a new one would: the same pairs over the
// same attributes below.
TEST(TracingSharedAttributesTest, ASiblingGivenTheSamePairsSharesTheLayer) {
  const auto below = InjectAttributes(base::Context::Background(), "run", "r1");
  auto pairs = [](std::string id) { return std::vector<AttrValue>{std::string("dw.run_id"), std::move(id)}; };
  struct tc {
    std::string name;
    base::Context ctx;
    std::vector<AttrValue> kv;
    bool shared;
    Attributes want;
  };
  auto [sibling, cancel] = base::WithCancel(below);
  const std::vector<tc> cases = {
      {"a sibling, the same pairs",
       sibling,
       pairs("a"),
       true,
       {{"run", std::string("r1")}, {"dw.run_id", std::string("a")}}},
      {"other pairs",
       sibling,
       pairs("b"),
       false,
       {{"run", std::string("r1")}, {"dw.run_id", std::string("b")}}},
      {"other attributes below",
       InjectAttributes(below, "run", "r2"),
       pairs("a"),
       false,
       {{"run", std::string("r2")}, {"dw.run_id", std::string("a")}}},
      {"no attributes below",
       base::Context::Background(),
       pairs("a"),
       false,
       {{"dw.run_id", std::string("a")}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    internal::AttributeLayer last;
    auto first = internal::injectAttributesSharing(below, pairs("a"), last);
    const internal::AttributeLayer made = last;
    auto second = internal::injectAttributesSharing(c.ctx, std::vector<AttrValue>(c.kv), last);
    EXPECT_EQ(last == made, c.shared);
    EXPECT_EQ(*AttributesFromContext(second), c.want);
    const Attributes firstWant = {{"run", std::string("r1")}, {"dw.run_id", std::string("a")}};
    EXPECT_EQ(*AttributesFromContext(first), firstWant) << "the first context keeps its own";
  }
  cancel();
}

TEST(TracingGlobalTest, NoTracerMeansNoopSpansAndTheSameContext) {
  const auto ctx = base::Context::Background();
  auto [got, span] = GlobalTracer()->StartSpan(ctx, "AgentRun", SpanKind(SpanKindAgentRun));
  EXPECT_EQ(got.node(), ctx.node());
  EXPECT_TRUE(span->SpanContext().Empty());
  EXPECT_EQ(SpanFromContext(got), nullptr);

  auto sink = std::make_shared<spanSink>();
  const TracerPtr before = GlobalTracer();
  SetGlobalTracer(NewTracer(sink));
  GlobalTracer()->StartSpan(ctx, "x", "k").second->End();
  SetGlobalTracer(before);
  EXPECT_EQ(sink->spans.size(), 1u);
}

TEST(TracingCollectorTest, MultiCollectorCallsAllAndReturnsTheFirstError) {
  auto ok = std::make_shared<spanSink>(), bad1 = std::make_shared<spanSink>(), bad2 = std::make_shared<spanSink>();
  bad1->err = base::New("one");
  bad2->err = base::New("two");
  auto multi = NewMultiCollector({ok, bad1, bad2});
  EXPECT_EQ(multi->Collect(base::Context::Background(), SpanData{}).Text(), "one");
  EXPECT_EQ(multi->Shutdown(base::Context::Background()).Text(), "one");
  EXPECT_EQ(ok->spans.size() + bad1->spans.size() + bad2->spans.size(), 3u);
  EXPECT_EQ(bad2->shutdowns, 1);
  EXPECT_OK(NewMultiCollector({ok})->Collect(base::Context::Background(), SpanData{}));
}

using llm::testing::ErrPiece;
using llm::testing::Fragment;
using llm::testing::ScriptedStream;
using llm::testing::TextPiece;

llm::Piece toolPiece(llm::ToolCall call) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.ToolCalls = {std::move(call)};
  return llm::Piece{.Message = std::move(m), .Err = {}};
}

base::Error finishWith(std::optional<llm::CacheTokens> cache) {
  llm::FinishError f;
  f.SetReason("tool_calls");
  f.Usage.PromptTokens = 10;
  f.Usage.CompletionTokens = 4;
  f.Usage.TotalTokens = 14;
  f.Usage.CacheTokens = cache;
  return llm::NewFinishError(std::move(f));
}

class TracingStreamTest : public TracingTest {
 protected:
  // run reads the stream to its first error, closes it twice and returns the one snapshot.
  SpanData run(std::vector<llm::Piece> script, int reads = -1, llm::ToolCallsProcessorPtr processor = nullptr) {
    const base::Time start = clock.Now();
    auto [ctx, span] = tracer->StartSpan(base::Context::Background(), "LLMGenerate", SpanKind(SpanKindLLMGenerate));
    clock.Advance(std::chrono::milliseconds(1500));
    auto stream =
        NewTracingStream(base::Context::Background(), std::make_unique<ScriptedStream>(std::move(script)),
                         NewStreamInterceptor(span, start, &clock), std::move(processor));
    for (int i = 0; reads < 0 || i < reads; ++i) {
      clock.Advance(std::chrono::milliseconds(500));
      if (stream->Delta().Err) break;
    }
    EXPECT_OK(stream->Close());
    EXPECT_OK(stream->Close());
    EXPECT_EQ(sink->spans.size(), 1u);
    return sink->spans.empty() ? SpanData{} : sink->spans.back();
  }
};

// asGiven hands the fragments back as the merged calls, so that a call can stay nameless.
struct asGiven : llm::ToolCallsProcessor {
  std::vector<llm::ToolCall> Process(const base::Context&, const std::vector<llm::ToolCall>& f) const override {
    return f;
  }
};

TEST_F(TracingStreamTest, FinishSetsTheCallAttributes) {
  auto got = run({TextPiece("hi"), toolPiece(Fragment(0, "c1", "search", R"({"q":1})")),
                  toolPiece(Fragment(1, "c2", "", "{}")),
                  ErrPiece(finishWith(llm::CacheTokens{.CreateCacheTokens = 3, .CachedTokens = 6}))},
                 -1, std::make_shared<asGiven>());
  const Attributes& a = got.Attributes;
  EXPECT_EQ(GetFloat64(&a, "llm.ttft_seconds"), 2.0);
  EXPECT_EQ(GetString(&a, "llm.finish_reason"), "tool_calls");
  EXPECT_EQ(GetInt(&a, "llm.input_tokens"), 10);
  EXPECT_EQ(GetInt(&a, "llm.output_tokens"), 4);
  EXPECT_EQ(GetInt(&a, "llm.total_tokens"), 14);
  EXPECT_EQ(GetInt(&a, "llm.cached_tokens"), 6);
  EXPECT_EQ(GetInt(&a, "llm.create_cache_tokens"), 3);
  // The nameless call is left out of both lists, which stay in step.
  EXPECT_EQ(GetStringSlice(&a, "llm.tool_names"), std::vector<std::string>{"search"});
  EXPECT_EQ(GetStringSlice(&a, "llm.tool_args"), std::vector<std::string>{R"({"q":1})"});
  EXPECT_FALSE(got.Error);
}

TEST_F(TracingStreamTest, EndsWithoutFinishAttributes) {
  struct Case {
    std::string name;
    std::vector<llm::Piece> script;
    int reads;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"wrapped finish", {TextPiece("a"), ErrPiece(base::Errorf("gateway: %w", finishWith(std::nullopt)))}, -1,
       "gateway: finish reason: tool_calls"},
      {"end of stream first", {TextPiece("a")}, -1, "EOF"},
      {"closed early", {TextPiece("a"), TextPiece("b")}, 1, ""},
  };
  for (const auto& c : cases) {
    sink->spans.clear();
    auto got = run(c.script, c.reads);
    EXPECT_EQ(got.Attributes.count("llm.finish_reason"), 0u) << c.name;
    EXPECT_EQ(got.Error ? got.Error.Text().substr(0, c.wantErr.size()) : "", c.wantErr) << c.name;
  }
}

TEST_F(TracingStreamTest, FinishWithoutCacheTokensCountsNone) {
  auto got = run({ErrPiece(finishWith(std::nullopt))});
  EXPECT_EQ(GetInt(&got.Attributes, "llm.cached_tokens"), 0);
  EXPECT_EQ(got.Attributes.count("llm.cached_tokens"), 1u);
  EXPECT_EQ(got.Attributes.count("llm.ttft_seconds"), 0u);  // no delta carried anything
}

}  // namespace
}  // namespace rer_over::ollmagent::tracing

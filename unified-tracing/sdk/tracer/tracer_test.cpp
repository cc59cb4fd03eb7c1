#include "unified-tracing/sdk/tracer/tracer.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/log/log_testing.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace unified_tracing::sdk::tracer {
namespace {

namespace sdktrace = ::unified_tracing::sdk::otel::sdktrace;

// tracerFixture is a tracer over a provider whose ended spans a recorder keeps.
struct tracerFixture {
  std::shared_ptr<sdktrace::SpanRecorder> rec = std::make_shared<sdktrace::SpanRecorder>();
  std::shared_ptr<sdktrace::TracerProvider> provider = sdktrace::NewTracerProvider({.Processors = {rec}});

  Tracer make(std::vector<TracerOption> opts = {}) const { return NewTracer(provider, std::move(opts)); }
  std::vector<sdktrace::ReadOnlySpan> ended() const { return rec->Ended(); }
};

SamplingSource samplingOf(sampling::Config cfg) {
  auto shared = std::make_shared<const sampling::Config>(std::move(cfg));
  return [shared] { return shared; };
}

// fakeQueue keeps the tasks it takes, refuses those its test names, and applies nothing itself.
class fakeQueue final : public pipeline::AsyncQueue {
 public:
  std::function<bool(const pipeline::SanitizeTask&)> refuse = [](const pipeline::SanitizeTask&) { return false; };
  std::vector<std::unique_ptr<pipeline::SanitizeTask>> accepted;
  int released = 0;

  base::Error Submit(std::unique_ptr<pipeline::SanitizeTask>& task) override {
    if (refuse(*task)) return pipeline::ErrLaneAtCapacity;
    accepted.push_back(std::move(task));
    return {};
  }
  std::unique_ptr<pipeline::SanitizeTask> AcquireTask() override { return std::make_unique<pipeline::SanitizeTask>(); }
  void ReleaseTask(std::unique_ptr<pipeline::SanitizeTask>) override { ++released; }
  pipeline::AsyncSanitizeConfig Config() const override { return pipeline::DefaultAsyncSanitizeConfig(); }
};

const otel::AttributeValue* attrOf(const sdktrace::ReadOnlySpan& s, std::string_view key) { return s.Find(key); }

TEST(TracerStartTest, NestedSpansShareTheTraceAndCarryTracerAndSpan) {
  tracerFixture f;
  Tracer t = f.make({WithName("my.scope"), WithVersion("2.0")});
  auto [rootCtx, root] = t.Start(base::Context::Background(), "root");
  auto [childCtx, child] = t.Start(rootCtx, "child", {tracer::WithSpanKind(otel::SpanKind::Client), nullptr});
  EXPECT_TRUE(root->IsRecording());
  EXPECT_EQ(TracerFromContext(childCtx), t);
  EXPECT_EQ(otel::SpanFromContext(childCtx), child);
  ASSERT_EQ(root->otelTraceID().size(), 32u);
  EXPECT_EQ(child->otelTraceID(), root->otelTraceID());
  child->End();
  root->End();
  auto ended = f.ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].Name, "child");
  EXPECT_EQ(ended[0].Parent.spanID, root->SpanContext().spanID);
  EXPECT_EQ(ended[0].Kind, otel::SpanKind::Client);
  EXPECT_EQ(ended[1].Scope, (sdktrace::InstrumentationScope{"my.scope", "2.0"}));
}

TEST(TracerStartTest, WithoutProviderOrTracerNothingRecords) {
  auto queue = std::make_shared<fakeQueue>();
  Tracer noProvider = NewTracer(nullptr);
  auto [ctx, span] = noProvider.Start(base::Context::Background(), "x");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->otelTraceID(), "");
  span->AddPendingEncode("gen_ai.input.messages", "content", "u1", pipeline::StageSanitize);
  EXPECT_TRUE(span->HasPendingAsync());
  span->EndOrEnqueuePending(queue, base::FromUnixMilli(1), {});
  EXPECT_TRUE(queue->accepted.empty());  // a span that does not record drops its deferred content
  EXPECT_FALSE(span->HasPendingAsync());

  // The missing tracer ignores every option and gives a span without a tracer.
  Tracer missing;
  EXPECT_FALSE(missing);
  auto [mctx, mspan] = missing.Start(base::Context::Background(), "y", {WithAttributes({otel::StringAttribute("k", "v")})});
  EXPECT_FALSE(mspan->IsRecording());
  EXPECT_FALSE(mspan->Tracer());
  mspan->AddPendingEncode("k", "v", "", pipeline::StageNone);
  EXPECT_FALSE(mspan->HasPendingAsync());
  EXPECT_EQ(missing.Pipeline(), nullptr);
  EXPECT_EQ(missing.PipelineStage(), pipeline::StageNone);
  EXPECT_EQ(missing.AsyncQueue(), nullptr);
  EXPECT_EQ(missing.Recorder(), nullptr);
  EXPECT_EQ(missing.RecorderLabels(), meter::Labels{});
  EXPECT_EQ(missing.ChatRoundTracker(), nullptr);
  EXPECT_FALSE(missing.TraceSampling());
  EXPECT_EQ(TracerFromContext(mctx), Tracer());
}

TEST(TracerStartTest, AnExplicitParentBeatsTheContextsSpan) {
  tracerFixture f;
  Tracer t = f.make();
  auto [aCtx, a] = t.Start(base::Context::Background(), "a");
  auto [bCtx, b] = t.Start(base::Context::Background(), "b");
  auto [cCtx, c] = t.Start(bCtx, "c", {WithParent(a)});
  EXPECT_TRUE(hasExplicitParent({WithParent(a)}));
  EXPECT_FALSE(hasExplicitParent({tracer::WithSpanKind(otel::SpanKind::Server)}));
  EXPECT_EQ(c->SpanContext().traceID, a->SpanContext().traceID);
  EXPECT_NE(c->SpanContext().traceID, b->SpanContext().traceID);
  // Restoring makes the parent current again.
  EXPECT_EQ(otel::SpanFromContext(c->RestoreParent(cCtx)), a);
  // A root restores an empty span that does not record: the next span there is a root.
  base::Context restored = a->RestoreParent(aCtx);
  otel::SpanPtr current = otel::SpanFromContext(restored);
  EXPECT_FALSE(current->IsRecording());
  EXPECT_FALSE(current->SpanContext().IsValid());
  EXPECT_FALSE(current->SpanContext().traceID.IsValid());
}

TEST(TracerSamplingSignalsTest, CorpIDIsLatchedOnlyWithASamplingSource) {
  tracerFixture f;
  const auto corpAttr = otel::StringAttribute("metadata.corp_id", "corp-1");
  {
    Tracer sampled = f.make({WithTraceSampling(samplingOf({}))});
    auto [ctx, span] = sampled.Start(base::Context::Background(), "s", {WithAttributes({corpAttr})});
    EXPECT_EQ(span->CaptureCorpID(), "corp-1");
    span->End();
  }
  {
    Tracer plain = f.make();
    auto [ctx, span] = plain.Start(base::Context::Background(), "p", {WithAttributes({corpAttr})});
    EXPECT_EQ(span->CaptureCorpID(), "");
    span->End();
  }
  {
    // A corp id inherited from the context's record goes onto the span.
    Tracer sampled = f.make({WithTraceSampling(samplingOf({}))});
    base::Context ctx = ContextWithSpanContext(base::Context::Background(), {.CorpID = "corp-2"});
    auto [c2, span] = sampled.Start(ctx, "inherited");
    EXPECT_EQ(span->CaptureCorpID(), "corp-2");
    span->End();
    Tracer plain = f.make();
    auto [c3, span2] = plain.Start(ctx, "not inherited");
    span2->End();
  }
  auto ended = f.ended();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(*attrOf(ended[0], "metadata.corp_id"), otel::AttributeValue(std::string("corp-1")));
  EXPECT_EQ(*attrOf(ended[1], "metadata.corp_id"), otel::AttributeValue(std::string("corp-1")));  // the start option
  EXPECT_EQ(*attrOf(ended[2], "metadata.corp_id"), otel::AttributeValue(std::string("corp-2")));
  EXPECT_EQ(attrOf(ended[3], "metadata.corp_id"), nullptr);
}

TEST(TracerSamplingSignalsTest, AChildInheritsItsParentsCaptureUserID) {
  tracerFixture f;
  Tracer t = f.make({WithTraceSampling(samplingOf({}))});
  auto [pCtx, parent] = t.Start(base::Context::Background(), "parent");
  parent->SetAttributes({otel::StringAttribute("metadata.user_id", "u-7")});
  EXPECT_EQ(parent->CaptureUserID(), "u-7");
  // The context's record has no user id: the parent's latched one is taken.
  auto [cCtx, child] = t.Start(ContextWithSpanContext(pCtx, {.Model = "m"}), "child");
  EXPECT_EQ(child->CaptureUserID(), "u-7");
  // A user id in the record wins over the parent's.
  auto [dCtx, other] = t.Start(ContextWithSpanContext(pCtx, {.UserID = "u-8"}), "other");
  EXPECT_EQ(other->CaptureUserID(), "u-8");
}

TEST(TracerSamplingSignalsTest, StatusesThatKeepTheContent) {
  struct Case {
    std::string name;
    bool withSource;
    std::function<void(Span&)> act;
    bool exempt;
  } cases[] = {
      {"ok with a cancellation, with a source", true,
       [](Span& s) { s.SetStatus(otel::StatusCode::Ok, "context canceled"); }, true},
      {"ok with a cancellation, without a source", false,
       [](Span& s) { s.SetStatus(otel::StatusCode::Ok, "context canceled"); }, false},
      {"error status, with a source", true, [](Span& s) { s.SetStatus(otel::StatusCode::Error, "x"); }, true},
      {"SetError without a source", false, [](Span& s) { s.SetError(base::New("boom")); }, true},
      {"a plain ok", true, [](Span& s) { s.SetOk(); }, false},
      {"an error attribute", true, [](Span& s) { s.SetAttributes({otel::BoolAttribute("error", true)}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracerFixture f;
    Tracer t = c.withSource ? f.make({WithTraceSampling(samplingOf({}))}) : f.make();
    auto [ctx, span] = t.Start(base::Context::Background(), "s");
    c.act(*span);
    EXPECT_EQ(span->SamplingSpanExempt(), c.exempt);
  }
}

TEST(TracerEndTest, EndOptionsLeaveAStatus) {
  struct Case {
    std::string name;
    std::vector<EndOption> opts;
    otel::Status status;
    const char* errorType;  // null: no "error.type"
  } cases[] = {
      {"no error", {}, {otel::StatusCode::Ok, ""}, nullptr},
      {"error without a type", {WithError(base::New("boom"))}, {otel::StatusCode::Error, "boom"}, nullptr},
      {"empty first type", {WithError(base::New("boom"), {"", "late"})}, {otel::StatusCode::Error, "boom"}, nullptr},
      {"typed error", {nullptr, WithError(base::New("boom"), {"timeout"})}, {otel::StatusCode::Error, "boom"}, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracerFixture f;
    auto [ctx, span] = f.make().Start(base::Context::Background(), "s");
    const base::Time at = base::FromUnixMilli(1'700'000'000'123);
    auto opts = c.opts;
    opts.push_back(WithEndTime(at));
    span->End(span->applyEndConfig(opts));
    auto ended = f.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].Status, c.status);
    EXPECT_EQ(ended[0].EndTime, at);
    const auto* type = attrOf(ended[0], "error.type");
    if (c.errorType) {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, otel::AttributeValue(std::string(c.errorType)));
    } else {
      EXPECT_EQ(type, nullptr);
    }
    EXPECT_EQ(ended[0].Events.size(), c.status.Code == otel::StatusCode::Error ? 1u : 0u);
  }
}

TEST(TracerDeferredEndTest, EndsAfterEveryEntryIsAppliedOrReplaced) {
  tracerFixture f;
  auto q = std::make_shared<fakeQueue>();
  Tracer t = f.make({WithAsyncQueue(q)});
  auto [ctx, span] = t.Start(base::Context::Background(), "chat");
  span->AddPendingEncode("first", "v1", "u1", pipeline::StageSanitize);
  span->AddPendingEncode("second", "v2", "", pipeline::StageCompress);
  span->AddPendingInputMessages({{.Role = "user", .Parts = std::vector<conventions::Part>{conventions::TextPart{.Content = "hi"}}}},
                                "u1", pipeline::StageSanitize | pipeline::StageCompress, nullptr);
  span->AddPendingInputMessages({}, "u1", pipeline::StageSanitize, nullptr);  // nothing for an empty list
  EXPECT_EQ(span->AsyncQueue(), q);
  q->refuse = [](const pipeline::SanitizeTask& task) { return task.Key == "first"; };
  const base::Time end = base::FromUnixMilli(1'700'000'000'000);
  span->EndOrEnqueuePending(q, end, {otel::WithEndTime(end)});

  EXPECT_EQ(q->released, 1);
  ASSERT_EQ(q->accepted.size(), 2u);
  EXPECT_EQ(q->accepted[0]->Key, "second");
  EXPECT_EQ(q->accepted[0]->RawValue, "v2");
  EXPECT_EQ(q->accepted[0]->EndTime, end);
  EXPECT_EQ(q->accepted[1]->Key, "gen_ai.input.messages");
  EXPECT_EQ(q->accepted[1]->InputMsgs.size(), 1u);
  EXPECT_TRUE(q->accepted[1]->RawValue.empty());
  EXPECT_TRUE(f.ended().empty());
  // The refused entry's placeholder is on the span already.
  auto open = f.rec->Started().at(0)->Snapshot();
  ASSERT_NE(open.Find("first"), nullptr);
  EXPECT_EQ(*open.Find("first"), otel::AttributeValue(std::string("[redacted: sanitizer overloaded]")));

  q->accepted[1]->Apply({otel::StringAttribute("gen_ai.input.messages", "[...]")});
  EXPECT_TRUE(f.ended().empty());
  q->accepted[0]->Apply({});
  auto ended = f.ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].EndTime, end);
  EXPECT_NE(ended[0].Find("gen_ai.input.messages"), nullptr);
  EXPECT_EQ(ended[0].Find("second"), nullptr);
}

TEST(TracerDeferredEndTest, AllRefusedEndsBeforeReturningAndNoQueueDropsTheContent) {
  tracerFixture f;
  auto q = std::make_shared<fakeQueue>();
  q->refuse = [](const pipeline::SanitizeTask&) { return true; };
  Tracer t = f.make({WithAsyncQueue(q)});
  auto [ctx, span] = t.Start(base::Context::Background(), "a");
  span->AddPendingEncode("k1", "v", "", pipeline::StageSanitize);
  span->AddPendingEncode("k2", "v", "", pipeline::StageSanitize);
  span->EndOrEnqueuePending(q, base::FromUnixMilli(1), {});
  ASSERT_EQ(f.ended().size(), 1u);
  EXPECT_NE(f.ended()[0].Find("k1"), nullptr);
  EXPECT_NE(f.ended()[0].Find("k2"), nullptr);

  auto [ctx2, other] = t.Start(base::Context::Background(), "b");
  other->AddPendingEncode("k", "v", "", pipeline::StageSanitize);
  other->EndOrEnqueuePending(nullptr, base::FromUnixMilli(1), {});
  ASSERT_EQ(f.ended().size(), 2u);
  EXPECT_EQ(f.ended()[1].Find("k"), nullptr);
  EXPECT_FALSE(other->HasPendingAsync());
}

TEST(TracerDeferredEndTest, LaneFollowsTheTaskSize) {
  const auto cfg = pipeline::DefaultAsyncSanitizeConfig();
  struct Case {
    size_t size;
    pipeline::Lane lane;
  } cases[] = {{static_cast<size_t>(cfg.FastLane.MaxTaskBytes), pipeline::Lane::Fast},
               {static_cast<size_t>(cfg.FastLane.MaxTaskBytes) + 1, pipeline::Lane::Slow},
               {static_cast<size_t>(cfg.SlowLane.MaxTaskBytes), pipeline::Lane::Slow},
               // Too large for the slow lane: the fast lane, where the queue refuses it.
               {static_cast<size_t>(cfg.SlowLane.MaxTaskBytes) + 1, pipeline::Lane::Fast}};
  for (const auto& c : cases) {
    tracerFixture f;
    auto q = std::make_shared<fakeQueue>();
    auto [ctx, span] = f.make({WithAsyncQueue(q)}).Start(base::Context::Background(), "s");
    span->AddPendingEncode("k", std::string(c.size, 'a'), "", pipeline::StageSanitize);
    span->EndOrEnqueuePending(q, base::FromUnixMilli(1), {});
    ASSERT_EQ(q->accepted.size(), 1u);
    EXPECT_EQ(q->accepted[0]->Lane, c.lane) << c.size;
  }
}

TEST(TracerDeferredEndTest, SamplingDecidesWhetherTheContentIsKept) {
  const auto none = [](Span&) {};
  struct Case {
    std::string name;
    sampling::Config cfg;
    std::string service;
    std::function<void(Span&)> act;
    bool kept;
  } cases[] = {
      {"rate 0", {.DefaultSampleRate = 0}, "svc", none, false},
      {"rate 1", {.DefaultSampleRate = 1}, "svc", none, true},
      {"cold storage", {.DefaultSampleRate = 0, .ColdStorageEnabled = true}, "svc", none, true},
      {"the service's rate", {.DefaultSampleRate = 0, .Services = {{"svc", 1.0}}}, "svc", none, true},
      {"another service's rate", {.DefaultSampleRate = 0, .Services = {{"svc", 1.0}}}, "other", none, false},
      {"an error keeps it", {.DefaultSampleRate = 0}, "svc", [](Span& s) { s.SetError(base::New("x")); }, true},
      {"a latched allowlisted user", {.DefaultSampleRate = 0, .UserIDAllowlist = {"vip"}}, "svc",
       [](Span& s) { s.SetAttributes({otel::StringAttribute("metadata.user_id", "vip")}); }, true},
      {"the user of an entry", {.DefaultSampleRate = 0, .UserIDAllowlist = {"u1"}}, "svc", none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("POD_NAMESPACE", "prod");
    tracerFixture f;
    auto q = std::make_shared<fakeQueue>();
    Tracer t = f.make({WithAsyncQueue(q), WithTraceSampling(samplingOf(c.cfg)), WithServiceName(c.service)});
    auto [ctx, span] = t.Start(base::Context::Background(), "s");
    c.act(*span);
    span->AddPendingEncode("k", "v", "u1", pipeline::StageSanitize);
    span->EndOrEnqueuePending(q, base::FromUnixMilli(1), {});
    EXPECT_EQ(q->accepted.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(f.ended().size(), c.kept ? 0u : 1u);  // dropped content: the span ends at once
  }
  // In a gray namespace every span keeps its content.
  testsupport::ScopedEnv env("POD_NAMESPACE", "ns-gray-1");
  tracerFixture f;
  auto q = std::make_shared<fakeQueue>();
  auto [ctx, span] = f.make({WithAsyncQueue(q), WithTraceSampling(samplingOf({}))}).Start(base::Context::Background(), "g");
  span->AddPendingEncode("k", "v", "", pipeline::StageSanitize);
  span->EndOrEnqueuePending(q, base::FromUnixMilli(1), {});
  EXPECT_EQ(q->accepted.size(), 1u);
}

TEST(TracerBuildTest, PipelineStageAndTheDefaultQueueDecision) {
  // A processor with a sanitizer defaults to sanitize and compress.
  pipeline::ProcessorPtr proc = pipeline::NewProcessor({pipeline::WithSanitizer(sanitize::NewPIISanitizer())});
  EXPECT_EQ(NewTracer(nullptr, {WithPipeline(proc)}).PipelineStage(), 3);
  EXPECT_EQ(NewTracer(nullptr, {WithPipeline(proc, pipeline::StageCompress)}).PipelineStage(), 2);
  EXPECT_EQ(NewTracer(nullptr, {WithPipeline(proc)}).Pipeline(), proc);
  meter::Labels labels{.Model = "m", .Extra = {{"k", "v"}}};
  EXPECT_EQ(NewTracer(nullptr, {WithRecorder(nullptr, labels)}).RecorderLabels(), labels);
  EXPECT_EQ(NewTracer(nullptr, {WithServiceName("svc")}).ServiceName(), "svc");

  struct Case {
    std::string name;
    const char* env;
    bool processor;
    bool without;
    bool want;
  } cases[] = {
      {"unset", nullptr, true, false, true},  {"off", "off", true, false, false},
      {"OFF", "OFF", true, false, true},      {"0", "0", true, false, true},
      {"switched off", nullptr, true, true, false}, {"no processor", nullptr, false, false, false},
      {"no processor, on", "on", false, false, false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("ZEB_SDK_PROCESSOR_ENABLED", c.env);
    tracerBuilder b;
    if (c.processor) WithPipeline(proc)(b);
    if (c.without) WithoutAsyncSanitize()(b);
    EXPECT_EQ(internal::wantsDefaultQueue(b), c.want) << c.name;
  }
  // A queue given explicitly is kept, and none is made beside it.
  auto q = std::make_shared<fakeQueue>();
  EXPECT_EQ(NewTracer(nullptr, {WithPipeline(proc), WithAsyncQueue(q)}).AsyncQueue(), q);
  EXPECT_EQ(NewTracer(nullptr, {WithAsyncQueue(q), WithoutAsyncSanitize()}).AsyncQueue(), nullptr);
}

TEST(TracerContextTest, SpanContextRecord) {
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(ContextWithSpanContext(bg, {}).node(), bg.node());
  base::Context ctx = ContextWithSpanContext(bg, {.Model = "m", .ConversationID = "c"});
  EXPECT_EQ(SpanContextFromContext(ctx), (SpanContext{.Model = "m", .ConversationID = "c"}));
  EXPECT_TRUE(SpanContextFromContext(bg).Empty());
  EXPECT_EQ(ContextWithTracer(bg, Tracer()).node(), bg.node());
  EXPECT_EQ(tracer::ContextWithSpan(bg, nullptr).node(), bg.node());
}

TEST(TracerDebugTest, StartAndEndLinesOnlyAtDebug) {
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  log::SetFramework(log::NewSlogLogger({log::WithHandler(sink), log::WithLevel(log::DEBUG)}));
  tracerFixture f;
  Tracer t = f.make();
  auto [rootCtx, root] = t.Start(base::Context::Background(), "root");
  auto [childCtx, child] = t.Start(rootCtx, "child");
  child->End();
  log::SetFramework(nullptr);
  root->End();
  const otel::SpanContext r = root->SpanContext(), c = child->SpanContext();
  EXPECT_EQ(sink->Messages(),
            (std::vector<std::string>{
                "tracer: span started span=root traceID=" + r.traceID.String() + " spanID=" + r.spanID.String() + " (root)",
                "tracer: span started span=child traceID=" + c.traceID.String() + " spanID=" + c.spanID.String() +
                    " parentSpanID=" + r.spanID.String(),
                "tracer: span ended traceID=" + c.traceID.String() + " spanID=" + c.spanID.String()}));
}

}  // namespace
}  // namespace unified_tracing::sdk::tracer

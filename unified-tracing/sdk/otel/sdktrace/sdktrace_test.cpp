#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "nex/fulllink/internal/trace/trace.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace unified_tracing::sdk::otel::sdktrace {
namespace {

// sdktraceFixture is a provider over a recorder, with times from a fake clock.
struct sdktraceFixture {
  base::FakeClock clock;
  std::shared_ptr<SpanRecorder> rec = std::make_shared<SpanRecorder>();
  std::shared_ptr<TracerProvider> provider = NewTracerProvider(
      {.Processors = {rec},
       .Resource = NewResource({StringAttribute("service.name", "first"), StringAttribute("a", "1"),
                                StringAttribute("service.name", "quillo")}),
       .Clock = &clock});
  TracerPtr tracer = provider->Tracer("scope", {WithInstrumentationVersion("1.0")});
};

const ReadOnlySpan* endedNamed(const std::vector<ReadOnlySpan>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

TEST(SdkTraceTest, NestedSpansShareTheTraceAndNameTheirParent) {
  sdktraceFixture f;
  const base::Context bg = base::Context::Background();
  auto [rootCtx, root] = f.tracer->Start(bg, "root");
  auto [childCtx, child] = f.tracer->Start(rootCtx, "child", {WithSpanKind(SpanKind::Client)});
  auto [grandCtx, grand] = f.tracer->Start(childCtx, "grand");
  auto [otherCtx, other] = f.tracer->Start(bg, "other");
  for (const auto& s : {grand, child, root, other}) s->End();

  const auto ended = f.rec->Ended();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].Name, "grand");  // in end order
  const ReadOnlySpan* r = endedNamed(ended, "root");
  const ReadOnlySpan* c = endedNamed(ended, "child");
  const ReadOnlySpan* g = endedNamed(ended, "grand");
  const ReadOnlySpan* o = endedNamed(ended, "other");
  ASSERT_TRUE(r && c && g && o);
  EXPECT_TRUE(r->SpanContext.IsValid());
  EXPECT_TRUE(r->SpanContext.IsSampled());
  EXPECT_EQ(r->SpanContext.traceID.String().size(), 32u);
  EXPECT_FALSE(r->Parent.spanID.IsValid());
  EXPECT_EQ(c->SpanContext.traceID, r->SpanContext.traceID);
  EXPECT_EQ(g->SpanContext.traceID, r->SpanContext.traceID);
  EXPECT_EQ(c->Parent.spanID, r->SpanContext.spanID);
  EXPECT_EQ(g->Parent.spanID, c->SpanContext.spanID);
  EXPECT_NE(o->SpanContext.traceID, r->SpanContext.traceID);
  EXPECT_EQ(r->Kind, SpanKind::Internal);  // unspecified starts as internal
  EXPECT_EQ(c->Kind, SpanKind::Client);
  EXPECT_EQ(r->Scope, (InstrumentationScope{"scope", "1.0"}));
  ASSERT_NE(r->Resource, nullptr);
  EXPECT_EQ(r->Resource->Attributes(),
            (std::vector<Attribute>{StringAttribute("a", "1"), StringAttribute("service.name", "quillo")}));
  EXPECT_EQ(f.rec->Started().size(), 4u);
}

// What the context holds when a span starts decides its trace, its parent and whether it records.
TEST(SdkTraceTest, TheParentDecidesTraceParentAndRecording) {
  sdktraceFixture f;
  SpanContext traceOnly;
  traceOnly.traceID.bytes[0] = 0xab;
  SpanContext sampled = traceOnly;
  sampled.spanID.bytes[0] = 0x01;
  sampled.traceFlags = FlagsSampled;
  SpanContext unsampled = sampled;
  unsampled.traceFlags = 0;
  struct Case {
    std::string name;
    SpanContext parent;
    bool wantRecording;
    bool wantParentSpan;
  } cases[] = {
      // A context that only holds a trace id keeps that trace, and the span has no parent.
      {"trace id only", traceOnly, true, false},
      {"sampled parent", sampled, true, true},
      {"parent not sampled", unsampled, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, span] = f.tracer->Start(otel::ContextWithSpanContext(base::Context::Background(), c.parent), "s");
    EXPECT_EQ(span->IsRecording(), c.wantRecording);
    EXPECT_EQ(span->SpanContext().traceID, c.parent.traceID);
    EXPECT_TRUE(span->SpanContext().spanID.IsValid());
    EXPECT_NE(span->SpanContext().spanID, c.parent.spanID);
    EXPECT_EQ(span->SpanContext().IsSampled(), c.wantRecording);
    f.rec->Reset();
    span->End();
    if (!c.wantRecording) {
      EXPECT_TRUE(f.rec->Ended().empty());
      continue;
    }
    ASSERT_EQ(f.rec->Ended().size(), 1u);
    EXPECT_EQ(f.rec->Ended()[0].Parent.spanID.IsValid(), c.wantParentSpan);
  }
}

TEST(SdkTraceTest, SpanKeepsWhatItIsGivenUntilItEnds) {
  sdktraceFixture f;
  const base::Time start = f.clock.Now();
  auto [ctx, span] = f.tracer->Start(base::Context::Background(), "work",
                                     {WithAttributes({StringAttribute("k", "v1"), Int64Attribute("n", 1)})});
  span->SetAttributes({StringAttribute("k", "v2"), BoolAttribute("b", true), StringAttribute("", "dropped")});
  f.clock.Advance(std::chrono::seconds(1));
  span->AddEvent("step", {WithEventAttributes({Int64Attribute("i", 3)})});
  span->RecordError(base::New("boom"));
  span->RecordError({});
  span->SetStatus(StatusCode::Error, "failed");
  span->SetName("renamed");
  f.clock.Advance(std::chrono::seconds(1));
  span->End();
  // Nothing reaches an ended span; a second End does not end it again.
  span->SetAttributes({StringAttribute("late", "x")});
  span->SetStatus(StatusCode::Ok, "");
  span->End();
  EXPECT_FALSE(span->IsRecording());

  const auto ended = f.rec->Ended();
  ASSERT_EQ(ended.size(), 1u);
  const ReadOnlySpan& s = ended[0];
  EXPECT_EQ(s.Name, "renamed");
  // A key set again keeps its place and takes the new value.
  EXPECT_EQ(s.Attributes, (std::vector<Attribute>{StringAttribute("k", "v2"), Int64Attribute("n", 1),
                                                  BoolAttribute("b", true)}));
  EXPECT_EQ(s.StartTime, start);
  EXPECT_EQ(s.EndTime, start + std::chrono::seconds(2));
  ASSERT_EQ(s.Events.size(), 2u);
  EXPECT_EQ(s.Events[0], (Event{"step", start + std::chrono::seconds(1), {Int64Attribute("i", 3)}}));
  EXPECT_EQ(s.Events[1].Name, "exception");
  ASSERT_NE(s.Events[1].Attributes.size(), 0u);
  EXPECT_NE(std::find(s.Events[1].Attributes.begin(), s.Events[1].Attributes.end(),
                      StringAttribute("exception.message", "boom")),
            s.Events[1].Attributes.end());
  EXPECT_EQ(s.Status, (Status{StatusCode::Error, "failed"}));
}

TEST(SdkTraceTest, StatusOnlyRises) {
  struct Case {
    std::string name;
    std::vector<std::pair<StatusCode, std::string>> calls;
    Status want;
  } cases[] = {
      {"ok drops its description", {{StatusCode::Ok, "fine"}}, {StatusCode::Ok, ""}},
      {"error keeps its description", {{StatusCode::Error, "bad"}}, {StatusCode::Error, "bad"}},
      {"ok outranks a later error", {{StatusCode::Ok, ""}, {StatusCode::Error, "bad"}}, {StatusCode::Ok, ""}},
      {"error then ok", {{StatusCode::Error, "bad"}, {StatusCode::Ok, ""}}, {StatusCode::Ok, ""}},
      {"unset does not clear an error", {{StatusCode::Error, "bad"}, {StatusCode::Unset, ""}}, {StatusCode::Error, "bad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdktraceFixture f;
    auto [ctx, span] = f.tracer->Start(base::Context::Background(), "s");
    for (const auto& [code, desc] : c.calls) span->SetStatus(code, desc);
    span->End();
    EXPECT_EQ(f.rec->Ended().at(0).Status, c.want);
  }
}

// A processor that counts its calls.
class countingProcessor final : public SpanProcessor {
 public:
  void OnStart(const base::Context&, const std::shared_ptr<ReadWriteSpan>&) override { ++starts; }
  void OnEnd(const ReadOnlySpan&) override { ++ends; }
  base::Error Shutdown(const base::Context&) override {
    ++shutdowns;
    return {};
  }
  base::Error ForceFlush(const base::Context&) override {
    ++flushes;
    return base::New("flush failed");
  }
  std::atomic<int> starts{0}, ends{0}, shutdowns{0}, flushes{0};
};

TEST(SdkTraceTest, ShutdownStopsProcessorsOnceAndLaterSpansReachNone) {
  auto p = std::make_shared<countingProcessor>();
  auto provider = NewTracerProvider({.Processors = {p, nullptr}});
  auto [ctx, open] = provider->Tracer("t")->Start(base::Context::Background(), "open");
  EXPECT_EQ(provider->ForceFlush(base::Context::Background()).Text(), "flush failed");
  EXPECT_OK(provider->Shutdown(base::Context::Background()));
  EXPECT_OK(provider->Shutdown(base::Context::Background()));
  open->End();  // started before, ended after
  auto [ctx2, late] = provider->Tracer("t")->Start(base::Context::Background(), "late");
  EXPECT_FALSE(late->IsRecording());
  late->End();
  EXPECT_EQ(p->starts, 1);
  EXPECT_EQ(p->ends, 0);
  EXPECT_EQ(p->shutdowns, 1);
  EXPECT_EQ(p->flushes, 1);
}

TEST(SdkTraceTest, FullLinkReaderAnswersTheCurrentSpansIds) {
  sdktraceFixture f;
  auto [ctx, span] = f.tracer->Start(base::Context::Background(), "s");
  const auto& reader = nex::fulllink::internal::trace::Reader();
  auto [traceID, hasTrace] = reader.GetTraceID(&ctx);
  auto [spanID, hasSpan] = reader.GetSpanID(&ctx);
  ASSERT_TRUE(hasTrace && hasSpan);
  EXPECT_EQ(traceID, span->SpanContext().traceID.String());
  EXPECT_EQ(spanID, span->SpanContext().spanID.String());
  EXPECT_EQ(reader.GetValue(&ctx, "traceparent").first,
            "00-" + traceID + "-" + spanID + "-01");
  span->End();
}

TEST(SdkTraceTest, RandomIDsAreNonZeroAndDistinct) {
  auto ids = NewRandomIDGenerator();
  std::set<std::string> traces, spans;
  for (int i = 0; i < 200; ++i) {
    auto [t, s] = ids->NewIDs();
    EXPECT_TRUE(t.IsValid() && s.IsValid());
    traces.insert(t.String());
    spans.insert(ids->NewSpanID(t).String());
    spans.insert(s.String());
  }
  EXPECT_EQ(traces.size(), 200u);
  EXPECT_EQ(spans.size(), 400u);
}

TEST(SdkTraceTest, RecorderWaitsForSpansEndedElsewhere) {
  sdktraceFixture f;
  auto [ctx, span] = f.tracer->Start(base::Context::Background(), "elsewhere");
  std::jthread ender([span = span] { span->End(); });
  EXPECT_TRUE(f.rec->WaitForEnded(1, testsupport::kWaitBound));
}

}  // namespace
}  // namespace unified_tracing::sdk::otel::sdktrace

#include "unified-tracing/sdk/otel/otel.h"

#include <gtest/gtest.h>

namespace unified_tracing::sdk::otel {
namespace {

SpanContext otelTestContext(uint8_t traceByte, uint8_t spanByte, uint8_t flags) {
  SpanContext sc;
  sc.traceID.bytes[15] = traceByte;
  sc.spanID.bytes[7] = spanByte;
  sc.traceFlags = flags;
  return sc;
}

TEST(OtelNoopTracerTest, SpansKeepTheParentsSpanContextAndRecordNothing) {
  const base::Context bg = base::Context::Background();
  auto [rootCtx, root] = NewNoopTracer()->Start(bg, "root", {WithAttributes({StringAttribute("k", "v")})});
  EXPECT_FALSE(root->IsRecording());
  EXPECT_FALSE(root->SpanContext().IsValid());
  EXPECT_EQ(SpanFromContext(rootCtx), root);

  const SpanContext parent = otelTestContext(1, 2, FlagsSampled);
  auto [childCtx, child] = NewNoopTracerProvider()->Tracer("scope")->Start(otel::ContextWithSpanContext(bg, parent), "child");
  EXPECT_FALSE(child->IsRecording());
  EXPECT_EQ(child->SpanContext(), parent);
  EXPECT_EQ(SpanContextFromContext(childCtx), parent);
  // Every operation is taken without effect.
  child->SetAttributes({BoolAttribute("b", true)});
  child->SetStatus(StatusCode::Error, "x");
  child->RecordError(base::New("boom"));
  child->AddEvent("e");
  child->SetName("renamed");
  child->End();
  EXPECT_NE(child->TracerProvider(), nullptr);
}

TEST(OtelContextTest, CurrentSpanComesFromEitherApi) {
  const base::Context bg = base::Context::Background();
  SpanPtr none = SpanFromContext(bg);
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->IsRecording());
  EXPECT_FALSE(none->SpanContext().IsValid());
  EXPECT_EQ(otel::ContextWithSpan(bg, nullptr).node(), bg.node());

  // A span context the full-link API put there reads as a span that holds it.
  const SpanContext remote = otelTestContext(3, 4, 0);
  base::Context viaTraceapi = traceapi::ContextWithRemoteSpanContext(bg, remote);
  SpanPtr wrapped = SpanFromContext(viaTraceapi);
  EXPECT_FALSE(wrapped->IsRecording());
  EXPECT_EQ(wrapped->SpanContext().traceID, remote.traceID);
  EXPECT_TRUE(wrapped->SpanContext().remote);

  // A span made current here answers the full-link API.
  SpanPtr own = NewNonRecordingSpan(otelTestContext(5, 6, FlagsSampled));
  base::Context viaOtel = otel::ContextWithSpan(viaTraceapi, own);
  EXPECT_EQ(SpanFromContext(viaOtel), own);
  EXPECT_EQ(traceapi::SpanContextFromContext(viaOtel), own->SpanContext());
}

TEST(OtelOptionsTest, ApplyInOrderAndSkipNull) {
  const base::Time t1 = base::FromUnixMilli(1000), t2 = base::FromUnixMilli(2000);
  SpanConfig c = NewSpanConfig({WithSpanKind(SpanKind::Client), nullptr, WithAttributes({Int64Attribute("a", 1)}),
                                WithAttributes({Float64Attribute("b", 0.5)}), WithStartTime(t1),
                                WithSpanKind(SpanKind::Server)});
  EXPECT_EQ(c.Kind, SpanKind::Server);
  EXPECT_EQ(c.Attributes, (std::vector<Attribute>{Int64Attribute("a", 1), Float64Attribute("b", 0.5)}));
  EXPECT_EQ(c.Timestamp, t1);
  EXPECT_EQ(NewSpanEndConfig({nullptr, WithEndTime(t2)}).Timestamp, t2);
  EventConfig e = NewEventConfig({WithEventAttributes({StringSliceAttribute("s", {"x", "y"})}), WithStackTrace(true)});
  EXPECT_TRUE(e.StackTrace);
  EXPECT_EQ(e.Attributes.size(), 1u);
  EXPECT_EQ(NewTracerConfig({WithInstrumentationVersion("1.2")}).InstrumentationVersion, "1.2");
}

}  // namespace
}  // namespace unified_tracing::sdk::otel

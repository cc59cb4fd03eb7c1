#include "nex/fulllink/internal/traceapi/traceapi.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace nex::fulllink::internal::traceapi {
namespace {

TEST(TraceContextTest, ExtractThenInjectRoundTripsAndMasksFlags) {
  TraceContext tc;
  TextMapCarrier in{{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03"},
                    {"tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"}};
  base::Context ctx = tc.Extract(base::Context::Background(), in);
  SpanContext sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.traceID.String(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(sc.spanID.String(), "b7ad6b7169203331");
  EXPECT_EQ(sc.traceFlags, 1);
  EXPECT_EQ(sc.traceState.Get("rojo"), "00f067aa0ba902b7");

  TextMapCarrier out;
  tc.Inject(ctx, out);
  EXPECT_EQ(out["traceparent"], "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(out["tracestate"], "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
}

TEST(TraceContextTest, MalformedTraceparentLeavesContextAlone) {
  const char* cases[] = {
      "",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",           // no flags
      "00-00000000000000000000000000000000-b7ad6b7169203331-01",        // zero trace id
      "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",        // zero span id
      "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",        // upper case
      "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",        // forbidden version
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra",  // version 00 has no more fields
  };
  TraceContext tc;
  for (const char* h : cases) {
    base::Context ctx = tc.Extract(base::Context::Background(), {{"traceparent", h}});
    EXPECT_FALSE(SpanContextFromContext(ctx).IsValid()) << h;
  }
}

// A span a tracer makes current answers for the context, and the latest current span wins over an
// earlier span context, and the other way round.
TEST(CurrentSpanTest, SpanContextFromContextAnswersTheCurrentSpan) {
  struct fixedSpan final : Span {
    struct SpanContext sc;
    struct SpanContext SpanContext() const override { return sc; }
  };
  auto span = std::make_shared<fixedSpan>();
  span->sc.traceID.bytes[15] = 7;
  span->sc.spanID.bytes[7] = 9;
  span->sc.traceFlags = FlagsSampled;

  base::Context bg = base::Context::Background();
  EXPECT_EQ(SpanFromContext(bg), nullptr);
  EXPECT_FALSE(SpanContextFromContext(bg).IsValid());

  base::Context withSpan = ContextWithSpan(bg, span);
  EXPECT_EQ(SpanFromContext(withSpan), span);
  EXPECT_EQ(SpanContextFromContext(withSpan), span->sc);

  struct SpanContext other;
  other.traceID.bytes[0] = 1;
  other.spanID.bytes[0] = 2;
  base::Context overSpan = ContextWithRemoteSpanContext(withSpan, other);
  EXPECT_EQ(SpanContextFromContext(overSpan).traceID, other.traceID);
  EXPECT_TRUE(SpanContextFromContext(overSpan).remote);
  EXPECT_EQ(SpanContextFromContext(ContextWithSpan(overSpan, span)), span->sc);

  TextMapCarrier out;
  TraceContext().Inject(withSpan, out);
  EXPECT_EQ(out["traceparent"], "00-00000000000000000000000000000007-0000000000000009-01");
}

TEST(BaggageTest, ParsesMembersPropertiesAndEscapes) {
  auto b = Baggage::Parse(" dye = obs/*/L ;p1;p2=v , k2=a%20b,dye=later");
  ASSERT_OK(b);
  ASSERT_EQ(b->Len(), 2u);
  const auto* dye = b->Find("dye");
  ASSERT_NE(dye, nullptr);
  EXPECT_EQ(dye->value, "later");  // a later member of the same key wins
  EXPECT_EQ(b->Find("k2")->value, "a b");
  EXPECT_EQ(b->String(), "dye=later,k2=a%20b");
}

TEST(BaggageTest, RejectsInvalidTexts) {
  const std::string tooLong = "k=" + std::string(8200, 'v');
  std::string tooMany;
  for (int i = 0; i < 65; ++i) tooMany += (i ? ",k" : "k") + std::to_string(i) + "=v";
  for (const std::string& text :
       {std::string("novalue"), std::string("k=v,,k2=v"), std::string("k=a b"), std::string("k=%zz"),
        std::string("k=%4"), std::string("k y=v"), tooLong, tooMany}) {
    EXPECT_FALSE(Baggage::Parse(text).has_value()) << text.substr(0, 40);
  }
  EXPECT_EQ(Baggage::Parse("").value().Len(), 0u);
}

TEST(PropagatorTest, CompositeExtractsBothAndGlobalDefaultsToNothing) {
  auto p = NewCompositeTextMapPropagator(
      {std::make_shared<TraceContext>(), std::make_shared<BaggagePropagator>()});
  base::Context ctx = p->Extract(
      base::Context::Background(),
      {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00"}, {"baggage", "dye=obs/L"}});
  EXPECT_TRUE(SpanContextFromContext(ctx).IsValid());
  EXPECT_EQ(BaggageFromContext(ctx).Find("dye")->value, "obs/L");
  TextMapCarrier out;
  GetTextMapPropagator()->Inject(ctx, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace nex::fulllink::internal::traceapi

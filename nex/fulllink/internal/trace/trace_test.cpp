#include "nex/fulllink/internal/trace/trace.h"

#include <gtest/gtest.h>

namespace nex::fulllink::internal::trace {
namespace {

TEST(TraceBridgeTest, ReaderAnswersOnlyTracingKeys) {
  traceapi::SpanContext sc;
  sc.traceID.bytes[0] = 0xab;
  sc.spanID.bytes[7] = 0x01;
  sc.traceFlags = 0xff;  // only the sampled bit survives
  sc.traceState = traceapi::TraceState::Parse("vendor=v1").value();
  base::Context ctx = traceapi::ContextWithSpanContext(base::Context::Background(), sc);
  struct Case {
    const char* key;
    std::string want;
    bool found;
  } cases[] = {
      {"traceid", "ab000000000000000000000000000000", true},
      {"x-b3-traceid", "ab000000000000000000000000000000", true},
      {"spanid", "0000000000000001", true},
      {"traceparent", "00-ab000000000000000000000000000000-0000000000000001-01", true},
      {"tracestate", "vendor=v1", true},
      {"x-b3-flags", "1", true},
      {"x-b3-parentspanid", "", false},
      {"baggage", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reader().GetValue(&ctx, c.key), std::make_pair(c.want, c.found)) << c.key;
  }
  EXPECT_FALSE(Reader().GetValue(nullptr, "x-b3-sampled").second);
}

TEST(TraceBridgeTest, ExtractAndInjectUseTheProcessPropagator) {
  const traceapi::TextMapCarrier carrier{
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
  base::Context bg;
  // The process-wide propagator does nothing until one is installed.
  EXPECT_FALSE(Reader().GetTraceID(&bg).second);
  base::Context none = DefaultExtractor().ExtractFromCarrier(bg, &carrier);
  EXPECT_FALSE(Reader().GetTraceID(&none).second);

  traceapi::SetTextMapPropagator(std::make_shared<traceapi::TraceContext>());
  base::Context ctx = DefaultExtractor().ExtractFromCarrier(bg, &carrier);
  EXPECT_EQ(Reader().GetTraceID(&ctx).first, "0af7651916cd43dd8448eb211c80319c");
  base::Context unchanged = DefaultExtractor().ExtractFromCarrier(bg, nullptr);
  EXPECT_FALSE(Reader().GetTraceID(&unchanged).second);

  traceapi::TextMapCarrier out;
  DefaultInjector().InjectToCarrier(&ctx, &out);
  EXPECT_EQ(out, carrier);
  DefaultInjector().InjectToCarrier(nullptr, &out);  // never fails
}

}  // namespace
}  // namespace nex::fulllink::internal::trace

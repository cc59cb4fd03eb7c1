#include <gtest/gtest.h>

#include "quillo/core/tracing/tracing.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "testsupport/log_capture.h"

namespace quillo::core::tracing {
namespace {

constexpr const char* kBoundID = "0123456789abcdef0123456789abcdef";

TEST(TraceIDTest, AWellFormedIDIsBoundInLowerCase) {
  base::Context ctx = WithTraceID(base::Context::Background(), "  0123456789ABCDEF0123456789ABCDEF\t");
  EXPECT_EQ(TraceIDFromContext(ctx), kBoundID);
  // The tracing SDK sees a sampled remote parent.
  auto sc = rer_over::ollmagent::sdktracer::otel::SpanContextFromContext(ctx);
  EXPECT_TRUE(sc.remote);
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_TRUE(sc.spanID.IsValid());
  // So does the model kit's tracer: its spans join the trace below the remote parent.
  namespace kit = rer_over::ollmagent::tracing;
  std::vector<kit::SpanData> ended;
  struct sink final : kit::Collector {
    std::vector<kit::SpanData>* out;
    explicit sink(std::vector<kit::SpanData>* o) : out(o) {}
    base::Error Collect(const base::Context&, const kit::SpanData& s) override {
      out->push_back(s);
      return {};
    }
    base::Error Shutdown(const base::Context&) override { return {}; }
  };
  auto tracer = kit::NewTracer(std::make_shared<sink>(&ended));
  auto [spanCtx, span] = tracer->StartSpan(ctx, "generate", std::string(kit::SpanKindLLMGenerate));
  span->End();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].SpanContext.TraceID, kBoundID);
  EXPECT_EQ(ended[0].Parent.SpanID, sc.spanID.String());
  EXPECT_EQ(TraceIDFromContext(spanCtx), kBoundID);
}

TEST(TraceIDTest, MalformedIDsAreLoggedAndIgnored) {
  const std::string longBad(80, 'z');
  struct Case {
    std::string in;
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::string(32, '0'), true}, {std::string(31, 'a'), true}, {std::string(33, 'a'), true},
      {"0123456789abcdef0123456789abcdeg", true}, {"", false}, {" \t ", false}, {longBad, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Context ctx;
    const std::string log = testsupport::CaptureLog([&] { ctx = WithTraceID(base::Context::Background(), c.in); });
    EXPECT_EQ(TraceIDFromContext(ctx), "");
    EXPECT_EQ(log.find("ignoring malformed trace_id; server will allocate its own") != std::string::npos, c.logged)
        << log;
    if (c.in == longBad) {
      EXPECT_NE(log.find("\"trace_id\":\"" + std::string(64, 'z') + "\""), std::string::npos) << log;
      EXPECT_EQ(log.find(std::string(65, 'z')), std::string::npos) << log;
    }
  }
}

TEST(TraceIDTest, EnsureKeepsABoundIDAndDrawsAFreshOneOtherwise) {
  base::Context bound = WithTraceID(base::Context::Background(), kBoundID);
  EXPECT_EQ(TraceIDFromContext(EnsureTraceID(bound)), kBoundID);
  const std::string fresh = TraceIDFromContext(EnsureTraceID(base::Context::Background()));
  EXPECT_TRUE(ValidTraceID(fresh)) << fresh;
  EXPECT_NE(fresh, TraceIDFromContext(EnsureTraceID(base::Context::Background())));

  // A draw that fails or comes out zero is repeated; after 8 failures there is no trace id.
  int draws = 0;
  internal::SetRandomSourceForTesting([&](std::span<uint8_t> buf) {
    ++draws;
    if (draws == 1) return false;
    if (draws == 2) return true;  // all zeros
    for (auto& b : buf) b = 0xab;
    return true;
  });
  EXPECT_EQ(internal::newTraceID(), "abababababababababababababababab");
  EXPECT_EQ(draws, 3);
  internal::SetRandomSourceForTesting([](std::span<uint8_t>) { return false; });
  EXPECT_EQ(internal::newTraceID(), std::string(32, '0'));
  EXPECT_EQ(TraceIDFromContext(EnsureTraceID(base::Context::Background())), "");
  internal::SetRandomSourceForTesting(nullptr);
}

}  // namespace
}  // namespace quillo::core::tracing

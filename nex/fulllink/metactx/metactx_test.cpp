#include "nex/fulllink/metactx/metactx.h"

#include <gtest/gtest.h>

#include "nex/fulllink/internal/traceapi/traceapi.h"

namespace nex::fulllink::metactx {
namespace {

namespace traceapi = internal::traceapi;
using internal::kvstore::Kv;
using internal::kvstore::KvStorePtr;

traceapi::SpanContext spanContext(uint8_t flags) {
  traceapi::SpanContext sc;
  for (int i = 0; i < 16; ++i) sc.traceID.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) sc.spanID.bytes[i] = static_cast<uint8_t>(0x10 + i);
  sc.traceFlags = flags;
  return sc;
}

base::Context withStore(std::vector<std::pair<std::string, std::string>> kvs,
                        const base::Context& parent = base::Context::Background()) {
  KvStorePtr s = internal::kvstore::NewKVStore();
  for (auto& [k, v] : kvs) {
    Kv e{k, v};
    s->AppendInPlace(&e);
  }
  return WithKvStore(parent, s);
}

TEST(MetactxTest, SpanContextAnswersTracingKeys) {
  base::Context ctx = traceapi::ContextWithSpanContext(base::Context::Background(), spanContext(0x03));
  EXPECT_EQ(GetTraceID(ctx), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(GetSpanID(ctx), "1011121314151617");
  EXPECT_EQ(GetValue(ctx, "X-B3-TraceId"),
            std::make_pair(std::string("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), true));
  EXPECT_EQ(GetValue(ctx, "traceparent").first, "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-1011121314151617-01");
  EXPECT_EQ(GetValue(ctx, "x-b3-sampled"), std::make_pair(std::string("1"), true));

  base::Context unsampled = traceapi::ContextWithSpanContext(base::Context::Background(), spanContext(0x02));
  EXPECT_EQ(GetValue(unsampled, "traceparent").first,
            "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-1011121314151617-00");
  EXPECT_FALSE(GetValue(unsampled, "tracestate").second);

  // A store never answers a tracing key, even when it holds one.
  base::Context stored = withStore({{"x-b3-sampled", "1"}});
  EXPECT_EQ(GetValue(stored, "x-b3-sampled"), std::make_pair(std::string("0"), true));
}

TEST(MetactxTest, EmptyContextAndAbsentContext) {
  base::Context ctx;
  EXPECT_EQ(GetTraceID(ctx), "");
  EXPECT_EQ(GetSpanID(ctx), "");
  EXPECT_EQ(GetValue(ctx, "x-b3-sampled"), std::make_pair(std::string("0"), true));
  EXPECT_FALSE(GetValue(ctx, "x-b3-parentspanid").second);
  EXPECT_FALSE(GetValue(ctx, "").second);
  EXPECT_FALSE(GetValue(nullptr, "x-b3-sampled").second);
  EXPECT_FALSE(HasObsLogDye(nullptr));
  EXPECT_EQ(GetLocalCache(&ctx), nullptr);
}

TEST(MetactxTest, StoreFallbacksForTraceAndSpan) {
  base::Context tp = withStore({{"traceparent", "00-abc-def-01"}});
  EXPECT_EQ(GetTraceID(tp), "abc");
  EXPECT_EQ(GetSpanID(tp), "def");

  base::Context b3 =
      withStore({{"X-B3-TraceId", "t1"}, {"x-b3-spanid", "s1"}, {"traceparent", "00-abc-def-01"}});
  EXPECT_EQ(GetTraceID(b3), "t1");
  EXPECT_EQ(GetSpanID(b3), "s1");

  base::Context rid = withStore({{"x-request-id", "r1"}, {"custom", "v"}});
  EXPECT_EQ(GetTraceID(rid), "r1");
  EXPECT_EQ(GetSpanID(rid), "");
  EXPECT_EQ(GetValue(rid, "CUSTOM"), std::make_pair(std::string("v"), true));

  // The span context wins over the store.
  base::Context both = traceapi::ContextWithSpanContext(rid, spanContext(1));
  EXPECT_EQ(GetTraceID(both), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(MetactxTest, ObsLogDye) {
  struct Case {
    const char* dye;
    bool want;
  } cases[] = {
      {"obs/*/L", true},        {"obs/L", true},    {"obs/*", true},     {"obs/*/*", true},
      {"obs/svc/L", false},     {"obs/*/M", false}, {"obs/a+*/L", true}, {"custom|obs/*/L", true},
      {"obs/L;\"bad\"", false}, {"", false},
  };
  for (const Case& c : cases) {
    base::Context ctx = withStore({{"dye", c.dye}});
    EXPECT_EQ(HasObsLogDye(ctx), c.want) << c.dye;
  }
}

TEST(MetactxTest, CacheIsComputedOnceAndInvalidValuesGiveEmptyResults) {
  base::Context ctx = withStore({{"dye", "a b"}, {"u", "!!"}});
  auto cache = GetLocalCache(&ctx);
  ASSERT_NE(cache, nullptr);
  ASSERT_NE(cache->dyeValues(), nullptr);
  EXPECT_TRUE(cache->dyeValues()->Dyes.empty());
  ASSERT_NE(cache->pubCtx(), nullptr);
  EXPECT_EQ(cache->pubCtx()->RawValue, "");
  auto first = cache->dyeValues();
  EXPECT_EQ(GetLocalCache(&ctx)->dyeValues().get(), first.get());

  base::Context noDye = withStore({{"u", "AAAA"}});
  auto c2 = GetLocalCache(&noDye);
  EXPECT_EQ(c2->dyeValues(), nullptr);
  EXPECT_EQ(c2->pubCtx()->RawValue, "AAAA");
}

}  // namespace
}  // namespace nex::fulllink::metactx

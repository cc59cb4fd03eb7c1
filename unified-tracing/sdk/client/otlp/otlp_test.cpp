#include "unified-tracing/sdk/client/otlp/otlp.h"

#include <gtest/gtest.h>

#include "unified-tracing/sdk/client/otlp/otlp_testing.h"

namespace unified_tracing::sdk::client::otlp {
namespace {

using queue::EncodedSpanRecord;

EncodedSpanRecord otlpRecord(std::string service, std::string spanHex, std::string scopeVer = "") {
  return EncodedSpanRecord{
      .TraceIDHex = "0102030405060708090a0b0c0d0e0f10",
      .SpanIDHex = std::move(spanHex),
      .Name = "op",
      .ResourceAttrs = {{"service.name", std::move(service)}},
      .ScopeName = "unified-tracing.tracer",
      .ScopeVersion = std::move(scopeVer),
  };
}

std::vector<testing::DecodedResourceSpans> decodeBatch(const std::vector<EncodedSpanRecord>& records) {
  auto bytes = Packer{}.MarshalBatch(records);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  if (!bytes) return {};
  auto decoded = testing::Decode(*bytes);
  EXPECT_TRUE(decoded);
  return decoded.value_or(std::vector<testing::DecodedResourceSpans>{});
}

TEST(OtlpPacker, ARecordBecomesASpanWithEveryFilledField) {
  EncodedSpanRecord r{
      .TraceIDHex = "0102030405060708090a0b0c0d0e0f10",
      .SpanIDHex = "a1a2a3a4a5a6a7a8",
      .ParentIDHex = "b1b2b3b4b5b6b7b8",
      .Name = "chat m1",
      .Kind = 3,
      .StartUnixNano = 1700000000123000000,
      .EndUnixNano = 1700000000456000000,
      .StatusCode = 1,
      .StatusMessage = "boom",
      .Attributes = {{"z", "last"}, {"a", "first"}},
      .ResourceAttrs = {{"service.name", "svc"}, {"os.type", "linux"}},
      .ScopeName = "scope",
      .ScopeVersion = "1.0",
  };
  auto got = decodeBatch({r});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ResourceOrder, (std::vector<std::pair<std::string, std::string>>{
                                      {"os.type", "linux"}, {"service.name", "svc"}}));
  EXPECT_EQ(got[0].ScopeSpansCount, 1);
  EXPECT_EQ(got[0].ScopeName, "scope");
  EXPECT_EQ(got[0].ScopeVersion, "1.0");
  ASSERT_EQ(got[0].Spans.size(), 1u);
  const auto& s = got[0].Spans[0];
  EXPECT_EQ(s.TraceID, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  EXPECT_EQ(s.SpanID, "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8");
  EXPECT_EQ(s.ParentSpanID, "\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8");
  EXPECT_EQ(s.Name, "chat m1");
  EXPECT_EQ(s.Kind, 3);
  EXPECT_EQ(s.StartUnixNano, 1700000000123000000u);
  EXPECT_EQ(s.EndUnixNano, 1700000000456000000u);
  EXPECT_EQ(s.Attributes, r.Attributes);
  EXPECT_TRUE(s.HasStatus);
  EXPECT_EQ(s.StatusMessage, "boom");
  EXPECT_EQ(s.StatusCode, 2);
}

TEST(OtlpPacker, GroupsAreOrderedByServiceAndKeepTheirSpansInBatchOrder) {
  auto got = decodeBatch({otlpRecord("web", "0000000000000001"), otlpRecord("api", "0000000000000002"),
                          otlpRecord("web", "0000000000000003"), otlpRecord("api", "0000000000000004", "1.1"),
                          otlpRecord("api", "0000000000000005", "1.0")});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Resource.at("service.name"), "api");
  EXPECT_EQ(got[0].ScopeVersion, "");
  EXPECT_EQ(got[1].ScopeVersion, "1.0");
  EXPECT_EQ(got[2].ScopeVersion, "1.1");
  EXPECT_EQ(got[3].Resource.at("service.name"), "web");
  ASSERT_EQ(got[3].Spans.size(), 2u);
  EXPECT_EQ(got[3].Spans[0].SpanID.back(), '\x01');
  EXPECT_EQ(got[3].Spans[1].SpanID.back(), '\x03');
  // A root span has no parent; an unset status is still written.
  EXPECT_EQ(got[0].Spans[0].ParentSpanID, "");
  EXPECT_TRUE(got[0].Spans[0].HasStatus);
  EXPECT_EQ(got[0].Spans[0].StatusCode, 0);
}

TEST(OtlpPacker, ABadIDFailsTheWholeBatchQuotingIt) {
  const struct {
    std::string trace, span, parent, want;
  } cases[] = {
      {std::string(30, 'a'), "0000000000000001", "",
       R"(otlp: bad trace id ")" + std::string(30, 'a') + R"(")"},
      {std::string(32, 'g'), "0000000000000001", "",
       R"(otlp: bad trace id ")" + std::string(32, 'g') + R"(")"},
      {std::string(32, 'a'), "00000001", "", R"(otlp: bad span id "00000001")"},
      {std::string(32, 'a'), "0000000000000001", std::string(15, 'b'),
       R"(otlp: bad parent id ")" + std::string(15, 'b') + R"(")"},
  };
  for (const auto& c : cases) {
    auto bad = otlpRecord("s", c.span);
    bad.TraceIDHex = c.trace;
    bad.ParentIDHex = c.parent;
    auto got = Packer{}.MarshalBatch({otlpRecord("s", "0000000000000009"), bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(Packer{}.MarshalBatch({}).error().Text(), "otlp: empty batch");
}

TEST(OtlpPacker, KeysStatusCodesAndTheSizeEstimate) {
  EXPECT_EQ(ResourceKey({{"b", "2"}, {"a", "1"}}), std::string("a=1\0b=2\0", 8));
  EXPECT_EQ(ResourceKey({}), "");
  const std::pair<int32_t, int32_t> codes[] = {{0, 0}, {1, 2}, {2, 1}, {7, 0}};
  for (auto [in, want] : codes) EXPECT_EQ(internal::otlpStatusCode(in), want) << in;
  EncodedSpanRecord r{.Name = "four", .ResourceAttrs = {{"service.name", "abc"}}};
  EXPECT_EQ(EstimateBytes(r), 211);
  r.Attributes = {{"k", "vv"}};
  r.StatusMessage = "x";
  EXPECT_EQ(EstimateBytes(r), 215);
}

}  // namespace
}  // namespace unified_tracing::sdk::client::otlp

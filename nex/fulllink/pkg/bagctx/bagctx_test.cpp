#include "nex/fulllink/pkg/bagctx/bagctx.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace nex::fulllink::pkg::bagctx {
namespace {

std::string rawURLBase64(const std::vector<uint8_t>& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    uint32_t v = in[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (in.size() - i == 2) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// packet builds header + payload from TLV items.
std::vector<uint8_t> packet(uint8_t flags, std::vector<std::pair<uint8_t, std::string>> items) {
  std::vector<uint8_t> payload;
  for (auto& [tag, v] : items) {
    payload.push_back(tag);
    payload.push_back(static_cast<uint8_t>(v.size() >> 8));
    payload.push_back(static_cast<uint8_t>(v.size()));
    payload.insert(payload.end(), v.begin(), v.end());
  }
  std::vector<uint8_t> out;
  out.reserve(3 + payload.size());
  out.push_back(flags);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

std::string describe(const std::shared_ptr<const DyeingContext>& dc) {
  if (!dc) return "<none>";
  std::string out = dc->RawValue + " =>";
  for (const DyeValue& d : dc->Dyes) {
    out += " [" + d.RawValue;
    if (d.ObsDye) {
      out += " scope=" + d.ObsDye->Scope + " scopes=";
      for (const auto& s : d.ObsDye->Scopes) out += s + ",";
      out += " type=" + d.ObsDye->Type;
    }
    out += "]";
  }
  return out;
}

TEST(ParseDyesTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"obs/L", "dye=obs/L => [obs/L scope=* scopes=*, type=L]"},
      {"dye=obs/svc-a+svc-b/L|custom",
       "dye=obs/svc-a+svc-b/L|custom => [obs/svc-a+svc-b/L scope=svc-a+svc-b scopes=svc-a,svc-b, type=L] "
       "[custom]"},
      {"obs|obs/a/b/c", "dye=obs|obs/a/b/c => [obs] [obs/a/b/c]"},
      {"x=1", "dye=x=1 => [x=1]"},
      {"obs/*/L||  ", "dye=obs/*/L||   => [obs/*/L scope=* scopes=*, type=L]"},
      {"   ", "<none>"},
      {"dye=obs/L,other=1", "dye=obs/L,other=1 => [obs/L scope=* scopes=*, type=L]"},
  };
  for (const Case& c : cases) {
    auto got = ParseDyes(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(describe(*got), c.want) << c.in;
  }
}

TEST(ParseDyesTest, InvalidBaggageIsAnError) {
  EXPECT_FALSE(ParseDyes("obs/L;\"bad\"").has_value());
  EXPECT_FALSE(ParseDyes("a b").has_value());
}

TEST(PublicContextTest, DecodesItemsAndIgnoresBadNumbers) {
  const std::string text =
      rawURLBase64(packet(0x00, {{1, "42"}, {2, "7"}, {3, "mac"}, {9, "skip"}, {1, "12a"}, {3, ""}}));
  auto pc = NewPublicContextBuilder().Decode(text);
  ASSERT_OK(pc);
  EXPECT_EQ(pc->UserID, 42);  // "12a" leaves the earlier value
  EXPECT_EQ(pc->CompanyID, 7);
  EXPECT_EQ(pc->DeviceType, "");  // a later item replaces the earlier one
  EXPECT_EQ(pc->JSON(), "{\"user_id\":42,\"company_id\":7,\"raw_value\":\"" + text + "\"}");

  auto empty = NewPublicContextBuilder().Decode(rawURLBase64({0, 0, 0}));
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->UserID || empty->CompanyID || empty->DeviceType);
  EXPECT_EQ(empty->RawValue, "AAAA");
}

TEST(PublicContextTest, ErrorsNestAndWrapTheSentinels) {
  struct Case {
    std::string text;
    std::string want;
    const base::Error* sentinel;
  } cases[] = {
      {rawURLBase64({0, 0}),
       "failed to parse binary header: 数据格式解析失败, binary data too short: need 3 bytes, got 2",
       &errDataFormat},
      {rawURLBase64({0x40, 0, 0}),
       "failed to parse binary header: 不支持的版本, unsupported version: 1, expected: 0",
       &errUnsupportedVersion},
      {rawURLBase64({0x04, 0, 0}),
       "failed to parse binary header: 数据格式解析失败, invalid reserved bits: 1", &errDataFormat},
      {rawURLBase64({0x01, 0, 0}), "failed to extract payload: LZ4 compression not implemented yet", nullptr},
      {rawURLBase64({0x02, 0, 0}),
       "failed to extract payload: 数据格式解析失败, unsupported compression type: 2", &errDataFormat},
      {rawURLBase64({0x00, 0, 5, 1, 0}),
       "failed to extract payload: 数据格式解析失败, insufficient data: expected 8, got 5", &errDataFormat},
      {rawURLBase64({0x00, 0, 5, 3, 0, 9, 'a', 'b'}),
       "failed to parse TLV items: 数据格式解析失败, insufficient data to parse tlv item value for tag 3",
       &errDataFormat},
      {rawURLBase64({0x00, 0, 5, 3, 0, 0, 1, 0}),
       "failed to parse TLV items: 数据格式解析失败, insufficient data to parse tlv item tag",
       &errDataFormat},
      {"AA=A", "failed to decode base64: illegal base64 data at input byte 2", nullptr},
  };
  for (const Case& c : cases) {
    auto got = NewPublicContextBuilder().Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.want;
    }
  }
}

TEST(PublicContextTest, ZeroLengthItemAndTrailingBytesAccepted) {
  std::vector<uint8_t> p = packet(0x00, {{3, ""}});
  p.push_back(0xff);  // after the payload: ignored
  auto pc = NewPublicContextBuilder().Decode(rawURLBase64(p));
  ASSERT_OK(pc);
  EXPECT_EQ(pc->DeviceType, "");
}

}  // namespace
}  // namespace nex::fulllink::pkg::bagctx

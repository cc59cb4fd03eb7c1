#include "quillo/internal/nativehost/frames.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::internal::nativehost {
namespace {

std::string frameHeader(uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
}

// countingWriter records each write call apart, to show the header goes out on its own.
class countingWriter : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return failAt == writes.size() ? base::New("pipe gone") : base::Error{};
  }
  std::vector<std::string> writes;
  size_t failAt = 0;
};

TEST(FramesTest, WriteNMSendsHeaderThenBody) {
  countingWriter w;
  ASSERT_OK(WriteNM(w, "hello"));
  EXPECT_EQ(w.writes, (std::vector<std::string>{std::string("\x05\x00\x00\x00", 4), "hello"}));

  countingWriter failHeader;
  failHeader.failAt = 1;
  EXPECT_EQ(WriteNM(failHeader, "x").Text(), "write header: pipe gone");
  countingWriter failBody;
  failBody.failAt = 2;
  EXPECT_EQ(WriteNM(failBody, "x").Text(), "write body: pipe gone");
}

TEST(FramesTest, ReadNMTakesFramesUpToTheLimit) {
  std::string big(MaxFrameBytes, 'a');
  base::StringReader r(frameHeader(0) + frameHeader(MaxFrameBytes) + big + frameHeader(2) + "{}");
  auto empty = ReadNM(r);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  auto full = ReadNM(r);
  ASSERT_OK(full);
  EXPECT_EQ(full->size(), MaxFrameBytes);
  auto small = ReadNM(r);
  ASSERT_OK(small);
  EXPECT_EQ(*small, "{}");
}

TEST(FramesTest, ReadNMFailures) {
  struct Case {
    std::string name, input, text;
    base::Error cause;
  } cases[] = {
      {"too large", frameHeader(MaxFrameBytes + 1) + "xxxx", "frame too large: 16777217 bytes (max 16777216)", {}},
      {"header cut", std::string("\x05\x00", 2), "read length: unexpected EOF", base::ErrUnexpectedEOF},
      {"at a boundary", "", "read length: EOF", base::ErrEOF},
      {"body cut", frameHeader(100) + std::string(10, 'b'), "read body: unexpected EOF", base::ErrUnexpectedEOF},
  };
  for (const auto& k : cases) {
    base::StringReader r(k.input);
    auto got = ReadNM(r);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Text(), k.text) << k.name;
    if (k.cause) {
      EXPECT_TRUE(base::Is(got.error(), k.cause)) << k.name;
    }
  }
}

TEST(FramesTest, ParseErrorAcceptsTheExtensionsShapes) {
  struct Case {
    std::string raw;
    int64_t code;
    std::string message;
  } cases[] = {
      {R"({"code":-32000,"message":"x"})", -32000, "x"},
      {R"({"CODE":-32000,"Message":"x"})", -32000, "x"},
      {R"({"code":"E1","message":"y"})", -1, "y"},
      {R"("boom")", -1, "boom"},
      {"42", -1, "42"},
      {R"({"message":"m"})", 0, "m"},
      {R"({"code":1.5,"message":"z"})", -1, R"({"code":1.5,"message":"z"})"},
      {"[1,2]", -1, "[1,2]"},
  };
  for (const auto& k : cases) {
    NMInbound in{.Error = k.raw};
    auto e = in.ParseError();
    ASSERT_TRUE(e) << k.raw;
    EXPECT_EQ(e->Code, k.code) << k.raw;
    EXPECT_EQ(e->Message, k.message) << k.raw;
  }
  EXPECT_FALSE(NMInbound{}.ParseError());
}

TEST(FramesTest, OutboundLeavesEmptyMembersOut) {
  EXPECT_EQ(base::record::Marshal(NMOutbound{.Type = "ping"}).value(), R"({"type":"ping"})");
  EXPECT_EQ(base::record::Marshal(NMOutbound{.Type = "cdp.command", .ID = 0, .Params = "{}"}).value(),
            R"({"type":"cdp.command"})");
  NMOutbound all{.Type = "cdp.command", .SessionID = "s", .GroupID = "g", .Reason = "r", .ID = 7, .Method = "M",
                 .Params = R"({"a":"<b>"})", .Brief = "t"};
  EXPECT_EQ(base::record::Marshal(all).value(),
            R"({"type":"cdp.command","session_id":"s","group_id":"g","reason":"r","id":7,"method":"M",)"
            R"("params":{"a":"\u003cb\u003e"},"brief":"t"})");
}

TEST(FramesTest, InboundDecoding) {
  auto zero = UnmarshalNM(R"({"type":"cdp.response","id":0})");
  ASSERT_OK(zero);
  ASSERT_TRUE(zero->ID);
  EXPECT_EQ(*zero->ID, 0);
  auto none = UnmarshalNM(R"({"Type":"cdp.response","SESSION_ID":"s","unknown":[1]})");
  ASSERT_OK(none);
  EXPECT_FALSE(none->ID);
  EXPECT_EQ(none->Type, "cdp.response");
  EXPECT_EQ(none->SessionID, "s");

  // The result comes out as a generic object: keys sorted, numbers as doubles.
  auto res = UnmarshalNM(R"({"result":{"z":1,"a":[12345678901234567890,1.50,"x"]},"error":null})");
  ASSERT_OK(res);
  EXPECT_EQ(res->Result, R"({"a":[12345678901234567000,1.5,"x"],"z":1})");
  EXPECT_EQ(res->Error, "null");  // present, as sent

  for (std::string_view bad : {"", R"({"id":"1"})", R"({"result":[1]})", R"({"fatal":"yes"})", "[]"}) {
    EXPECT_FALSE(UnmarshalNM(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillo::internal::nativehost

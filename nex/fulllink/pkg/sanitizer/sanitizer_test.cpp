#include "nex/fulllink/pkg/sanitizer/sanitizer.h"

#include <gtest/gtest.h>

namespace nex::fulllink::pkg::sanitizer {
namespace {

// pseudoHex makes a deterministic random-looking lower-case hex token.
std::string pseudoHex(uint32_t seed, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back("0123456789abcdef"[(seed >> 24) & 15]);
  }
  return out;
}

TEST(SanitizerTest, DefaultRulesTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"call 13812345678 now", "call 138****5678 now"},
      {"call 138 1234 5678 now", "call 138 1234 5678 now"},
      {"a 138-1234-5678 b 13912345678", "a 138****5678 b 139****5678"},
      {"mail abcd@example.com", "mail ****@example.com"},
      {"mail alice.smith@example.com", "mail al****th@example.com"},
      {"login password=abcdefghij ok", "login password=abc**** ok"},
      {"login Password: abcdefghijkl,", "login Password: abc****jkl,"},
      {"pwd=short", "pwd=****"},
      {R"({"password":"secretvalue1"})", R"({"password":"secretvalue1"})"},
      {"dial https://user:p4ssw0rd!@host.com/x", "dial https://user:p4s****@host.com/x"},
      {"密码：abc12345678 ok", "密码：abc**** ok"},
      {"id 110101199003071234 end", "id 110****1234 end"},
      {"card 6222021234567890123 end", "card 622****123 end"},
      {"card 6222 0212 3456 7890 end", "card 6222 0212 3456 7890 end"},  // no 16-digit run
      {"q?js_code=0a1b2c3d4e5f6g7h8i&x=1", "q?js_code=0a1****h8i&x=1"},
      {"cookie session_abcdefghijklmnop1234", "cookie session_abc****234"},
  };
  auto s = Default();
  for (const Case& c : cases) EXPECT_EQ(s->SanitizeString(c.in), c.want) << c.in;
}

TEST(SanitizerTest, UntouchedLinesComeBackAsTheSameBytes) {
  auto s = Default();
  std::string scratch;
  for (std::string line :
       {std::string(), std::string("{\"level\":\"INFO\",\"msg\":\"nothing to hide here\"}")}) {
    std::string_view out = s->Sanitize(line, scratch);
    EXPECT_EQ(out.data(), line.data());
    EXPECT_EQ(out.size(), line.size());
  }
}

TEST(EntropyDetectorTest, ThresholdsByTokenClass) {
  const std::string hex32 = pseudoHex(7, 32);
  ASSERT_GE(ShannonEntropy(hex32), 3.0);
  struct Case {
    std::string token;
    bool masked;
  } cases[] = {
      {"Zx8Qp2Lm9Rt4Vb7", false},                       // 15 characters
      {"abcdefghijklmnop", false},                      // one case, letters only
      {"AbCdEfGhIjKlMnOpQrStUv", true},                 // both cases: 4.46 >= 4.28
      {hex32, true},                                    // hex with digits
      {"00000000111111112222222233333333", false},      // hex class, entropy 2
      {"123e4567-e89b-12d3-a456-426614174000", false},  // UUID: class 4 stays below 4.5
      {"8394027561839402", true},                       // digits: 2.9 >= 2.49
      {"1111111122222222", false},                      // digits: 1 bit
  };
  auto d = NewEntropyDetector();
  for (const Case& c : cases) {
    std::vector<Span> spans;
    d->Detect("k=" + c.token + " end", spans);
    EXPECT_EQ(!spans.empty(), c.masked) << c.token << " entropy " << ShannonEntropy(c.token);
    if (!spans.empty()) {
      EXPECT_EQ(spans[0].Start, 2);
      EXPECT_EQ(spans[0].End, 2 + static_cast<int64_t>(c.token.size()));
    }
  }
}

TEST(EntropyDetectorTest, ProtectedJSONValuesAreKept) {
  const std::string id = pseudoHex(11, 32);
  const std::string line = R"({"traceid":")" + id + R"(","other":")" + id + R"("})";
  EXPECT_EQ(Default()->SanitizeString(line),
            R"({"traceid":")" + id + R"(","other":")" + id.substr(0, 3) + "****" + id.substr(29) + R"("})");
}

TEST(EntropyDetectorTest, OnlySixteenProtectedValues) {
  std::string line = "{";
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < 16; ++i) {
    ids.push_back(pseudoHex(100 + i, 32));
    line += R"("traceid":")" + ids.back() + R"(",)";
  }
  const std::string span = pseudoHex(999, 32);
  ASSERT_GE(ShannonEntropy(span), 3.0);
  line += R"("spanid":")" + span + R"("})";
  const std::string out = Default()->SanitizeString(line);
  for (const auto& id : ids) EXPECT_NE(out.find(id), std::string::npos);
  EXPECT_NE(out.find(R"("spanid":")" + span.substr(0, 3) + "****" + span.substr(29) + "\""),
            std::string::npos)
      << out;
}

TEST(ScanJSONProtectedValuesTest, EscapesEmptyAndUnclosedValues) {
  std::array<Range, MaxProtectedRanges> out;
  const std::string line = R"({"spanid":"a\"b","traceid":"","request_id":"open)";
  size_t n = ScanJSONProtectedValues(line, out);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(line.substr(out[0].Start, out[0].End - out[0].Start), R"(a\"b)");
}

TEST(NormalizeSpansTest, MergesAndChoosesPolicies) {
  struct Case {
    std::vector<Span> in;
    std::vector<std::tuple<int64_t, int64_t, std::string>> want;
  } cases[] = {
      {{{4, 10, {"#", 1, 1}}, {2, 6, {}}}, {{2, 10, "#"}}},  // empty mask takes the next policy
      {{{0, 5, {"X"}}, {3, 8, {"Y"}}}, {{0, 8, "X"}}},       // first span's policy wins
      {{{0, 3, {"A"}}, {3, 5, {"B"}}, {6, 7, {"C"}}}, {{0, 5, "A"}, {6, 7, "C"}}},  // touching merges
      {{{-4, 2, {"A"}}, {5, 50, {"B"}}, {7, 7, {"C"}}}, {{0, 2, "A"}, {5, 10, "B"}}},
      {{{2, 4, {"S"}}, {2, 9, {"L"}}}, {{2, 9, "L"}}},  // longer first on equal starts
  };
  for (auto& c : cases) {
    std::vector<Span> spans = c.in;
    NormalizeSpans(spans, 10);
    std::vector<std::tuple<int64_t, int64_t, std::string>> got;
    for (const Span& s : spans) got.emplace_back(s.Start, s.End, s.Mask.Mask);
    EXPECT_EQ(got, c.want);
  }
}

TEST(DetectorSanitizerTest, MaskLengthDefaultsAndPolicies) {
  struct Case {
    const char* line;
    const char* mask;
    int head, tail;
    const char* want;
  } cases[] = {
      {"abcdefg", "", 0, 0, "****"},             // under 8 bytes
      {"abcdefgh", "", 0, 0, "abc****"},         // 8 to 11
      {"abcdefghijkl", "", 0, 0, "abc****jkl"},  // 12 or more
      {"abcdef", "", 3, 3, "****"},              // nothing kept when head + tail covers it
      {"abcdefg", "<x>", 1, 2, "a<x>fg"},
      {"abcdefghijkl", "", -1, 2, "****kl"},  // a negative count counts as 0
  };
  class whole : public Detector {
   public:
    explicit whole(MaskPolicy p) : p_(std::move(p)) {}
    void Detect(std::string_view line, std::vector<Span>& spans) const override {
      spans.push_back(Span{0, static_cast<int64_t>(line.size()), p_});
    }
    MaskPolicy p_;
  };
  for (const Case& c : cases) {
    DetectorSanitizer s({std::make_shared<whole>(MaskPolicy{c.mask, c.head, c.tail})}, "****");
    EXPECT_EQ(s.SanitizeString(c.line), c.want) << c.line;
  }
}

TEST(DigitRunTriggerTest, CountsMaximalRunsOnly) {
  auto phone = DigitRunTrigger(11, 11, [](std::string_view d) { return d[0] == '1' && d[1] >= '3'; });
  EXPECT_TRUE(phone("x13812345678"));
  EXPECT_TRUE(phone("13812345678"));
  EXPECT_FALSE(phone("138123456789"));  // 12 digits: no 11-digit run
  EXPECT_FALSE(phone("12812345678"));
  EXPECT_FALSE(phone("138 1234 5678"));
}

}  // namespace
}  // namespace nex::fulllink::pkg::sanitizer

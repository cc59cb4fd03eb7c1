#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testsupport/ok.h"

namespace base {
namespace {

using Strings = std::vector<std::string>;

TEST(StringsTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u2028x y\u2029\u205f", "x y"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {"\xFFx ", "\xFFx"},     // an invalid byte stops the trimming
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(TrimSpace(in), want) << testing::PrintToString(std::string(in));
}

TEST(StringsTest, TrimWithCutsets) {
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("  abc  ", ""), "  abc  ");
  EXPECT_EQ(Trim("", "a"), "");
  EXPECT_EQ(Trim("abba", "ab"), "");
  EXPECT_EQ(TrimLeft("¡¡hi!!", "¡"), "hi!!");
  EXPECT_EQ(TrimRight("¡¡hi!!", "!"), "¡¡hi");
  EXPECT_EQ(TrimRight("hi世世", "世界"), "hi");
  // A cutset is a set of runes, not of bytes: "é" must not eat the first byte of "è".
  EXPECT_EQ(TrimLeft("èé", "é"), "èé");
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_EQ(TrimSuffix("file.json", ".yaml"), "file.json");
}

TEST(StringsTest, HTMLEscapeWritesTheFiveEntities) {
  EXPECT_EQ(base::HTMLEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(base::HTMLEscape("中文 plain"), "中文 plain");
}

TEST(StringsTest, CaseMapping) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"Привет", "привет", "ПРИВЕТ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},
      {"Āā Ŋŋ", "āā ŋŋ", "ĀĀ ŊŊ"},  // alternating upper/lower blocks
      {"ǄǅǆȺ", "ǆǆǆⱥ", "ǄǄǄȺ"},     // titlecase digraph, and a mapping across blocks
      {"ß ﬀ", "ß ﬀ", "ß ﬀ"},        // no single-rune upper case
      {"ᾳ", "ᾳ", "ᾼ"},
      {"İı", "iı", "İI"},
      {"µſ\u212a", "µſk", "ΜS\u212a"},  // the Kelvin sign has no upper case of its own
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b",
       "A\xEF\xBF\xBD"
       "B"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(StringsTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},     {"", "", true},    {"a", "ab", false},    {"abc", "abd", false},
      {"σ", "Σ", true},       {"ς", "Σ", true},  {"k", "\u212a", true}, {"ß", "ẞ", true},
      {"ı", "i", false},      {"İ", "i", false}, {"ǅ", "ǆ", true},      {"Привет", "пРИВЕТ", true},
      {"\xFF", "\xFE", true},  // both decode as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StringsTest, SplitAndSplitN) {
  struct Case {
    std::string_view s, sep;
    int n;
    Strings want;
  };
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,,b,", ",", -1, {"a", "", "b", ""}},
      {"", ",", -1, {""}},
      {"abc", ",", -1, {"abc"}},
      {"a--b--c", "--", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b", ",", 5, {"a", "b"}},
      {"日本", "", -1, {"日", "本"}},
      {"abc", "", 2, {"a", "bc"}},
      {"a\xFF"
       "b",
       "",
       -1,
       {"a", "\xFF", "b"}},
      {"", "", -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " by " << c.sep << " n=" << c.n;
    if (c.n == -1) {
      EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
    }
  }
}

TEST(StringsTest, Fields) {
  const std::pair<std::string_view, Strings> cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"a\u3000b\u00a0c", {"a", "b", "c"}},
      {"\u200bx y", {"\u200bx", "y"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fields(in), want) << in;
}

TEST(StringsTest, JoinReplaceAllContains) {
  EXPECT_EQ(Join(Strings{}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");

  struct Case {
    std::string_view s, old, with, want;
  };
  const Case cases[] = {
      {"aaa", "a", "b", "bbb"},    {"aaa", "aa", "b", "ba"},     {"abab", "ab", "", ""}, {"x", "y", "z", "x"},
      {"abc", "", "-", "-a-b-c-"}, {"日本", "", "|", "|日|本|"}, {"", "", "-", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.old, c.with), c.want) << c.s << " " << c.old;

  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_FALSE(Contains("seafood", "bar"));
  EXPECT_TRUE(Contains("seafood", ""));
  EXPECT_TRUE(Contains("", ""));
}

TEST(ParseIntTest, ValuesAndErrors) {
  struct Case {
    std::string_view in;
    int bits;
    int64_t want;
    std::string_view err;  // empty for success
  };
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"-0", 64, 0, ""},
      {"+5", 64, 5, ""},
      {"007", 64, 7, ""},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999x", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"127", 8, 127, ""},
      {"-128", 8, -128, ""},
      {"128", 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"42", 0, 42, ""},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"x", 64, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"12a", 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 64, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"-", 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+-1", 64, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"1", 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
      {"\n", 64, 0, "strconv.ParseInt: parsing \"\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto got = ParseInt(c.in, c.bits);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(ParseIntTest, ErrorsWrapSyntaxAndRangeSentinels) {
  const Error syntax = ParseInt("x").error();
  EXPECT_TRUE(Is(syntax, ErrSyntax));
  EXPECT_FALSE(Is(syntax, ErrRange));
  const Error range = ParseInt("99999999999999999999").error();
  EXPECT_TRUE(Is(range, ErrRange));
  const NumError* ne = As<NumError>(range);
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Func(), "ParseInt");
  EXPECT_EQ(ne->Num(), "99999999999999999999");
}

TEST(ParseUintTest, ValuesAndErrors) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("255", 8).value(), 255u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("256", 8).error().Text(), "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("+1").error().Text(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

TEST(ParseFloatTest, Values) {
  const std::pair<std::string_view, double> cases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"+.5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"0.1", 0.1},
      {"1_000.5", 1000.5},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x_1p0", 1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},  // underflow is zero, not an error
      {"inf", std::numeric_limits<double>::infinity()},
      {"+INF", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& [in, want] : cases) {
    const auto got = ParseFloat(in);
    ASSERT_OK(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
}

TEST(ParseFloatTest, Errors) {
  const std::string_view syntax[] = {"",   " 1",   "1.5x", "1e",   "e5",   ".",     "0x",   "0x1", "0x1.8",
                                     "_1", "1__0", "1_",   "1._5", "+nan", "infin", "1..2", "--1", "1e+"};
  for (std::string_view in : syntax) {
    const auto got = ParseFloat(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(),
              "strconv.ParseFloat: parsing " + std::string("\"") + std::string(in) + "\": invalid syntax");
  }
  const auto range = ParseFloat("1e400");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().Text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_TRUE(Is(ParseFloat("-1.7976931348623159e308").error(), ErrRange));
}

TEST(ParseBoolTest, AcceptedSpellings) {
  for (std::string_view in : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_TRUE(ParseBool(in).value()) << in;
  for (std::string_view in : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_FALSE(ParseBool(in).value()) << in;
  for (std::string_view in : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(in).has_value()) << in;
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(FormatTest, FormatInt) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(FormatTest, FormatFloat) {
  struct Case {
    double v;
    char fmt;
    int prec, bits;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, 'e', 5, 64, "1.00000e+00"},
      {1, 'f', 5, 64, "1.00000"},
      {1, 'g', 5, 64, "1"},
      {1, 'g', -1, 64, "1"},
      {20, 'g', -1, 64, "20"},
      {1234567.8, 'g', -1, 64, "1.2345678e+06"},
      {200000, 'g', -1, 64, "200000"},
      {2000000, 'g', -1, 64, "2e+06"},
      {400, 'g', 2, 64, "4e+02"},
      {40, 'g', 2, 64, "40"},
      {.4, 'g', 2, 64, "0.4"},
      {.0004, 'g', 2, 64, "0.0004"},
      {.00004, 'g', 2, 64, "4e-05"},
      {32, 'g', 0, 64, "3e+01"},
      {0, 'e', 5, 64, "0.00000e+00"},
      {0, 'f', -1, 64, "0"},
      {0, 'g', 5, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e23, 'e', 17, 64, "9.99999999999999916e+22"},
      {1e23, 'f', 17, 64, "99999999999999991611392.00000000000000000"},
      {1e23, 'g', 17, 64, "9.9999999999999992e+22"},
      {1e23, 'e', -1, 64, "1e+23"},
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {1e23, 'g', -1, 64, "1e+23"},
      {0.1, 'e', 20, 64, "1.00000000000000005551e-01"},
      {123456789, 'G', 3, 64, "1.23E+08"},
      {1e-7, 'g', -1, 64, "1e-07"},
      {0.000001234, 'g', -1, 64, "1.234e-06"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {2.5, 'e', 0, 64, "2e+00"},
      {0.5, 'f', 0, 64, "0"},
      {1.5, 'f', 0, 64, "2"},
      {-0.04, 'f', 1, 64, "-0.0"},
      {1.0 / 3, 'g', -1, 32, "0.33333334"},
      {16777216, 'g', -1, 32, "1.6777216e+07"},
      {0.1, 'f', -1, 32, "0.1"},
      {1e40, 'g', -1, 32, "+Inf"},  // beyond float32
      {100, 'x', -1, 64, "0x1.9p+06"},
      {100, 'X', -1, 64, "0X1.9P+06"},
      {1.5, 'x', 0, 64, "0x1p+01"},  // ties go to even
      {2.5, 'x', 0, 64, "0x1p+01"},
      {5e-324, 'x', -1, 64, "0x1p-1074"},
      {-1, 'b', -1, 64, "-4503599627370496p-52"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', 2, 64, "NaN"},
      {1, 'z', -1, 64, "%z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want)
        << c.v << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
}

TEST(FormatTest, ShortestFormReadsBack) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 123456.789e200, 5e-324, 1.7976931348623157e308};
  for (double v : values) {
    const auto back = ParseFloat(FormatFloat(v, 'g', -1));
    ASSERT_OK(back) << v;
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace base

#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace base {
namespace {

// Each case is formatted when the table is built; the table holds what came out and what Go's
// fmt prints for the same format and operands.
struct Case {
  std::string got;
  std::string_view want;
};

void ExpectAll(std::initializer_list<Case> cases) {
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << "case #" << i;
    ++i;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct Celsius {
  double deg;
  std::string String() const { return Sprintf("%.1f°C", deg); }
};

struct Point {
  int x, y;
  void Format(FmtState& f, char verb) const {
    if (verb == 'v' && f.plus) {
      f.Write(Sprintf("{x:%d y:%d}", x, y));
      return;
    }
    f.Pad(Sprintf("(%d,%d)", x, y));
  }
};

// Formats its parts with the verb it was given.
struct Pair {
  std::string key;
  int value;
  void Format(FmtState& f, char verb) const {
    f.Write("<");
    f.Print(FmtArg(key), verb);
    f.Write("=");
    f.Print(FmtArg(value), verb);
    f.Write(">");
  }
};

struct Throwing {
  std::string String() const { throw std::runtime_error("bad state"); }
};

class detailedError : public ErrorValue {
 public:
  std::string Text() const override { return "failed"; }
  std::string Detailed() const override { return "failed\n  at step 2"; }
};

TEST(SprintfTest, Integers) {
  ExpectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -12345), "-12345"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%+d", 0), "+0"},
      {Sprintf("% d", 12345), " 12345"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%.0d|%.d|%5.0d", 0, 0, 0), "||     "},
      {Sprintf("%6.2d|%-6.2d|%06.2d", 1, 1, 1), "    01|01    |    01"},
      {Sprintf("%+.3d", 1), "+001"},
      {Sprintf("%x|%X|%#x|%#X", 255, 255, 255, 0x1234abc), "ff|FF|0xff|0X1234ABC"},
      {Sprintf("%x", -1), "-1"},
      {Sprintf("%x|%x", int8_t{-1}, uint8_t{255}), "-1|ff"},
      {Sprintf("%#08x|%#-10x|", 255, 255), "0x000000ff|0xff      |"},
      {Sprintf("%o|%#o|%#o|%O", 8, 8, 0, 8), "10|010|0|0o10"},
      {Sprintf("%b|%#b", 5, 5), "101|0b101"},
      {Sprintf("%c|%c|%3c|%-3c|", 'x', 0x672c, 0x2318, 0x2318), "x|本|  ⌘|⌘  |"},
      {Sprintf("%c", 0x110000), "\xEF\xBF\xBD"},
      {Sprintf("%q|%q|%+q|%q", 'x', '\n', 0x263a, 0x263a), "'x'|'\\n'|'\\u263a'|'☺'"},
      {Sprintf("%U|%#U|%#U|%.6U", 0x1, 0x2318, 0x7F, 0x2318), "U+0001|U+2318 '⌘'|U+007F|U+002318"},
      // A char is a byte: a number for %v, a character for %c.
      {Sprintf("%v|%c", 'A', 'A'), "65|A"},
  });
}

TEST(SprintfTest, Floats) {
  ExpectAll({
      // %v is the shortest %g: the exponent form from 1e+06 on and below 1e-04.
      {Sprintf("%v|%v|%v|%v", 1.0, 100000.0, 1e6, 123456789.0), "1|100000|1e+06|1.23456789e+08"},
      {Sprintf("%v|%v|%v", 0.0001, 0.00001, 1e21), "0.0001|1e-05|1e+21"},
      {Sprintf("%v|%v", 0.1 + 0.2, -0.0), "0.30000000000000004|-0"},
      {Sprintf("%v|%v", 1.0f / 3, 1.0 / 3), "0.33333334|0.3333333333333333"},
      {Sprintf("%g|%g|%g", 1234.5678e3, 1234.5678e-8, -1e-9), "1.2345678e+06|1.2345678e-05|-1e-09"},
      {Sprintf("%g|%G", 1.23456789e20, 1234.5678e3), "1.23456789e+20|1.2345678E+06"},
      {Sprintf("%.3g|%.3g|%.2g", 1234.0, 100.0, 0.00004), "1.23e+03|100|4e-05"},
      {Sprintf("%e|%e|%E", 1.0, -1e-9, 1234.5678e3), "1.000000e+00|-1.000000e-09|1.234568E+06"},
      {Sprintf("%f|%f|%F", 1234.5678e-8, -1e-9, -7.0), "0.000012|-0.000000|-7.000000"},
      {Sprintf("%.2f|%.0f|%.0f|%.0f|%.2f", 1.0, 0.5, 1.5, 2.5, 0.125), "1.00|0|2|2|0.12"},
      {Sprintf("%20.8f|%-20f|", 1.23456789e-3, 1.23456789e3), "          0.00123457|1234.567890         |"},
      {Sprintf("%07.2f|%07.2f|% 07.2f|%+07.2f", 1.0, -1.0, 1.0, 1.0), "0001.00|-001.00| 001.00|+001.00"},
      {Sprintf("%-07.2f|%+-07.2f|", 1.0, -1.0), "1.00   |-1.00  |"},
      {Sprintf("%+.3e|% .3e|%+.3g|% .3g", 0.0, 1.0, 1.0, -1.0), "+0.000e+00| 1.000e+00|+1|-1"},
      {Sprintf("%#g|%#g|%#g|%#g", 1.0, 123456.0, 1234567.0, 1e-323),
       "1.00000|123456.|1.234567e+06|1.00000e-323"},
      {Sprintf("%#.0f|%#.0e|%#.0g|%#.4g|%#.4g", 1.0, 1.0, 1100000.0, 0.012, 123000.0),
       "1.|1.e+00|1.e+06|0.01200|1.230e+05"},
      {Sprintf("%x|%X|%.3x|%#.0x|%#.4x", 1.0, -3.5, 1.0, 123.0, 123.0),
       "0x1p+00|-0X1.CP+01|0x1.000p+00|0x1.p+07|0x1.ec00p+06"},
      {Sprintf("%b|%b", 1.0, 1.0f), "4503599627370496p-52|8388608p-23"},
      {Sprintf("%v|%v|%v|%f", kInf, -kInf, kNaN, kNaN), "+Inf|-Inf|NaN|NaN"},
      {Sprintf("% f|%+f|%20f|% 20F|", kNaN, kNaN, kInf, kInf),
       " NaN|+NaN|                +Inf|                 Inf|"},
      // %+v means field names, not a sign.
      {Sprintf("%+v|%+v|%+d", kNaN, 5, 5), "NaN|5|+5"},
      {Sprintf("%+020e|%-020f|%-020E|", kInf, -kInf, kNaN),
       "                +Inf|-Inf                |NaN                 |"},
      {Sprintf("%6.2v|%.1f", 3.14159, 0.05), "   3.1|0.1"},
      {Sprintf("%.1f%%", 37.55), "37.5%"},
  });
}

TEST(SprintfTest, StringsAndBools) {
  ExpectAll({
      {Sprintf("%s|%v", "abc", std::string("def")), "abc|def"},
      {Sprintf("%5s|%-5s|%05s|%.2s|%5.1s", "ab", "ab", "ab", "abc", "abc"), "   ab|ab   |000ab|ab|    a"},
      {Sprintf("%10s|%.2s", "héllo", "日本語"), "     héllo|日本"},
      {Sprintf("%x|%X|% x|%#x|%# x", "xyz", "xyz", "xyz", "xyz", "xyz"),
       "78797a|78797A|78 79 7a|0x78797a|0x78 0x79 0x7a"},
      {Sprintf("%.1x|%8x|%-8x|%5x|", "xyz", "xyz", "xyz", ""), "78|  78797a|78797a  |     |"},
      {Sprintf("%q|%q", "abc", "a\"b\\c\n"), "\"abc\"|\"a\\\"b\\\\c\\n\""},
      {Sprintf("%q", "\x01\xff\u00a0\u2028é"), "\"\\x01\\xff\\u00a0\\u2028é\""},
      {Sprintf("%+q|%#q|%#+q|%#q", "日本語", "abc", "日本語", "`"),
       "\"\\u65e5\\u672c\\u8a9e\"|`abc`|`日本語`|\"`\""},
      {Sprintf("%10q|%-10q|%010q|%.3q", "⌘", "⌘", "⌘", "日本語日本語"),
       "       \"⌘\"|\"⌘\"       |0000000\"⌘\"|\"日本語\""},
      {Sprintf("%t|%v|%6t|%-6t|", true, false, true, false), "true|false|  true|false |"},
      {Sprintf("%s|%d", 5, "x"), "%!s(int=5)|%!d(string=x)"},
      {Sprintf("%d|%t", true, 1.5), "%!d(bool=true)|%!t(float64=1.5)"},
  });
}

TEST(SprintfTest, NilPointersAndOptionals) {
  const auto* p = reinterpret_cast<const int*>(0x1234);
  const int* nullp = nullptr;
  ExpectAll({
      {Sprintf("%v|%T|%-7v|%d", nullptr, nullptr, nullptr, nullptr), "<nil>|<nil>|<nil>  |%!d(<nil>)"},
      {Sprintf("%v|%s", nullp, static_cast<const char*>(nullptr)), "<nil>|%!s(<nil>)"},
      {Sprintf("%p|%v|%#p|%x|%d", p, p, p, p, p), "0x1234|0x1234|1234|1234|4660"},
      {Sprintf("%s", p), "%!s(pointer=0x1234)"},
      {Sprintf("%p", 5), "%!p(int=5)"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(5)), "<nil>|5"},
  });
}

TEST(SprintfTest, Errors) {
  const Error boom = New("boom");
  const Error detailed = Error(std::make_shared<detailedError>());
  ExpectAll({
      {Sprintf("%v|%s|%q|%x", boom, boom, boom, boom), "boom|boom|\"boom\"|626f6f6d"},
      {Sprintf("%8v|%-8s|", boom, boom), "    boom|boom    |"},
      {Sprintf("%v|%+v|%s", detailed, detailed, detailed), "failed|failed\n  at step 2|failed"},
      // Outside Errorf, %w prints like %v.
      {Sprintf("%w|%+w", boom, detailed), "boom|failed\n  at step 2"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d", boom), "%!d(base::textError=boom)"},
      {Sprintf("%v", std::vector<Error>{boom, Error()}), "[boom <nil>]"},
  });
}

TEST(SprintfTest, Containers) {
  const std::vector<std::string> words{"a", "b", "c"};
  const std::map<std::string, int> counts{{"b", 2}, {"a", 1}};
  const int raw[] = {1, 2, 3};
  const std::span<const int> span(raw);
  ExpectAll({
      {Sprintf("%v|%q|%s", words, words, words), "[a b c]|[\"a\" \"b\" \"c\"]|[a b c]"},
      {Sprintf("%v|%d|%x|%5d", std::vector<int>{1, 2}, std::vector<int>{1, 2}, std::vector<int>{10, 11},
               std::vector<int>{1, 2}),
       "[1 2]|[1 2]|[a b]|[    1     2]"},
      {Sprintf("%v|%v", std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}, std::vector<int>{}),
       "[[a b] [c]]|[]"},
      {Sprintf("%v|%v", counts, std::map<int, bool>{}), "map[a:1 b:2]|map[]"},
      {Sprintf("%v", std::map<int, std::vector<int>>{{2, {3}}, {1, {}}}), "map[1:[] 2:[3]]"},
      {Sprintf("%v", span), "[1 2 3]"},
      // Byte vectors print as text for %s %q %x, as numbers for %v.
      {Sprintf("%v|%s|%q|%x", std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105},
               std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105}),
       "[104 105]|hi|\"hi\"|6869"},
      {Sprintf("%T|%T|%T", words, counts, std::vector<int>{}), "[]string|map[string]int|[]any"},
  });
}

TEST(SprintfTest, CustomFormatting) {
  const Celsius c{21.5};
  const Point pt{1, 2};
  ExpectAll({
      {Sprintf("%v|%s|%q|%8v|%-8s|", c, c, c, c, c), "21.5°C|21.5°C|\"21.5°C\"|  21.5°C|21.5°C  |"},
      {Sprintf("%d", c), "%!d(string=21.5°C)"},
      {Sprintf("%v|%+v|%8v|%-8v|", pt, pt, pt, pt), "(1,2)|{x:1 y:2}|   (1,2)|(1,2)   |"},
      {Sprintf("%x|%v", Pair{"a", 255}, Pair{"a", 255}), "<61=ff>|<a=255>"},
      {Sprintf("%v", std::vector<Celsius>{{1}, {2}}), "[1.0°C 2.0°C]"},
      {Sprintf("%v", Throwing{}), "%!v(PANIC=Format method: bad state)"},
      {Sprint(c, pt), "21.5°C (1,2)"},
  });
  EXPECT_TRUE(Sprintf("%T", c).ends_with("Celsius")) << Sprintf("%T", c);
  EXPECT_EQ(Sprintf("%T", FmtArg::Custom(
                              &pt, [](const void*, FmtState&, char) {}, "geo.Point")),
            "geo.Point");
}

TEST(SprintfTest, TypeNames) {
  ExpectAll({
      {Sprintf("%T|%T|%T|%T", "s", std::string("s"), true, nullptr), "string|string|bool|<nil>"},
      {Sprintf("%T|%T|%T|%T", 1, int64_t{1}, int8_t{1}, int16_t{1}), "int|int64|int8|int16"},
      {Sprintf("%T|%T|%T|%T", 1u, uint64_t{1}, uint8_t{1}, size_t{1}), "uint|uint64|uint8|uint64"},
      {Sprintf("%T|%T", 1.5, 1.5f), "float64|float32"},
      {Sprintf("%T|%8T|%-8T|", ErrEOF, 1, 1), "base::textError|     int|int     |"},
  });
}

TEST(SprintfTest, WidthPrecisionAndArgumentIndexes) {
  ExpectAll({
      {Sprintf("%*d|%-*d|%*d", 4, 42, 4, 42, -4, 42), "  42|42  |42  "},
      {Sprintf("%.*d|%*.*d|%0*d|%-0*d", 4, 42, 8, 4, 42, 4, 42, 4, 42), "0042|    0042|0042|42  "},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", 10000000, 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", "x", 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[2]d %[1]d %d", 1, 2), "2 1 2"},
      {Sprintf("%d %d %d %#[1]o %#o %#o", 11, 12, 13), "11 12 13 013 014 015"},
      {Sprintf("%[1]d", 1, 2), "1"},  // no EXTRA once indexes are used
      {Sprintf("%[2]*[1]d|%[3]*.[2]*[1]f", 12, 2, 6), "12|%!f(int=    12)"},
      {Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
      {Sprintf("%[5]d %[2]d %d", 1, 2, 3), "%!d(BADINDEX) 2 3"},
      {Sprintf("%[]d|%[-3]d|%[99]d|%[x]d", 1), "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[d %[1]d", 1), "%!d(BADINDEX)"},  // the index runs to the first ']'

      {Sprintf("%3.[2]d|%.[2]d", 7), "%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[1]", 1), "%!(NOVERB)"},
  });
}

TEST(SprintfTest, FormatFaults) {
  ExpectAll({
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("hi", 5), "hi%!(EXTRA int=5)"},
      {Sprintf("%d", 1, "a", nullptr, 2.5), "1%!(EXTRA string=a, <nil>, float64=2.5)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("%5z", 5), "%!z(int=    5)"},  // the flags stay in force for the value shown
      {Sprintf("%é", 5), "%!é(int=5)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("100%%|%5%|%d%%", 7), "100%|%|7%"},
      {Sprintf("%!", 1), "%!!(int=1)"},
  });
}

TEST(ErrorfTest, PercentWWrapsEveryErrorOperandInOrder) {
  const Error a = New("a");
  const Error b = New("b");

  const Error one = Errorf("read %s: %w", "config.json", ErrEOF);
  EXPECT_EQ(one.Text(), "read config.json: EOF");
  ASSERT_EQ(one.Unwrap().size(), 1u);
  EXPECT_EQ(one.Unwrap()[0], ErrEOF);
  EXPECT_TRUE(Is(one, ErrEOF));

  const Error two = Errorf("%w then %w", a, b);
  EXPECT_EQ(two.Text(), "a then b");
  ASSERT_EQ(two.Unwrap().size(), 2u);
  EXPECT_EQ(two.Unwrap()[0], a);
  EXPECT_EQ(two.Unwrap()[1], b);

  // With indexes, the causes follow the argument order and appear once.
  const Error reordered = Errorf("%[2]w %[1]w %[2]w", a, b);
  EXPECT_EQ(reordered.Text(), "b a b");
  ASSERT_EQ(reordered.Unwrap().size(), 2u);
  EXPECT_EQ(reordered.Unwrap()[0], a);
  EXPECT_EQ(reordered.Unwrap()[1], b);
}

TEST(ErrorfTest, OnlyErrorsCanBeWrapped) {
  const Error notAnError = Errorf("code %w", 5);
  EXPECT_EQ(notAnError.Text(), "code %!w(int=5)");
  EXPECT_TRUE(notAnError.Unwrap().empty());

  EXPECT_EQ(Errorf("x: %w", Error()).Text(), "x: %!w(<nil>)");
  EXPECT_EQ(Errorf("x: %w", "text").Text(), "x: %!w(string=text)");
  EXPECT_EQ(Errorf("x: %w", Celsius{3}).Text(), "x: %!w(base::(anonymous namespace)::Celsius=3.0°C)");

  const Error viaV = Errorf("x: %v", ErrEOF);
  EXPECT_EQ(viaV.Text(), "x: EOF");
  EXPECT_FALSE(Is(viaV, ErrEOF));
}

TEST(ErrorfTest, PlusWUsesTheDetailedText) {
  const Error detailed = Error(std::make_shared<detailedError>());
  const Error err = Errorf("run: %+w", detailed);
  EXPECT_EQ(err.Text(), "run: failed\n  at step 2");
  EXPECT_TRUE(Is(err, detailed));
}

TEST(SprintTest, SpacesBetweenOperands) {
  ExpectAll({
      {Sprint(), ""},
      {Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5"},
      {Sprint(ErrEOF, ErrEOF), "EOF EOF"},
      {Sprint(std::vector<int>{1}, nullptr), "[1] <nil>"},
      {Sprintln(), "\n"},
      {Sprintln("a", 1, 2, "b"), "a 1 2 b\n"},
  });
}

TEST(QuoteTest, QuotesLikeGoLiterals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"\a\b\f\r\n\t\v", "\"\\a\\b\\f\\r\\n\\t\\v\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"'", "\"'\""},
      {"abc\xff"
       "def",
       "\"abc\\xffdef\""},
      {"\xC0\x80|\xED\xA0\x80", "\"\\xc0\\x80|\\xed\\xa0\\x80\""},
      {"\u263a", "\"☺\""},
      {"\U0010ffff", "\"\\U0010ffff\""},
      {"\x04\x7f", "\"\\x04\\x7f\""},
      {"!\u00a0!\u2000!\u3000!", "\"!\\u00a0!\\u2000!\\u3000!\""},
      {"\u00ad\u200b\ufeff\ue000\u0378", "\"\\u00ad\\u200b\\ufeff\\ue000\\u0378\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"日本語 é", "\"日本語 é\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << testing::PrintToString(std::string(in));

  std::string out = "x=";
  AppendQuote(out, "a\tb");
  EXPECT_EQ(out, "x=\"a\\tb\"");
}

TEST(QuoteTest, QuoteRune) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {'a', "'a'"},
      {'\'', "'\\''"},
      {'"', "'\"'"},
      {'\\', "'\\\\'"},
      {'\n', "'\\n'"},
      {0, "'\\x00'"},
      {0x263a, "'☺'"},
      {0xA0, "'\\u00a0'"},
      {0xE0001, "'\\U000e0001'"},
      {0xD800, "'\xEF\xBF\xBD'"},
      {0x110000, "'\xEF\xBF\xBD'"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(QuoteRune(r), want) << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace base

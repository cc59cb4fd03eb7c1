#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base::utf8 {
namespace {

struct DecodeCase {
  std::string_view in;
  char32_t rune;
  size_t size;
};

TEST(Utf8Test, DecodeRune) {
  const DecodeCase cases[] = {
      {"", RuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // an encoded U+FFFD is valid and 3 bytes wide
      {"\x80", RuneError, 1},       // continuation byte alone
      {"\xC0\x80", RuneError, 1},   // overlong
      {"\xC1\xBF", RuneError, 1},   // overlong
      {"\xE0\x80\x80", RuneError, 1},
      {"\xF0\x80\x80\x80", RuneError, 1},
      {"\xED\xA0\x80", RuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", RuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", RuneError, 1},
      {"\xFF", RuneError, 1},
      {"\xE2\x82", RuneError, 1},  // cut short
      {"\xE2\x28\xA1", RuneError, 1},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8Test, DecodeLastRune) {
  const DecodeCase cases[] = {
      {"", RuneError, 0},           {"ab", 'b', 1},
      {"a\xE2\x82\xAC", 0x20AC, 3}, {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xE2\x82", RuneError, 1},   {"\xE2\x82\xAC\x80", RuneError, 1},
      {"a\xC3", RuneError, 1},      {"\x80\x80\x80\x80\x80", RuneError, 1},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8Test, ValidAndRuneCount) {
  struct Case {
    std::string_view in;
    bool valid;
    size_t runes;
  };
  const Case cases[] = {
      {"", true, 0},
      {"héllo, 世界", true, 9},
      {"\xF0\x9F\x98\x80", true, 1},
      {"\xFF\xFE", false, 2},
      {"a\xE2\x82", false, 3},  // each byte of a cut-short rune counts once
      {"\xED\xA0\x80", false, 3},
      {"\xC0\xAF", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.in), c.valid) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8Test, FullRune) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},         {"a", true},
      {"\xC2", false},     {"\xC3\xA9", true},
      {"\xE2\x82", false}, {"\xF0\x9F\x98", false},
      {"\xC0", true},      // invalid lead: a full (invalid) rune already
      {"\xE0\x80", true},  // second byte out of range
      {"\xF4\x90", true},  {"\xE2\x82\x28", true},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(FullRune(in), want) << testing::PrintToString(std::string(in));
}

TEST(Utf8Test, AppendRune) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {'a', "a"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [r, want] : cases) {
    std::string out = "x";
    AppendRune(out, r);
    EXPECT_EQ(out, "x" + std::string(want)) << static_cast<uint32_t>(r);
  }
}

TEST(Utf8Test, ToValidReplacesEachInvalidByte) {
  EXPECT_EQ(ToValid("héllo"), "héllo");
  EXPECT_EQ(ToValid("a\xFF"
                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValid("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, CutAtBoundaryNeverSplitsARune) {
  struct Case {
    std::string_view in;
    size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"\xE4\xB8\x96\xE7\x95\x8C", 5, "\xE4\xB8\x96"},
      {"\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes are no rune to keep whole
      {"a\xE2\x82"
       "b",
       2, "a\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAtBoundary(c.in, c.n), c.want) << testing::PrintToString(std::string(c.in)) << " " << c.n;
  }
}

TEST(Utf8Test, IsPrintAndIsGraphic) {
  struct Case {
    char32_t r;
    bool print, graphic;
  };
  const Case cases[] = {
      {' ', true, true},        {'a', true, true},      {'~', true, true},       {'\t', false, false},
      {0x7F, false, false},     {0x85, false, false},   {0xA0, false, true},  // no-break space: a space
                                                                              // separator
      {0xAD, false, false},                                                   // soft hyphen: format character
      {0xE9, true, true},       {0x300, true, true},                          // combining mark
      {0x4E16, true, true},     {0x200B, false, false}, {0x2028, false, false},  // line separator
      {0x3000, false, true},    {0xFEFF, false, false}, {0xE000, false, false},  // private use
      {0x0378, false, false},                                                    // unassigned
      {0xFFFD, true, true},     {0x1F600, true, true},  {0xE0001, false, false}, {0x10FFFF, false, false},
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Utf8Test, ClassOfTellsLettersDigitsAndPunctuation) {
  struct Case {
    char32_t r;
    RuneClass want;
  };
  const Case cases[] = {
      {'a', RuneClass::Letter},    {'Z', RuneClass::Letter},   {0xE9, RuneClass::Letter},    // é
      {0x4E2D, RuneClass::Letter},                                                            // 中
      {0x2160, RuneClass::Other},                                                             // Ⅰ: a letter number
      {'0', RuneClass::Digit},     {0x0663, RuneClass::Digit},                                // Arabic-Indic three
      {0xFF11, RuneClass::Digit},                                                             // fullwidth one
      {0xB2, RuneClass::Other},                                                               // superscript two: No
      {',', RuneClass::Punct},     {'-', RuneClass::Punct},    {0x3002, RuneClass::Punct},   // 。
      {0xFF0C, RuneClass::Punct},                                                             // ，
      {'=', RuneClass::Other},     {'+', RuneClass::Other},    {'$', RuneClass::Other},      // symbols
      {' ', RuneClass::Other},     {'\t', RuneClass::Other},   {0xFFFD, RuneClass::Other},
      {0x10FFFF, RuneClass::Other}, {0x110000, RuneClass::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassOf(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace base::utf8

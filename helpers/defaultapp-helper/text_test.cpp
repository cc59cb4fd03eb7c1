#include "helpers/defaultapp-helper/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace helpers::defaultapp_helper {
namespace {

TEST(DefaultappText, NormalizedExtensionTable) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"TXT", "txt"},
      {".Pdf", "pdf"},
      {" md ", "md"},
      {"\t.tar\n", "tar"},
      {"..PDF..", "pdf"},
      {"\xC2\xA0"
       "docx\xC2\xA0",
       "docx"},  // no-break spaces around
      {"mp3", "mp3"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ: letters of any script, lower-cased
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"e\xCC\x81", "e\xCC\x81"},                                // a combining mark is alphanumeric
      {"\xD9\xA3", "\xD9\xA3"},                                  // an Arabic-Indic digit
      {"tar.gz", std::nullopt},                                  // a double extension
      {"t x", std::nullopt},
      {"c++", std::nullopt},
      {"my_ext", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {". .", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedExtension(c.in), c.want) << "[" << c.in << "]";
}

TEST(DefaultappText, CutsNeverSplitAUserPerceivedCharacter) {
  const std::string accented = "e\xCC\x81";                                   // é as two scalars
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                // a flag
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman, joiner, girl
  const struct {
    std::string in;
    size_t most;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"", 4, ""},
      {accented + accented + accented, 2, accented + accented},
      {flag + flag + flag, 1, flag},
      {family + "x", 1, family},
      {"a\r\nb", 2, "a\r\n"},  // a line break of two characters is one
  };
  for (const auto& c : cases) EXPECT_EQ(CutGraphemes(c.in, c.most), c.want) << "[" << c.in << "] " << c.most;
}

}  // namespace
}  // namespace helpers::defaultapp_helper

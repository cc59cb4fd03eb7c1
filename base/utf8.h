// UTF-8 helpers with Go's rules: invalid bytes decode as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t size;  // 0 for empty input; 1 with RuneError for an invalid byte
};

// DecodeRune decodes the first rune of s.
Decoded DecodeRune(std::string_view s);
// DecodeLastRune decodes the last rune of s.
Decoded DecodeLastRune(std::string_view s);
bool Valid(std::string_view s);
bool FullRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
// ToValid replaces each invalid byte with U+FFFD (as JSON encoding does).
std::string ToValid(std::string_view s);
// CutAtBoundary returns the longest prefix of s of at most n bytes that does not split a rune.
std::string_view CutAtBoundary(std::string_view s, size_t n);

// IsPrint reports whether r is printable as Go defines it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(char32_t r);
// IsGraphic is IsPrint plus the Unicode space separators.
bool IsGraphic(char32_t r);

// RuneClass is the class of a rune as Go's unicode.IsLetter (L), IsDigit (Nd) and IsPunct (P)
// tell them apart; Other for every other rune.
enum class RuneClass { Other, Letter, Digit, Punct };
RuneClass ClassOf(char32_t r);

}  // namespace base::utf8

// The no-charge hint: the sentence telling the user that a failed turn is not billed, appended to
// the hint of an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::internal::nohint {

// Sentence is the no-charge sentence without a code.
inline constexpr std::string_view Sentence = "本轮对话将不消耗星豆";

// EndsWithPunct reports whether the last character of s (a whole UTF-8 character) is one of
// "。！？；，.!?;,".
bool EndsWithPunct(std::string_view s);

// AppendNoChargeHint appends the sentence, followed by the code in full-width parentheses when it
// is not 0, to the hint: directly after closing punctuation, after a full-width comma otherwise;
// an empty hint gives the sentence alone.
std::string AppendNoChargeHint(std::string_view hint, int64_t code);

}  // namespace quillo::internal::nohint

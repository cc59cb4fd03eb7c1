#include "quillo/internal/nohint/nohint.h"

#include <array>

#include "base/fmt.h"
#include "base/utf8.h"

namespace quillo::internal::nohint {

namespace {

constexpr std::array<char32_t, 10> kPunct = {U'。', U'！', U'？', U'；', U'，', U'.', U'!', U'?', U';', U','};

}  // namespace

bool EndsWithPunct(std::string_view s) {
  if (s.empty()) return false;
  auto last = base::utf8::DecodeLastRune(s);
  // An invalid trailing byte decodes as U+FFFD, which is not in the set.
  if (last.rune == base::utf8::RuneError && last.size <= 1) return false;
  for (char32_t p : kPunct) {
    if (last.rune == p) return true;
  }
  return false;
}

std::string AppendNoChargeHint(std::string_view hint, int64_t code) {
  std::string sentence(Sentence);
  if (code != 0) sentence = base::Sprintf("%s（%d）", Sentence, code);
  if (hint.empty()) return sentence;
  std::string out(hint);
  if (!EndsWithPunct(hint)) out += "，";
  out += sentence;
  return out;
}

}  // namespace quillo::internal::nohint

#include "rer-over/ollmagent/llm/tokenizer.h"

namespace rer_over::ollmagent::llm {

namespace {

class estimatingTokenizer final : public Tokenizer {
 public:
  int64_t StringTokenLength(std::string_view text) const override {
    int64_t tokens = 0;
    int64_t asciiRun = 0;
    for (unsigned char c : text) {
      if (c < 0x80) {
        ++asciiRun;
        continue;
      }
      tokens += (asciiRun + 3) / 4;
      asciiRun = 0;
      // One token per character: count lead bytes only.
      if ((c & 0xC0) != 0x80) ++tokens;
    }
    return tokens + (asciiRun + 3) / 4;
  }
  int64_t ImageTokenLength(int64_t width, int64_t height) const override {
    if (width <= 0 || height <= 0) return 0;
    // One token per 28x28 patch, the usual vision-encoder grid.
    return ((width + 27) / 28) * ((height + 27) / 28);
  }
};

}  // namespace

TokenizerPtr NewTokenizer(std::string_view) {
  static const TokenizerPtr shared = std::make_shared<estimatingTokenizer>();
  return shared;
}

}  // namespace rer_over::ollmagent::llm

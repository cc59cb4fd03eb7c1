// Token estimates for budgeting a conversation before it is sent: a fast count that needs no
// vocabulary, close enough to keep a history under a model's input limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace rer_over::ollmagent::llm {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // StringTokenLength estimates the tokens of text.
  virtual int64_t StringTokenLength(std::string_view text) const = 0;
  // ImageTokenLength estimates the tokens of an image of that size in pixels.
  virtual int64_t ImageTokenLength(int64_t width, int64_t height) const = 0;
};
using TokenizerPtr = std::shared_ptr<const Tokenizer>;

// NewTokenizer returns the estimating tokenizer for a model name (any name, the empty one
// included); it never fails. A run of ASCII counts one token per four bytes, every other character
// one token.
TokenizerPtr NewTokenizer(std::string_view modelName);

}  // namespace rer_over::ollmagent::llm

// Estimates and checks many model callers share: a token estimate of texts, images and whole
// requests (to keep requests inside a model's limits), the Retry-After answer of a provider in
// milliseconds, and whether a model can edit images and an image-edit request is well formed.
//
//   auto tok = llm::NewTokenizer(model.Name());
//   int64_t n = tok->StringTokenLength(text);
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace rer_over::ollmagent::llm {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual int64_t ImageTokenLength(std::string_view image) const = 0;
  virtual int64_t StringTokenLength(std::string_view text) const = 0;
};
using TokenizerPtr = std::shared_ptr<const Tokenizer>;

// EstimatedTokenizer weighs each class of character by its coefficient.
class EstimatedTokenizer final : public Tokenizer {
 public:
  double EnglishCoefficient = 0.3;
  double DigitalAndPunctCoefficient = 1.0;
  double OthersCoefficient = 0.6;
  double SpaceCoefficient = 0.7;
  double ImageCoefficient = 4096;

  // ImageTokenLength is ImageCoefficient, whatever the image.
  int64_t ImageTokenLength(std::string_view image) const override;
  // StringTokenLength counts ASCII letters, digits and punctuation, blanks (not those between two
  // ASCII letters) and everything else, weighs them and rounds half away from zero.
  int64_t StringTokenLength(std::string_view text) const override;
  // InputTokenLength sums the estimate of every message's text and every tool's description.
  int64_t InputTokenLength(const std::vector<Message>& messages, const Parameters& params) const;
};

// NewTokenizer returns the tokenizer of a model name: a DeepSeek one when the name contains
// "deepseek", a Doubao one when it contains "Doubao" or "doubao", else the default one.
std::shared_ptr<const EstimatedTokenizer> NewTokenizer(std::string_view modelName);

// RetryAfterMsFromHeader reads a response's Retry-After field: whole seconds or an HTTP date, as
// milliseconds from clock's now; 0 when absent, malformed or not in the future. A huge number of
// seconds saturates at the largest count of milliseconds.
int64_t RetryAfterMsFromHeader(const Header* headers, const base::Clock& clock = base::RealClock());

// ImageEditModelName is the one model image editing is offered for.
inline constexpr std::string_view ImageEditModelName = "Doubao-image-seedream-v5.0-pro";
// SupportsImageEdit: the trimmed name is the image-edit model, bare or under the prefix "doubao/".
bool SupportsImageEdit(std::string_view modelName);

// ErrLayerDecompositionImages is the failure of a layer decomposition without exactly one image.
extern const base::Error ErrLayerDecompositionImages;
// ValidateImageEditRequest returns the first problem of the request, or none.
base::Error ValidateImageEditRequest(const ImageEditRequest& req);

}  // namespace rer_over::ollmagent::llm

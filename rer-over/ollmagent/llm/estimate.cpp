#include "rer-over/ollmagent/llm/estimate.h"

#include <curl/curl.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace rer_over::ollmagent::llm {

namespace {

bool isASCIILetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }

bool isUnicodeLetter(char32_t r) { return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0; }

bool isDigitOrPunct(char32_t r) {
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_ND_MASK | U_GC_P_MASK)) != 0;
}

// The three instances all carry the default coefficients.
const std::shared_ptr<const EstimatedTokenizer>& deepseekTokenizer() {
  static const auto t = std::make_shared<const EstimatedTokenizer>();
  return t;
}
const std::shared_ptr<const EstimatedTokenizer>& doubaoTokenizer() {
  static const auto t = std::make_shared<const EstimatedTokenizer>();
  return t;
}
const std::shared_ptr<const EstimatedTokenizer>& defaultTokenizer() {
  static const auto t = std::make_shared<const EstimatedTokenizer>();
  return t;
}

}  // namespace

int64_t EstimatedTokenizer::ImageTokenLength(std::string_view) const {
  return static_cast<int64_t>(ImageCoefficient);
}

int64_t EstimatedTokenizer::StringTokenLength(std::string_view text) const {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  while (!text.empty()) {
    auto d = base::utf8::DecodeRune(text);
    runes.push_back(d.rune);
    text.remove_prefix(d.size);
  }
  int64_t english = 0, digitPunct = 0, others = 0, spaces = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    if (r == U' ') {
      const bool between = i > 0 && i + 1 < runes.size() && isASCIILetter(runes[i - 1]) && isASCIILetter(runes[i + 1]);
      if (!between) ++spaces;
    } else if (isUnicodeLetter(r)) {
      if (r < 0x80) {
        ++english;
      } else {
        ++others;
      }
    } else if (isDigitOrPunct(r)) {
      ++digitPunct;
    } else {
      ++others;
    }
  }
  const double sum = static_cast<double>(english) * EnglishCoefficient +
                     static_cast<double>(digitPunct) * DigitalAndPunctCoefficient +
                     static_cast<double>(others) * OthersCoefficient + static_cast<double>(spaces) * SpaceCoefficient;
  return static_cast<int64_t>(std::round(sum));
}

int64_t EstimatedTokenizer::InputTokenLength(const std::vector<Message>& messages, const Parameters& params) const {
  int64_t n = 0;
  for (const auto& m : messages) n += StringTokenLength(m.Text());
  for (const auto& t : params.Tools) n += StringTokenLength(t.Function.Description);
  return n;
}

std::shared_ptr<const EstimatedTokenizer> NewTokenizer(std::string_view modelName) {
  if (modelName.find("deepseek") != std::string_view::npos) return deepseekTokenizer();
  if (modelName.find("Doubao") != std::string_view::npos || modelName.find("doubao") != std::string_view::npos) {
    return doubaoTokenizer();
  }
  return defaultTokenizer();
}

int64_t RetryAfterMsFromHeader(const Header* headers, const base::Clock& clock) {
  if (!headers) return 0;
  const std::string value(base::TrimSpace(headers->Get("Retry-After")));
  if (value.empty()) return 0;
  if (auto seconds = base::ParseInt(value)) {
    if (*seconds <= 0) return 0;
    // Saturate rather than overflow: a delay of more than 292 million years is as good as forever.
    constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    if (*seconds > maxSeconds) return std::numeric_limits<int64_t>::max();
    return *seconds * 1000;
  } else if (base::Is(seconds.error(), base::ErrRange)) {
    // A positive number too large for 64 bits is still a delay: saturated as well.
    return value.front() == '-' ? 0 : std::numeric_limits<int64_t>::max();
  }
  // libcurl reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
  const time_t at = curl_getdate(value.c_str(), nullptr);
  if (at == -1) return 0;
  const auto due = std::chrono::system_clock::from_time_t(at);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock.Now()).count();
  return ms > 0 ? ms : 0;
}

bool SupportsImageEdit(std::string_view modelName) {
  const std::string_view name = base::TrimSpace(modelName);
  if (name.empty()) return false;
  std::string_view prefix, model = name;
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    prefix = name.substr(0, slash);
    model = name.substr(slash + 1);
  }
  if (model != ImageEditModelName) return false;
  return prefix.empty() || prefix == "doubao";
}

const base::Error ErrLayerDecompositionImages = base::New("layer decomposition requires exactly one input image");

base::Error ValidateImageEditRequest(const ImageEditRequest& req) {
  if (base::TrimSpace(req.Model).empty()) return base::New("image edit model is required");
  if (base::TrimSpace(req.Prompt).empty()) return base::New("image edit prompt is required");
  if (req.Images.empty()) return base::New("image edit requires at least one input image");
  for (size_t i = 0; i < req.Images.size(); ++i) {
    if (base::TrimSpace(req.Images[i]).empty()) return base::Errorf("image edit input image %d is empty", i);
  }
  if (req.Width < 0 || req.Height < 0) return base::New("image edit size must not be negative");
  if ((req.Width == 0) != (req.Height == 0)) return base::New("image edit size requires both width and height");
  if (req.LayerDecomposition) {
    if (req.Images.size() != 1) return ErrLayerDecompositionImages;
    if (req.Width != 0 || req.Height != 0) return base::New("layer decomposition does not accept an output size");
  }
  return {};
}

}  // namespace rer_over::ollmagent::llm

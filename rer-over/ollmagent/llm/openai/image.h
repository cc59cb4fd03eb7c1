// Image generation and editing through an OpenAI-compatible images API at a user-configured
// endpoint: text to image at "<endpoint>/images/generations", editing at "<endpoint>/images/edits",
// one synchronous request each, the answer read whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/openai/chat.h"

namespace rer_over::ollmagent::llm::openai {

struct ImageGenRequest {
  std::string Model;
  std::string Prompt;
  int N = 1;
  std::string Size;
  std::string Quality;
  std::string Style;
  std::string ResponseFormat;
  static constexpr std::string_view kRecordName = "imageGenRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("prompt", s.Prompt);
    v("n", s.N);
    v("size", s.Size, base::record::OmitEmpty);
    v("quality", s.Quality, base::record::OmitEmpty);
    v("style", s.Style, base::record::OmitEmpty);
    v("response_format", s.ResponseFormat);
  }
};

struct ImageEditInputImage {
  std::string ImageURL;
  static constexpr std::string_view kRecordName = "imageEditInputImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("image_url", s.ImageURL);
  }
};

struct ImageEditRequest {
  std::string Model;
  std::string Prompt;
  std::vector<ImageEditInputImage> Images;
  int N = 1;
  std::string Size;
  std::string Quality;
  std::string ResponseFormat;
  static constexpr std::string_view kRecordName = "imageEditRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("prompt", s.Prompt);
    v("images", s.Images);
    v("n", s.N);
    v("size", s.Size, base::record::OmitEmpty);
    v("quality", s.Quality, base::record::OmitEmpty);
    v("response_format", s.ResponseFormat, base::record::OmitEmpty);
  }
};

struct ImageResponseData {
  std::string URL;
  std::string B64JSON;
  std::string RevisedPrompt;
  static constexpr std::string_view kRecordName = "imageResponseData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("b64_json", s.B64JSON);
    v("revised_prompt", s.RevisedPrompt);
  }
};

struct ImageResponse {
  int64_t Created = 0;
  std::vector<ImageResponseData> Data;
  std::optional<APIError> Error;
  static constexpr std::string_view kRecordName = "imageResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("created", s.Created);
    v("data", s.Data);
    v("error", s.Error);
  }
};

// ImageGeneration is the image model of an endpoint. It holds no state between calls.
class ImageGeneration final : public llm::ImageModel {
 public:
  ImageGeneration(std::string endpoint, std::string token, std::string model, modelkit::TracerPtr tracer,
                  Options opts = {});

  std::string Name() const override { return model_; }
  base::Result<std::vector<std::shared_ptr<const Image>>> Text2Image(const base::Context& ctx,
                                                                     const ImageParameters& p) override;
  // Image2Image sends the single image, then the list, as data URLs of their sniffed types.
  base::Result<std::vector<std::shared_ptr<const Image>>> Image2Image(const base::Context& ctx,
                                                                      const ImageParameters& p) override;

 private:
  base::Result<std::vector<std::shared_ptr<const Image>>> doImageRequest(
      const base::Context& ctx, const std::string& url, std::string body, const std::string& productName,
      const std::string& intentionCode) const;

  std::string endpoint_;
  std::string token_;
  std::string model_;
  modelkit::TracerPtr tracer_;
  Options opts_;
};

}  // namespace rer_over::ollmagent::llm::openai

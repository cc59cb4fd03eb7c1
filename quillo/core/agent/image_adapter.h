// The model image adapter: a chat-model decorator that rewrites the images of the messages before
// each call. For a multimodal model of a user's own endpoint, images behind the service's short
// links (which the endpoint cannot reach) are downloaded and sent inline as base64 data URLs; for
// a text-only model, image parts of tool results become a placeholder text.
//
//   auto model = agent::WithImageURLAdapterFetcher(inner, agent::ImageFetcher{.Origins = {origin}});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;

// DefaultShortLinkPrefix is the path prefix of the service's image short links.
inline constexpr std::string_view DefaultShortLinkPrefix = "/api/smartdesk/v1/short_link/";
// MaxAdaptedImageBytes bounds one downloaded image.
inline constexpr size_t MaxAdaptedImageBytes = 5 * 1024 * 1024;
// TextModelImagePlaceholder replaces the images of tool results for a text-only model.
inline constexpr std::string_view TextModelImagePlaceholder = "[图片已省略：当前模型不支持图片输入。]";

// ImageFetcher says which short links may be fetched and how.
struct ImageFetcher {
  std::vector<std::string> Origins;  // scheme and host, e.g. "https://assistant.example"
  std::string PathPrefix;            // empty: DefaultShortLinkPrefix
  // Client is the client to fetch with (its transport; redirects are never followed); null: a
  // default client with a 15-second time-out.
  rer_over::pkg::httpclient::HTTPClientPtr Client;
};

// DefaultImageFetcher has the service's public origin as its only origin.
ImageFetcher DefaultImageFetcher();

class ImageAdapter final : public llm::ForwardingChatModel, public llm::MessageProcessorSource {
 public:
  ImageAdapter(llm::ChatModelPtr inner, std::shared_ptr<const ImageFetcher> fetcher, bool stripOnly)
      : ForwardingChatModel(std::move(inner)), fetcher_(std::move(fetcher)), stripOnly_(stripOnly) {}

  // Generate adapts the messages (a failure becomes an error stream, "image url adapt: ...") or,
  // for a text-only model, strips the images of tool results; the parameters pass unchanged.
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  // GetMessageProcessor is the inner model's, null when it has none.
  llm::MessageProcessorPtr GetMessageProcessor() const override;

  const llm::ChatModelPtr& Inner() const { return inner_; }

 private:
  std::shared_ptr<const ImageFetcher> fetcher_;
  bool stripOnly_;
};

// The three wrappers; each returns null for a null model.
llm::ChatModelPtr WithImageURLAdapterFetcher(llm::ChatModelPtr model, ImageFetcher fetcher);
llm::ChatModelPtr WithImageURLAdapter(llm::ChatModelPtr model);
llm::ChatModelPtr WithTextImageStrip(llm::ChatModelPtr model);

namespace internal {
// isInternalImageURL: an http(s) URL without user, query or fragment, on one of the origins, whose
// path is the prefix followed by one id (no "/", "\\", "@", "?", "#").
bool isInternalImageURL(std::string_view url, const ImageFetcher& fetcher);
// detectImageMIME names PNG, JPEG, GIF, WebP, BMP and TIFF data; empty otherwise.
std::string detectImageMIME(std::string_view data);
// stripImagesForTextModel replaces the images of tool messages; returns how many messages changed.
size_t stripImagesForTextModel(std::vector<llm::Message>& messages);
}  // namespace internal

}  // namespace quillo::core::agent

// The model image adapter: a chat-model decorator that rewrites the images of the messages before
// each call. For a multimodal model of a user's own endpoint, images behind the service's short
// links (which the endpoint cannot reach) are downloaded and sent inline as base64 data URLs; for
// a text-only model, image parts of tool results become a placeholder text.
//
//   auto model = common::ChatModelWithImagePolicy(custom, cfg, "quillo_custom_", common::Fetcher{.Origins = {origin}});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace adk::extagent::common {

namespace llm = ::rer_over::ollmagent::llm;

// DefaultShortLinkPrefix is the path prefix of the service's image short links.
inline constexpr std::string_view DefaultShortLinkPrefix = "/api/smartdesk/v1/short_link/";
// MaxAdaptedImageBytes bounds one downloaded image.
inline constexpr size_t MaxAdaptedImageBytes = 5 * 1024 * 1024;
// TextModelImagePlaceholder replaces the images of tool results for a text-only model.
inline constexpr std::string_view TextModelImagePlaceholder = "[图片已省略：当前模型不支持图片输入。]";

// Fetcher says which short links may be fetched and how.
struct Fetcher {
  std::vector<std::string> Origins;  // scheme and host, e.g. "https://assistant.example"
  std::string PathPrefix;            // empty: DefaultShortLinkPrefix
  // Client is the client to fetch with (its transport; redirects are never followed); null: a
  // default client with a 15-second time-out.
  rer_over::pkg::httpclient::HTTPClientPtr Client;
};


class ImageAdapter final : public llm::ForwardingChatModel, public llm::MessageProcessorSource {
 public:
  ImageAdapter(llm::ChatModelPtr inner, std::shared_ptr<const Fetcher> fetcher, bool stripOnly)
      : ForwardingChatModel(std::move(inner)), fetcher_(std::move(fetcher)), stripOnly_(stripOnly) {}

  // Generate adapts the messages (a failure becomes an error stream, "image url adapt: ...") or,
  // for a text-only model, strips the images of tool results; the parameters pass unchanged.
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  // GetMessageProcessor is the inner model's, null when it has none.
  llm::MessageProcessorPtr GetMessageProcessor() const override;
  const llm::MessageProcessorSource* MessageProcessors() const override { return this; }

  const llm::ChatModelPtr& Inner() const { return inner_; }

 private:
  std::shared_ptr<const Fetcher> fetcher_;
  bool stripOnly_;
};

// The three wrappers; each returns null for a null model.
llm::ChatModelPtr WithImageURLAdapterFetcher(llm::ChatModelPtr model, Fetcher fetcher);
llm::ChatModelPtr WithTextImageStrip(llm::ChatModelPtr model);

// ChatModelWithImagePolicy is the chat model of a run: the custom model when one is given, else
// the model of the configuration; images are fetched and sent inline (through the fetcher) for a
// custom model or a configuration whose vendor begins with customPrefix, and otherwise only the
// images the model cannot take are stripped. None when the model kit gives none.
llm::ChatModelPtr ChatModelWithImagePolicy(const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                           const llm::ModelConfig& cfg, std::string_view customPrefix,
                                           Fetcher fetcher);

namespace internal {
// isInternalImageURL: an http(s) URL without user, query or fragment, on one of the origins, whose
// path is the prefix followed by one id (no "/", "\\", "@", "?", "#").
bool isInternalImageURL(std::string_view url, const Fetcher& fetcher);
// detectImageMIME names PNG, JPEG, GIF, WebP, BMP and TIFF data; empty otherwise.
std::string detectImageMIME(std::string_view data);
// stripImagesForTextModel gives the list with the images of tool messages replaced, and how many
// messages changed; the list is copied only when one does (else it is empty, and 0).
std::pair<std::vector<llm::Message>, size_t> stripImagesForTextModel(const std::vector<llm::Message>& messages);
}  // namespace internal

}  // namespace adk::extagent::common

#include "adk/extagent/images/image_policy.h"

#include <map>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::common {

namespace httpclient = ::rer_over::pkg::httpclient;
namespace logs = ::rer_over::pkg::logs;

namespace {

constexpr base::Duration imageFetchTimeout = std::chrono::seconds(15);

std::string_view prefixOf(const Fetcher& f) {
  return f.PathPrefix.empty() ? DefaultShortLinkPrefix : std::string_view(f.PathPrefix);
}

bool isImage(const llm::ContentPtr& c) {
  return std::get_if<llm::ImageContent>(c.get()) || std::get_if<llm::ImageDetailContent>(c.get()) ||
         std::get_if<llm::ImageRefContent>(c.get());
}

base::Result<std::string> fetchImage(const base::Context& ctx, const Fetcher& f, const std::string& url) {
  static const httpclient::HTTPClientPtr defaultClient = httpclient::NewClient({.Timeout = imageFetchTimeout});
  auto [c, cancel] = base::WithTimeout(ctx, imageFetchTimeout);
  auto req = httpclient::NewRequest(c, "GET", url);
  if (!req) {
    cancel();
    return std::unexpected(base::Errorf("build image request: %w", req.error()));
  }
  // The transport itself answers a redirect with the redirect: a short link must not lead elsewhere.
  const auto& client = f.Client ? f.Client : defaultClient;
  auto resp = client->Transport->RoundTrip(*req);
  if (!resp) {
    cancel();
    return std::unexpected(base::Errorf("fetch image url: %w", resp.error()));
  }
  auto close = [&] {
    if (resp->Body) (void)resp->Body->Close();  // the body was read or is not wanted
    cancel();
  };
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    close();
    return std::unexpected(base::Errorf("fetch image url: unexpected status %d", resp->StatusCode));
  }
  base::Result<std::string> body = std::string();
  if (resp->Body) body = base::ReadAll(*resp->Body, MaxAdaptedImageBytes);
  close();
  if (!body) return std::unexpected(base::Errorf("read image body: %w", body.error()));
  if (body->empty()) return std::unexpected(base::New("image url returned an empty body"));
  if (body->size() > MaxAdaptedImageBytes) return std::unexpected(base::Errorf("image exceeds %d bytes", MaxAdaptedImageBytes));
  std::string mime = internal::detectImageMIME(*body);
  if (mime.empty()) return std::unexpected(base::New("image url is not a recognized image format"));
  return "data:" + mime + ";base64," + llm::EncodeBase64(*body);
}

// urlAdapter turns the images of one call's messages into data URLs, fetching each link once.
class urlAdapter {
 public:
  urlAdapter(const base::Context& ctx, const Fetcher* f) : ctx_(ctx), f_(f) {}

  // dataURLFor: the data URL of an internal link, or nullopt when the URL stays.
  base::Result<std::optional<std::string>> dataURLFor(std::string_view raw) {
    std::string url(base::TrimSpace(raw));
    if (f_ && !f_->Origins.empty()) {
      if (!internal::isInternalImageURL(url, *f_)) return std::nullopt;
      if (auto it = cache_.find(url); it != cache_.end()) return it->second;
      auto data = fetchImage(ctx_, *f_, url);
      if (!data) return std::unexpected(data.error());
      cache_[url] = *data;
      return std::move(*data);
    }
    auto u = base::ParseURL(url);
    if (u && u->path.starts_with(DefaultShortLinkPrefix))
      return std::unexpected(base::New("image short link requires image fetcher origins to be configured"));
    return std::nullopt;
  }

  // content: the adapted content, or null when it stays as it is.
  base::Result<llm::ContentPtr> content(const llm::ContentPtr& c) {
    if (auto* img = std::get_if<llm::ImageContent>(c.get())) {
      auto d = dataURLFor(img->URL);
      if (!d) return std::unexpected(d.error());
      if (!*d) return llm::ContentPtr();
      return llm::ContentPtr(llm::MakeContent<llm::ImageContent>(std::move(**d)));
    }
    if (auto* img = std::get_if<llm::ImageDetailContent>(c.get())) {
      auto d = dataURLFor(img->URL);
      if (!d) return std::unexpected(d.error());
      if (!*d) return llm::ContentPtr();
      return llm::ContentPtr(llm::MakeContent<llm::ImageDetailContent>(std::move(**d), img->Detail));
    }
    if (auto* mm = std::get_if<llm::MultimodalContent>(c.get())) {
      std::vector<llm::ContentPtr> parts = mm->Parts;
      bool changed = false;
      for (auto& p : parts) {
        if (!std::get_if<llm::ImageContent>(p.get()) && !std::get_if<llm::ImageDetailContent>(p.get()))
          continue;
        auto got = content(p);
        if (!got) return std::unexpected(got.error());
        if (*got) {
          p = std::move(*got);
          changed = true;
        }
      }
      if (!changed) return llm::ContentPtr();
      return llm::ContentPtr(llm::MakeContent<llm::MultimodalContent>(std::move(parts)));
    }
    return llm::ContentPtr();
  }

 private:
  const base::Context& ctx_;
  const Fetcher* f_;
  std::map<std::string, std::string, std::less<>> cache_;
};

}  // namespace

namespace internal {

bool isInternalImageURL(std::string_view raw, const Fetcher& f) {
  auto u = base::ParseURL(raw);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (u->user || !u->fragment.empty() || !u->raw_fragment.empty() || !u->raw_query.empty() || u->force_query)
    return false;
  const std::string origin = scheme + "://" + base::ToLower(u->host);
  for (const auto& o : f.Origins) {
    if (base::ToLower(base::TrimRight(base::TrimSpace(o), "/")) != origin) continue;
    const std::string_view prefix = prefixOf(f);
    if (!u->path.starts_with(prefix)) return false;
    const std::string_view id = std::string_view(u->path).substr(prefix.size());
    return !id.empty() && id.find_first_of("/\\@?#") == std::string_view::npos;
  }
  return false;
}

std::string detectImageMIME(std::string_view d) {
  if (d.size() < 4) return {};
  auto at = [&](size_t i, std::string_view s) { return d.size() >= i + s.size() && d.substr(i, s.size()) == s; };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (d.size() >= 6 && (at(0, "GIF87a") || at(0, "GIF89a"))) return "image/gif";
  if (d.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "BM")) return "image/bmp";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "image/tiff";
  return {};
}

std::pair<std::vector<llm::Message>, size_t> stripImagesForTextModel(const std::vector<llm::Message>& messages) {
  std::vector<llm::Message> out;
  size_t changed = 0;
  const auto placeholder = llm::MakeContent<llm::TextContent>(std::string(TextModelImagePlaceholder));
  auto replace = [&](size_t i, llm::ContentPtr content) {
    if (changed++ == 0) out = messages;
    out[i].Content = std::move(content);
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const llm::Message& m = messages[i];
    if (m.Role != llm::Role::Tool) continue;
    if (isImage(m.Content)) {
      replace(i, placeholder);
    } else if (auto* mm = std::get_if<llm::MultimodalContent>(m.Content.get())) {
      std::vector<llm::ContentPtr> rest;
      for (const auto& p : mm->Parts)
        if (!isImage(p)) rest.push_back(p);
      if (rest.size() == mm->Parts.size()) continue;
      replace(i, rest.empty() ? llm::ContentPtr(placeholder)
                              : llm::ContentPtr(llm::MakeContent<llm::MultimodalContent>(std::move(rest))));
    }
  }
  return {std::move(out), changed};
}

}  // namespace internal

llm::MessageProcessorPtr ImageAdapter::GetMessageProcessor() const {
  if (const auto* src = inner_->MessageProcessors()) return src->GetMessageProcessor();
  return nullptr;
}

llm::ChatStreamPtr ImageAdapter::Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                          const llm::Parameters& params) {
  if (inner_->SupportMultimodal()) {
    if (stripOnly_) return inner_->Generate(ctx, messages, params);
    std::vector<llm::Message> adapted = messages;
    urlAdapter a(ctx, fetcher_.get());
    for (auto& m : adapted) {
      auto got = a.content(m.Content);
      if (!got) {
        logs::WithContext(ctx)
            ->WithFields({"model", inner_->Name(), "error", got.error().Text()})
            ->Warn("custom model image url adapt failed");
        llm::Error e;
        e.Message = base::Sprintf("image url adapt: %v", got.error());
        e.InnerErr = got.error();
        return llm::NewErrorMessageStream(llm::NewError(std::move(e)));
      }
      if (*got) m.Content = std::move(*got);
    }
    return inner_->Generate(ctx, adapted, params);
  }
  // A list without images is sent as it is, uncopied.
  if (auto [stripped, n] = internal::stripImagesForTextModel(messages); n > 0) {
    logs::WithContext(ctx)
        ->WithFields({"model", inner_->Name(), "stripped_messages", int64_t(n)})
        ->Warn("text model received images; replaced with placeholder");
    return inner_->Generate(ctx, stripped, params);
  }
  return inner_->Generate(ctx, messages, params);
}

llm::ChatModelPtr WithImageURLAdapterFetcher(llm::ChatModelPtr model, Fetcher fetcher) {
  if (!model) return nullptr;
  return std::make_shared<ImageAdapter>(std::move(model), std::make_shared<const Fetcher>(std::move(fetcher)),
                                        false);
}

llm::ChatModelPtr WithTextImageStrip(llm::ChatModelPtr model) {
  if (!model) return nullptr;
  return std::make_shared<ImageAdapter>(std::move(model), nullptr, true);
}

llm::ChatModelPtr ChatModelWithImagePolicy(const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                           const llm::ModelConfig& cfg, std::string_view customPrefix,
                                           Fetcher fetcher) {
  namespace modelkit = rer_over::ollmagent::modelkit;
  llm::ChatModelPtr model = custom ? modelkit::CustomChatModel(*custom) : modelkit::ChatModelFromConfig(&cfg);
  if (!model) return nullptr;
  if (custom || (!customPrefix.empty() && cfg.Vendor().starts_with(customPrefix)))
    return WithImageURLAdapterFetcher(std::move(model), std::move(fetcher));
  return WithTextImageStrip(std::move(model));
}

}  // namespace adk::extagent::common

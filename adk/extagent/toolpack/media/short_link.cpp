// Image short links: one form POST per URL to the backend's short-link service, with no user
// identity; an image whose link cannot be made keeps its full URL.
#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "adk/extagent/toolpack/media/generate_image.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace httputil = ::rer_over::qvoclients::httputil;
namespace credentials = ::rer_over::qvoclients::credentials;

constexpr size_t kShortLinkReplyBytes = 4096;
constexpr base::Duration kShortLinkTimeout = std::chrono::seconds(5);

struct imageShortLinkReply final : httputil::JSONReply {
  std::string ShortLink;

  static constexpr std::string_view kRecordName = "imageShortLinkReply";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("short_link", s.ShortLink);
  }
  std::optional<rer_over::qvoclients::errors::Error> Status() const override { return std::nullopt; }
  base::Error DecodeJSON(std::string_view raw) override {
    auto got = base::record::Decode<imageShortLinkReply>(raw);
    if (!got) return got.error();
    ShortLink = std::move(got->ShortLink);
    return {};
  }
};

// imageShortLinkToken identifies nobody: the service needs no user.
class imageShortLinkToken final : public credentials::Token {
 public:
  void AttachToRequest(rer_over::pkg::httpclient::Request&) const override {}
};

// isPlainKey: a short link's key is not empty and holds none of "/?#%".
bool isPlainKey(std::string_view rest) {
  return !rest.empty() && rest.find_first_of("/?#%") == std::string_view::npos;
}

}  // namespace

std::string ImageShortLinkConfig::endpoint() const {
  if (!Endpoint.empty()) return Endpoint;
  std::string host = Host.empty() ? std::string(DefaultShortLinkHost) : Host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + std::string(ShortLinkPath);
}

std::string ImageShortLinkConfig::prefix() const {
  std::string p = Prefix.empty() ? endpoint() + "/" : Prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/";
}

base::Result<std::string> ImageShortLinkConfig::Shorten(const base::Context& ctx, std::string_view url) const {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string pre = prefix();
  if (url.starts_with(pre) && isPlainKey(url.substr(pre.size()))) return std::string(url);
  if (!HTTPClient || !HTTPClient->Client) return std::unexpected(base::New("short link: HTTP client is required"));

  auto [callCtx, cancel] = base::WithTimeout(ctx, kShortLinkTimeout);
  httputil::HTTPRequest req("POST", "%s", {endpoint()});
  req.AddHeader("Content-Type", "application/x-www-form-urlencoded");
  req.AddRawBody("original_url=" + base::QueryEscape(url));
  req.WithMetricURL("POST_/api/smartdesk/v1/short_link");
  const auto cred = credentials::NewCredential(std::make_shared<imageShortLinkToken>(), "");

  imageShortLinkReply reply;
  base::Error parserErr;
  auto parse = [&](rer_over::pkg::httpclient::Response& resp) -> base::Result<const httputil::Reply*> {
    if (resp.StatusCode != 200) {
      parserErr = base::Errorf("short link: HTTP %d", resp.StatusCode);
      return std::unexpected(parserErr);
    }
    std::string body;
    if (resp.Body) {
      auto read = base::ReadAll(*resp.Body, kShortLinkReplyBytes);
      if (read) body = std::move(*read);
    }
    if (body.size() > kShortLinkReplyBytes) body.resize(kShortLinkReplyBytes);
    if (reply.DecodeJSON(body)) {
      parserErr = base::New("short link: invalid response");
      return std::unexpected(parserErr);
    }
    return &reply;
  };
  base::Error err = HTTPClient->Do(callCtx, *cred, req, {httputil::WithCustomParser(parse)});
  cancel();
  if (err) {
    if (parserErr) return std::unexpected(parserErr);
    return std::unexpected(base::New("short link: request failed"));
  }
  if (reply.ShortLink.empty()) return std::unexpected(base::New("short link: invalid response"));
  return pre + reply.ShortLink;
}

void ImageShortLinkConfig::apply(const base::Context& ctx, GenerateImageResult& result) const {
  for (auto& img : result.Images) {
    if (img.URL.empty()) continue;
    auto shortURL = Shorten(ctx, img.URL);
    if (shortURL) {
      img.URL = std::move(*shortURL);
      continue;
    }
    const std::string message = "image short link unavailable: " + shortURL.error().Text();
    img.Warnings.push_back(message);
    result.Failures.push_back({.Index = img.Index, .Stage = std::string(StageShortLink), .Message = message});
    if (result.Err.empty()) result.Err = message;
  }
}

}  // namespace adk::extagent::toolpack::media

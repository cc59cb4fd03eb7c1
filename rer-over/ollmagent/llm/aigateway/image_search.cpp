// Image search through the gateway's chat path: found images with their pages and the provider's
// text, from Doubao (streamed or not) or Baidu (not streamed). Every call is a span and one
// observation of the request-duration histogram.
#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

base::Error imageSearchError(std::string code, std::string message) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

int imageSearchDimension(std::string_view text) {
  auto n = base::ParseInt(text, 32);
  return n ? static_cast<int>(*n) : 0;
}

// imageSearchSiteName is the page's site: website, else the anchor text, else the URL's host.
std::string imageSearchSiteName(const baiduImageSearchReference& r) {
  if (!r.Website.empty()) return r.Website;
  if (!r.WebAnchor.empty()) return r.WebAnchor;
  auto u = base::ParseURL(r.URL);
  return u ? u->host : std::string();
}

llm::ImageSearchImage fromBaiduImage(const baiduImageSearchReference& r) {
  return {.ID = base::Sprintf("%d", r.ID),
          .ImageURL = r.Image ? r.Image->URL : std::string(),
          .URL = r.URL,
          .Title = r.Title,
          .SiteName = imageSearchSiteName(r),
          .PublishTime = r.Date,
          .Width = r.Image ? imageSearchDimension(r.Image->Width) : 0,
          .Height = r.Image ? imageSearchDimension(r.Image->Height) : 0,
          .Watermark = "",
          .BlurDes = ""};
}

llm::ImageSearchImage fromDoubaoImage(const imageSearchReference& r) {
  llm::ImageSearchImage out{.ID = r.ID,
                            .ImageURL = "",
                            .URL = r.URL,
                            .Title = r.Title,
                            .SiteName = r.SiteName,
                            .PublishTime = r.PublishTime,
                            .Width = 0,
                            .Height = 0,
                            .Watermark = "",
                            .BlurDes = ""};
  if (r.Image) {
    out.ImageURL = r.Image->URL;
    out.Width = r.Image->Width;
    out.Height = r.Image->Height;
    out.Watermark = r.Image->Watermark;
    out.BlurDes = r.Image->BlurDes;
  }
  return out;
}

llm::ImageSearchImage fromStreamedImage(const llm::SearchReference& r) {
  return {.ID = r.ID,
          .ImageURL = r.URL,
          .URL = r.URL,
          .Title = r.Title,
          .SiteName = r.SiteName,
          .PublishTime = r.PublishTime,
          .Width = 0,
          .Height = 0,
          .Watermark = "",
          .BlurDes = ""};
}

template <class Ref, class To>
base::Result<llm::ImageSearchResponse> parseImageSearchShape(const Header& header, std::string_view body,
                                                             const base::Clock& clock, To to) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  auto r = base::record::Decode<searchResponse<Ref>>(body);
  if (!r) {
    e.Code = "GatewayError";
    e.Message = r.error().Text();
    e.InnerErr = r.error();
  } else if (r->Code != "Success") {
    e.Code = r->Code;
    e.Message = r->Message;
  } else if (r->Choices.empty()) {
    e.Code = "NoChoices";
    e.Message = "no choices";
  } else {
    const auto& first = r->Choices.front();
    llm::ImageSearchResponse out;
    out.Text = first.Text;
    for (const auto& ref : first.References) out.Images.push_back(to(ref));
    return out;
  }
  e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
  return std::unexpected(llm::NewError(std::move(e)));
}

class imageSearchModel final : public llm::ImageSearchModel {
 public:
  imageSearchModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  base::Result<llm::ImageSearchResponse> SearchImages(const base::Context& ctx,
                                                      const std::vector<llm::Message>& messages,
                                                      const llm::ImageSearchParameters& p) override {
    const base::Clock& clock = cli_->Clock();
    const base::Time start = clock.Now();
    auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
        ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
        {tracing::WithAttributes("llm.model", config_.Name(), "llm.provider", config_.Provider())});
    pkg::logs::WithContext(spanCtx)->Debugf("[ImageSearchModel] extendedArgs before buildRequest: %+v",
                                            formatArguments(p.ExtendedArguments));
    auto got = searchImages(spanCtx, messages, p);
    const base::Error err = got ? base::Error() : got.error();
    llm::metrics::ORBRequestDuration().Collect(std::chrono::duration<double>(clock.Now() - start).count(),
                                               {config_.Name() + "-search-api", imageSearchMetricCode(err)});
    if (err) span->RecordError(err);
    span->End();
    return got;
  }

 private:
  base::Result<llm::ImageSearchResponse> searchImages(const base::Context& ctx,
                                                      const std::vector<llm::Message>& messages,
                                                      const llm::ImageSearchParameters& p) {
    const std::string provider = config_.Provider();
    const bool stream = config_.SupportStream();
    if (stream && provider != "doubao")
      return std::unexpected(imageSearchError(
          "UnsupportedProvider", base::Sprintf("unsupported streaming image search provider %q", provider)));
    if (!stream && provider != "doubao" && provider != "baidu")
      return std::unexpected(imageSearchError(
          "UnsupportedProvider", base::Sprintf("unsupported image search provider %q", provider)));
    const std::string model = config_.GatewayModel();
    auto body = buildSearchBody({.Stream = stream,
                                 .ModelID = model,
                                 .Provider = provider,
                                 .TencentForm = false,
                                 .Messages = &messages,
                                 .Gateway = &p,
                                 .ExtendedArguments = &p.ExtendedArguments,
                                 .AnswerFlag = p.AnswerFlag});
    if (!body) return std::unexpected(body.error());
    if (stream) return requestImageSearchStream(ctx, std::move(*body), p);

    auto resp = cli_->Post(ctx, cli_->Endpoint() + std::string(ChatPath), std::move(*body), &p, nullptr);
    if (!resp) return std::unexpected(resp.error());
    auto text = base::ReadAll(*resp->Body);
    if (!text) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      e.HTTPCode = resp->StatusCode;
      e.InnerErr = text.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (provider == "baidu")
      return parseImageSearchShape<baiduImageSearchReference>(resp->Headers, *text, cli_->Clock(),
                                                              fromBaiduImage);
    return parseImageSearchShape<imageSearchReference>(resp->Headers, *text, cli_->Clock(), fromDoubaoImage);
  }

  base::Result<llm::ImageSearchResponse> requestImageSearchStream(const base::Context& ctx, std::string body,
                                                                  const llm::GatewayParameters& p) {
    auto reader = requestSearchStream(*cli_, ctx, std::move(body), p);
    if (!reader) return std::unexpected(reader.error());
    auto result = readImageSearchStream(ctx, **reader);
    (void)(*reader)->Close();  // the outcome is decided by what was read
    return result;
  }

  base::Result<llm::ImageSearchResponse> readImageSearchStream(const base::Context& ctx,
                                                               searchReader& reader) {
    for (;;) {
      auto chunk = reader.Read();
      if (!chunk) {
        if (base::Is(chunk.error(), base::ErrEOF))
          return std::unexpected(imageSearchError("EmptyImageSearchResults", "empty image search results"));
        return std::unexpected(chunk.error());
      }
      const ChatChoice& first =
          chunk->Choices.front();  // ParseResponse lets no chunk without choices through
      if (!first.References.empty()) {
        llm::ImageSearchResponse out;
        out.Text = first.Text;
        for (const auto& ref : first.References) out.Images.push_back(fromStreamedImage(ref));
        return out;
      }
      if (first.FinishReason == "stop") {
        pkg::logs::WithContext(ctx)->Warnf("gateway_image_search results is empty, msg: %+v",
                                           formatChatChunk(*chunk));
        return std::unexpected(imageSearchError("EmptyImageSearchResults", "empty image search results"));
      }
    }
  }

  std::shared_ptr<const Client> cli_;
  llm::ModelConfig config_;
};

}  // namespace

std::string imageSearchMetricCode(const base::Error& err) {
  if (!err) return "ok";
  if (const auto* e = base::As<llm::Error>(err); e && !e->Code.empty()) return e->Code;
  return "error";
}

std::shared_ptr<llm::ImageSearchModel> newImageSearchModel(std::shared_ptr<const Client> cli,
                                                           llm::ModelConfig cfg) {
  return std::make_shared<imageSearchModel>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

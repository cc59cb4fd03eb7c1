#include "rer-over/ollmagent/llm/openai/image.h"

#include "base/fmt.h"
#include "base/io.h"
#include "base/time.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/imageutil/sniff.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::openai {

namespace {

base::Error imageError(std::string code, std::string message, base::Error inner = {}) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.InnerErr = std::move(inner);
  return NewError(std::move(e));
}

// imageWrap is an OpenAIError carrying a failure's text and the failure itself.
base::Error imageWrap(const base::Error& failure) {
  return imageError("OpenAIError", failure.Text(), failure);
}

std::string imageSize(const ImageParameters& p) {
  return p.Width > 0 && p.Height > 0 ? base::Sprintf("%dx%d", p.Width, p.Height) : std::string();
}

}  // namespace

ImageGeneration::ImageGeneration(std::string endpoint, std::string token, std::string model,
                                 modelkit::TracerPtr tracer, Options opts)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      model_(std::move(model)),
      tracer_(tracer ? std::move(tracer) : std::make_shared<llm::NoopTracer>()),
      opts_(std::move(opts)) {}

base::Result<std::vector<std::shared_ptr<const Image>>> ImageGeneration::Text2Image(
    const base::Context& ctx, const ImageParameters& p) {
  ImageGenRequest req{.Model = model_,
                      .Prompt = p.Prompt,
                      .N = p.ImageNums > 0 ? p.ImageNums : 1,
                      .Size = imageSize(p),
                      .Quality = {},
                      .Style = {},
                      .ResponseFormat = "b64_json"};
  auto body = base::record::Marshal(req);
  if (!body) return std::unexpected(imageWrap(body.error()));
  return doImageRequest(ctx, endpoint_ + "/images/generations", std::move(*body), p.ProductName,
                        p.IntentionCode);
}

base::Result<std::vector<std::shared_ptr<const Image>>> ImageGeneration::Image2Image(
    const base::Context& ctx, const ImageParameters& p) {
  std::vector<const std::string*> inputs;
  if (!p.Image.empty()) inputs.push_back(&p.Image);
  for (const auto& img : p.Images) inputs.push_back(&img);
  if (inputs.empty())
    return std::unexpected(imageError("InvalidParameter", "image is required for image-to-image editing"));
  ImageEditRequest req{.Model = model_,
                       .Prompt = p.Prompt,
                       .Images = {},
                       .N = p.ImageNums > 0 ? p.ImageNums : 1,
                       .Size = imageSize(p),
                       .Quality = {},
                       .ResponseFormat = {}};
  req.Images.reserve(inputs.size());
  for (const std::string* img : inputs) {
    req.Images.push_back(
        {.ImageURL = "data:" + pkg::imageutil::DetectContentType(*img) + ";base64," + EncodeBase64(*img)});
  }
  auto body = base::record::Marshal(req);
  if (!body) return std::unexpected(imageWrap(body.error()));
  return doImageRequest(ctx, endpoint_ + "/images/edits", std::move(*body), p.ProductName, p.IntentionCode);
}

base::Result<std::vector<std::shared_ptr<const Image>>> ImageGeneration::doImageRequest(
    const base::Context& ctx, const std::string& url, std::string body, const std::string& productName,
    const std::string& intentionCode) const {
  const base::Clock& clock = opts_.Clock ? *opts_.Clock : base::RealClock();
  const base::Time start = clock.Now();
  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.model", model_, "llm.provider", std::string(LiveStreamCategory))});
  auto log = pkg::logs::WithContext(ctx);
  // The span ends when the call returns, with its failure recorded.
  auto done = [&span](base::Result<std::vector<std::shared_ptr<const Image>>> r,
                      base::Error spanErr = {}) -> base::Result<std::vector<std::shared_ptr<const Image>>> {
    if (spanErr) {
      span->RecordError(spanErr);
    } else if (!r) {
      span->RecordError(r.error());
    }
    span->End();
    return r;
  };

  auto req = http::NewRequest(spanCtx, "POST", url, std::move(body));
  if (!req) return done(std::unexpected(imageWrap(req.error())));
  req->Headers.Set("Content-Type", "application/json");
  req->Headers.Set("Authorization", "Bearer " + token_);

  tracer_->CollectLiveSSRIncrement(model_, LiveStreamCategory, productName, intentionCode);
  struct lowerOnReturn {
    const ImageGeneration* self;
    const std::string& product;
    const std::string& intention;
    ~lowerOnReturn() {
      self->tracer_->CollectLiveSSRDecrement(self->model_, LiveStreamCategory, product, intention);
    }
  } lower{this, productName, intentionCode};

  auto resp = userendpoint::Send(opts_, std::move(*req));
  if (!resp) {
    if (const auto* addr = base::As<http::AddrError>(resp.error()); addr && addr->Err == "private IP") {
      return done(std::unexpected(
          imageError("OpenAIError", std::string(userendpoint::PrivateEndpointMessage), resp.error())));
    }
    log->WithError(resp.error())->WithFields({"model", model_})->Error("OpenAIImageRequestFailed");
    return done(std::unexpected(imageWrap(resp.error())));
  }
  std::string text;
  if (resp->Body) {
    auto all = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();  // read whole, or failed: nothing more comes of it
    if (!all) return done(std::unexpected(imageWrap(all.error())));
    text = std::move(*all);
  }
  if (resp->StatusCode != 200) {
    log->WithFields({"model", model_, "status_code", int64_t(resp->StatusCode)})
        ->Error("OpenAIImageRequestFailed");
    llm::Error e;
    e.Code = "OpenAIError";
    e.Message = std::move(text);
    e.HTTPCode = resp->StatusCode;
    e.RetryAfterMs = RetryAfterMsFromHeader(&resp->Headers, clock);
    return done(std::unexpected(NewError(std::move(e))));
  }
  auto answer = base::record::Decode<ImageResponse>(text);
  if (!answer) return done(std::unexpected(imageWrap(answer.error())));
  if (answer->Error) {
    llm::Error e;
    e.Code = answer->Error->CodeText();
    e.Message = answer->Error->Message;
    e.RetryAfterMs = RetryAfterMsFromHeader(&resp->Headers, clock);
    return done(std::unexpected(NewError(std::move(e))),
                base::New(base::Sprintf("%s: %s", answer->Error->CodeText(), answer->Error->Message)));
  }
  if (answer->Data.empty()) return done(std::unexpected(imageError("NoImages", "no images returned")));
  log->Debugf("OpenAI image request completed, url=%s, model=%s, count=%d, elapsed=%v", url, model_,
              int64_t(answer->Data.size()), base::FormatDuration(clock.Now() - start));
  std::vector<std::shared_ptr<const Image>> images;
  images.reserve(answer->Data.size());
  for (const auto& d : answer->Data) {
    auto img = std::make_shared<Image>();
    if (!d.URL.empty()) {
      img->URL = d.URL;
    } else if (!d.B64JSON.empty()) {
      img->URL = "data:image/png;base64," + d.B64JSON;
    }
    images.push_back(std::move(img));
  }
  return done(std::move(images));
}

}  // namespace rer_over::ollmagent::llm::openai

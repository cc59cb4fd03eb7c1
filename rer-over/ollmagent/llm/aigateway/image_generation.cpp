// Image generation through the gateway: the v2 text-to-image service (one synchronous POST answered
// with artifacts) and the v3 generations service (answered with image data), whose image-to-image
// calls go to the v2 service.
#include <array>

#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v3.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/imageutil/sniff.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kImageV2Path = "/api/v2/aigc/text2images/create";
constexpr std::string_view kImageV3Path = "/api/v3/images/generations";
constexpr std::string_view kImageAPI = "image_api";
constexpr std::string_view kImageAPIV3 = "image_api_v3";

using ImageList = std::vector<std::shared_ptr<const llm::Image>>;

base::Error imageModelError(std::string code, std::string message) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

// imageDataURLPrefix is the data-URL prefix of the accepted sniffed types.
std::optional<std::string_view> imageDataURLPrefix(std::string_view sniffed) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPrefixes = {{
      {"image/png", "data:image/png;base64,"},
      {"image/jpeg", "data:image/jpeg;base64,"},
      {"image/gif", "data:image/gif;base64,"},
      {"image/webp", "data:image/webp;base64,"},
  }};
  for (const auto& [type, prefix] : kPrefixes) {
    if (sniffed == type) return prefix;
  }
  return std::nullopt;
}

// imageArguments is the argument map of a call: the call's arguments, the v2 seed, then the
// model's own hook.
nlohmann::ordered_json imageArguments(const llm::ModelConfig& cfg, const llm::ImageParameters& p,
                                      bool seedInMap) {
  auto m = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.LLMArguments) m[k] = *v;
  if (seedInMap && p.Seed) m["seed"] = *p.Seed;
  if (auto hook = cfg.BuildImageParamsFunc()) hook(m, p);
  return m;
}

base::Error encodingError(const base::Error& cause) {
  llm::Error e;
  e.Code = "GatewayError";
  e.Message = cause.Text();
  e.InnerErr = cause;
  return llm::NewError(std::move(e));
}

// readImageBody reads an answer whole; a failure is the gateway error of the read, which the call
// also records as its own.
base::Result<std::string> readImageBody(Response& resp, imageCall& call) {
  auto body = base::ReadAll(*resp.Body);
  if (body) return body;
  call.Fail(body.error());
  llm::Error e;
  e.Code = "GatewayError";
  e.Message = body.error().Text();
  e.InnerErr = body.error();
  return std::unexpected(llm::NewError(std::move(e)));
}

class imageGeneration final : public llm::ImageModel {
 public:
  imageGeneration(std::shared_ptr<const Client> cli, ImageModelConfig cfg, TracerPtr tracer)
      : cli_(std::move(cli)), config_(std::move(cfg)), tracer_(std::move(tracer)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<ImageList> Text2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    if (!config_.SupportText2Image())
      return std::unexpected(
          imageModelError("InvalidModel", "model does not support text to image: " + Name()));
    return generate(ctx, p);
  }

  base::Result<ImageList> Image2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    if (!config_.SupportImage2Image())
      return std::unexpected(
          imageModelError("InvalidModel", "model does not support image to image: " + Name()));
    if (p.Image.empty() && p.Images.empty())
      return std::unexpected(
          imageModelError("InvalidParameter", "image is required for image to image generation"));
    return generate(ctx, p);
  }

 private:
  base::Result<ImageList> generate(const base::Context& ctx, const llm::ImageParameters& p) {
    imageCall call(ctx, {.Cli = cli_.get(),
                         .Tracer = tracer_.get(),
                         .Model = config_.Name(),
                         .Provider = config_.Provider(),
                         .SpanName = "LLMGenerate",
                         .API = std::string(kImageAPI),
                         .Gateway = &p,
                         .Operation = std::nullopt});
    auto got = send(call, p);
    if (!got) call.Fail(got.error());
    call.Finish();  // after the answer's body was closed in send
    return got;
  }

  base::Result<ImageList> send(imageCall& call, const llm::ImageParameters& p) {
    auto log = pkg::logs::WithContext(call.Ctx());
    auto body = buildBody(p);
    if (!body) return std::unexpected(body.error());
    auto resp =
        cli_->Post(call.Ctx(), config_.Endpoint + std::string(kImageV2Path), std::move(*body), &p, nullptr);
    if (!resp) return std::unexpected(resp.error());
    call.Answered(resp->Headers);
    auto text = readImageBody(*resp, call);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse(call.Ctx(), resp->Headers, *text);
    if (!parsed) return std::unexpected(parsed.error());

    const imageUsage& u = parsed->Usage;
    call.Span().SetAttribute("llm.input_tokens", u.PromptTokens);
    call.Span().SetAttribute("llm.output_tokens", u.CompletionTokens);
    call.Span().SetAttribute("llm.cached_tokens", u.CachedTokens);
    call.Tokens({{"total_tokens", u.TotalTokens},
                 {"completion_tokens", u.CompletionTokens},
                 {"prompt_tokens", u.PromptTokens},
                 {"create_cache_tokens", u.CreateCacheTokens},
                 {"cached_tokens", u.CachedTokens}});

    ImageList images;
    for (const auto& a : parsed->Artifacts) {
      if (!a) continue;  // a null entry carries nothing to report
      if (a->Code == "Success") {
        images.push_back(
            std::make_shared<const llm::Image>(llm::Image{.URL = a->URL, .Seed = a->Extra.Seed}));
        continue;
      }
      log->Errorf("failed to generate image: code=%s message=%s", a->Code, a->Message);
    }
    return images;
  }

  base::Result<std::string> buildBody(const llm::ImageParameters& p) const {
    imageRequest req;
    req.Width = p.Width;
    req.Height = p.Height;
    if (p.ImageNums > 1) req.ImageNums = p.ImageNums;
    groupProvider gp{.Provider = config_.Provider(), .Model = config_.Name(), .LLMArguments = std::nullopt};
    if (auto args = argumentsJSON::From(imageArguments(config_, p, true)); !args.empty())
      gp.LLMArguments = std::move(args);
    req.GroupProvider.push_back(std::move(gp));
    req.SecText = secText::Of(p, 0);  // v2 never asks for answer flags
    req.Prompt = {p.Prompt};

    std::vector<std::string_view> inputs;
    if (!p.Image.empty()) inputs.push_back(p.Image);
    for (const auto& img : p.Images) inputs.push_back(img);
    for (std::string_view bytes : inputs) {
      const std::string sniffed = pkg::imageutil::DetectContentType(bytes);
      auto prefix = imageDataURLPrefix(sniffed);
      if (!prefix)
        return std::unexpected(imageModelError("InvalidImage", "invalid image mime type: " + sniffed));
      req.InputImages.push_back(inputImage{.ImageData = {.Prefix = *prefix, .Bytes = bytes}});
    }
    auto encoded = base::record::Marshal(req);
    if (!encoded) return std::unexpected(encodingError(encoded.error()));
    return encoded;
  }

  base::Result<ImageResponse> parse(const base::Context& ctx, const Header& header,
                                    std::string_view body) const {
    auto log = pkg::logs::WithContext(ctx);
    const base::Clock& clock = cli_->Clock();
    auto r = base::record::Decode<ImageResponse>(body);
    if (!r) {
      log->Errorf("json parse failed response: %s", body);
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.TaskID = header.Get("Aigc-Gateway-Taskid");
      e.RequestID = header.Get("X-Request-Id");
      e.InnerErr = r.error();
      e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
      return std::unexpected(llm::NewError(std::move(e)));
    }
    log->Infof("aigc image task id: %s", r->TaskID);
    llm::Error e;
    if (r->Code == "Success") {
      if (!r->Artifacts.empty()) return r;
      log->Errorf("no artifacts response: %s", body);
      e.Code = "NoChoices";
      e.Message = "no artifacts";
    } else {
      log->Errorf("unsuccessful response: %s", body);
      const Artifact* failed = nullptr;
      for (size_t i = 0; i < r->Artifacts.size(); ++i) {
        const auto& a = r->Artifacts[i];
        if (!a || a->Code == "Success") continue;
        log->Errorf("failed to generate image:idx=%v, code=%v, message=%v", i, a->Code, a->Message);
        if (!failed) failed = a.get();
      }
      e.Code = failed ? failed->Code : r->Code;
      e.Message = failed ? failed->Message : r->Message;
    }
    e.TaskID = r->TaskID;
    e.RequestID = header.Get("X-Request-Id");
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
    return std::unexpected(llm::NewError(std::move(e)));
  }

  std::shared_ptr<const Client> cli_;
  ImageModelConfig config_;
  TracerPtr tracer_;
};

class imageGenerationV3 final : public llm::ImageModel {
 public:
  imageGenerationV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg, TracerPtr tracer)
      : cli_(std::move(cli)), config_(std::move(cfg)), tracer_(std::move(tracer)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<ImageList> Text2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    if (!config_.SupportText2Image())
      return std::unexpected(
          imageModelError("InvalidModel", "model does not support text to image: " + Name()));
    imageCall call(ctx, {.Cli = cli_.get(),
                         .Tracer = tracer_.get(),
                         .Model = config_.Name(),
                         .Provider = config_.Provider(),
                         .SpanName = "LLMGenerate",
                         .API = std::string(kImageAPIV3),
                         .Gateway = &p,
                         .Operation = std::nullopt});
    auto got = send(call, p);
    if (!got) call.Fail(got.error());
    call.Finish();
    return got;
  }

  // Image2Image is served by the v2 service, which takes input images.
  base::Result<ImageList> Image2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    return newImageGeneration(cli_, config_, tracer_)->Image2Image(ctx, p);
  }

 private:
  base::Result<ImageList> send(imageCall& call, const llm::ImageParameters& p) {
    auto body = buildBody(p);
    if (!body) return std::unexpected(body.error());
    const PostOptions opts{.HandleAllNon200 = true, .ParseHTTPError = v3ErrorParser(cli_->Clock())};
    auto resp =
        cli_->Post(call.Ctx(), config_.Endpoint + std::string(kImageV3Path), std::move(*body), &p, &opts);
    if (!resp) return std::unexpected(resp.error());
    call.Answered(resp->Headers);
    auto text = readImageBody(*resp, call);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse(resp->Headers, *text);
    if (!parsed) return std::unexpected(parsed.error());

    if (const auto& u = parsed->Usage) {
      call.Span().SetAttribute("llm.input_tokens", u->PromptTokens);
      call.Span().SetAttribute("llm.output_tokens", u->CompletionTokens);
      call.Span().SetAttribute("llm.cached_tokens", u->PromptTokensDetails.CachedTokens);
      call.Tokens({{"total_tokens", u->TotalTokens},
                   {"completion_tokens", u->CompletionTokens},
                   {"prompt_tokens", u->PromptTokens},
                   {"reasoning_tokens", u->CompletionTokensDetails.ReasoningTokens},
                   {"cached_tokens", u->PromptTokensDetails.CachedTokens},
                   {"create_cache_tokens", u->PromptTokensDetails.CreateCacheTokens}});
    }
    ImageList images;
    for (const auto& d : parsed->Data) {
      if (d.URL.empty()) {
        pkg::logs::WithContext(call.Ctx())->Warnf("skip empty v3 image data, task_id=%s", parsed->TaskID);
        continue;
      }
      images.push_back(std::make_shared<const llm::Image>(llm::Image{.URL = d.URL, .Seed = d.Seed}));
    }
    return images;
  }

  base::Result<std::string> buildBody(const llm::ImageParameters& p) const {
    imageRequestV3 req;
    req.Model = v3ModelID(config_);
    req.Prompt = p.Prompt;
    req.N = p.ImageNums;
    if (p.Width > 0 && p.Height > 0) req.Size = base::Sprintf("%dx%d", p.Width, p.Height);
    req.Seed = p.Seed;
    if (auto args = argumentsJSON::From(imageArguments(config_, p, false)); !args.empty())
      req.ExtendedLLMArguments = std::move(args);
    req.SecText = secText::Of(p, p.AnswerFlag);
    auto encoded = base::record::Marshal(req);
    if (!encoded) return std::unexpected(encodingError(encoded.error()));
    return encoded;
  }

  base::Result<imageResponseV3> parse(const Header& header, std::string_view body) const {
    const base::Clock& clock = cli_->Clock();
    auto r = base::record::Decode<imageResponseV3>(body);
    llm::Error e;
    e.RequestID = header.Get("X-Request-Id");
    if (!r) {
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.TaskID = header.Get("Aigc-Gateway-Taskid");
      e.InnerErr = r.error();
    } else if (r->Error) {
      e.Code = r->Error->Code;
      e.Message = r->Error->Message;
      e.TaskID = r->TaskID;
    } else if (r->Data.empty()) {
      e.Code = "NoChoices";
      e.Message = "no image data";
      e.TaskID = r->TaskID;
    } else {
      return r;
    }
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
    return std::unexpected(llm::NewError(std::move(e)));
  }

  std::shared_ptr<const Client> cli_;
  ImageModelConfig config_;
  TracerPtr tracer_;
};

}  // namespace

std::shared_ptr<llm::ImageModel> newImageGeneration(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                    TracerPtr tracer) {
  return std::make_shared<imageGeneration>(std::move(cli), std::move(cfg), std::move(tracer));
}

std::shared_ptr<llm::ImageModel> newImageGenerationV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                      TracerPtr tracer) {
  return std::make_shared<imageGenerationV3>(std::move(cli), std::move(cfg), std::move(tracer));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

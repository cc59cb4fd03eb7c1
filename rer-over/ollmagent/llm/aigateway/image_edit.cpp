// Image editing through the gateway's v3 edits service: input images are sent as given, the edited
// images come back as artifacts with optional names, descriptions and bounding boxes.
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v3.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kImageEditPath = "/api/v3/images/edits";
constexpr std::string_view kImageEditAPI = "image_api_v3";

// editBoundingBox reads a box: four integers, bare or under "normalized". Anything else gives none.
std::optional<llm::ImageEditBoundingBox> editBoundingBox(std::string_view raw) {
  std::vector<int> list;
  if (!base::record::UnmarshalValue(raw, list) && list.size() == 4)
    return llm::ImageEditBoundingBox{.Normalized = std::move(list)};
  normalizedBox obj;
  if (!base::record::UnmarshalValue(raw, obj) && obj.Normalized.size() == 4)
    return llm::ImageEditBoundingBox{.Normalized = std::move(obj.Normalized)};
  return std::nullopt;
}

class imageEditV3 final : public llm::ImageEditModel {
 public:
  imageEditV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg, TracerPtr tracer)
      : cli_(std::move(cli)), config_(std::move(cfg)), tracer_(std::move(tracer)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<llm::ImageEditResult> EditImage(const base::Context& ctx,
                                               const llm::ImageEditRequest& req) override {
    if (base::Error invalid = llm::ValidateImageEditRequest(req)) {
      llm::Error e;
      e.Code = "InvalidModel";
      e.Message = invalid.Text();
      e.InnerErr = invalid;
      return std::unexpected(llm::NewError(std::move(e)));
    }
    imageCall call(ctx, {.Cli = cli_.get(),
                         .Tracer = tracer_.get(),
                         .Model = config_.Name(),
                         .Provider = config_.Provider(),
                         .SpanName = "LLMEditImage",
                         .API = std::string(kImageEditAPI),
                         .Gateway = &req.GatewayParameters,
                         .Operation = req.Operation});
    auto got = send(call, req);
    if (!got) call.Fail(got.error());
    call.Finish();  // after the answer's body was closed in send
    return got;
  }

 private:
  base::Result<llm::ImageEditResult> send(imageCall& call, const llm::ImageEditRequest& req) {
    std::string url = config_.Endpoint;
    if (url.ends_with('/')) url.pop_back();
    url += kImageEditPath;
    auto body = buildBody(req);
    if (!body) return std::unexpected(body.error());
    const PostOptions opts{.HandleAllNon200 = true, .ParseHTTPError = v3ErrorParser(cli_->Clock())};
    auto resp = cli_->Post(call.Ctx(), url, std::move(*body), &req.GatewayParameters, &opts);
    if (!resp) return std::unexpected(resp.error());
    call.Answered(resp->Headers);

    auto text = base::ReadAll(*resp->Body);
    if (!text) {
      call.Fail(text.error());
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      e.TaskID = resp->Headers.Get("Aigc-Gateway-Taskid");
      e.RequestID = resp->Headers.Get("X-Request-Id");
      e.HTTPCode = resp->StatusCode;
      e.InnerErr = text.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    auto result = parse(call.Ctx(), *resp, std::move(*text));
    if (!result) return result;
    if (result->Usage.TotalTokens > 0)
      call.Tokens({{"total_tokens", result->Usage.TotalTokens},
                   {"prompt_tokens", result->Usage.PromptTokens},
                   {"completion_tokens", result->Usage.CompletionTokens}});
    return result;
  }

  base::Result<std::string> buildBody(const llm::ImageEditRequest& req) const {
    imageEditRequestV3 body;
    body.Model = v3ModelID(config_);
    body.Prompt = req.Prompt;
    for (const auto& img : req.Images) body.Images.push_back({.ImageURL = img});
    if (req.Width > 0 && req.Height > 0) body.Size = base::Sprintf("%dx%d", req.Width, req.Height);
    llm::ArgumentMap args;
    args["watermark"] = req.Watermark;
    if (req.Seed) args["seed"] = *req.Seed;
    if (!base::TrimSpace(req.AspectRatio).empty()) args["aspect_ratio"] = req.AspectRatio;
    if (req.LayerDecomposition) args["layer_decomposition"] = true;
    body.ExtendedLLMArguments = argumentsJSON::From(args);
    body.SecText = secText::Of(req.GatewayParameters, 0);
    auto encoded = base::record::Marshal(body);
    if (!encoded) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = encoded.error().Text();
      e.InnerErr = encoded.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return encoded;
  }

  base::Result<llm::ImageEditResult> parse(const base::Context& ctx, const Response& resp,
                                           std::string body) const {
    const Header& header = resp.Headers;
    const base::Clock& clock = cli_->Clock();
    llm::Error e;
    e.RequestID = header.Get("X-Request-Id");
    e.HTTPCode = resp.StatusCode;
    auto r = base::record::Decode<imageEditResponseV3>(body);
    if (!r) {
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.TaskID = header.Get("Aigc-Gateway-Taskid");
      e.InnerErr = r.error();
      e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
      return std::unexpected(llm::NewError(std::move(e)));
    }
    e.TaskID = r->TaskID.empty() ? header.Get("Aigc-Gateway-Taskid") : r->TaskID;
    if (r->Error || r->Data.empty()) {
      e.Code = r->Error ? r->Error->Code : "NoChoices";
      e.Message = r->Error ? r->Error->Message : "no image edit data";
      e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
      return std::unexpected(llm::NewError(std::move(e)));
    }

    auto log = pkg::logs::WithContext(ctx);
    llm::ImageEditResult out;
    out.TaskID = r->TaskID;
    out.Model = r->Model;
    if (r->Usage) {
      out.Usage.PromptTokens = r->Usage->PromptTokens;
      out.Usage.CompletionTokens = r->Usage->CompletionTokens;
      out.Usage.TotalTokens = r->Usage->TotalTokens;
    }
    for (auto& d : r->Data) {
      if (base::TrimSpace(d.URL).empty() && base::TrimSpace(d.B64JSON).empty()) {
        log->Warnf("skip empty v3 image edit data, task_id=%s", r->TaskID);
        continue;
      }
      auto box = editBoundingBox(d.BoundingBox);
      if (!d.BoundingBox.empty() && !box)
        log->Warnf("drop unsupported v3 image edit bounding_box, task_id=%s", r->TaskID);
      out.Artifacts.push_back(llm::ImageEditArtifact{.URL = std::move(d.URL),
                                                     .B64JSON = std::move(d.B64JSON),
                                                     .Name = std::move(d.Name),
                                                     .Description = std::move(d.Description),
                                                     .BoundingBox = std::move(box),
                                                     .Seed = d.Seed});
    }
    if (out.Artifacts.empty()) {
      e.Code = "NoChoices";
      e.Message = "no usable image edit artifact";
      return std::unexpected(llm::NewError(std::move(e)));
    }
    out.RawResponse = std::move(body);
    return out;
  }

  std::shared_ptr<const Client> cli_;
  ImageModelConfig config_;
  TracerPtr tracer_;
};

}  // namespace

std::shared_ptr<llm::ImageEditModel> newImageEditV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                    TracerPtr tracer) {
  return std::make_shared<imageEditV3>(std::move(cli), std::move(cfg), std::move(tracer));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

// Video generation through the gateway as asynchronous tasks: CreateTask checks a request against
// the model's limits and submits it, GetTask polls the task.
#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/speech_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kVideoPath = "/api/v2/llm/video";
constexpr std::string_view kTaskResultPath = "/api/v2/task/result";

base::Error videoError(std::string code, std::string message) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

std::string normalizeVideoSize(std::string_view size) {
  std::string s = base::ToLower(base::TrimSpace(size));
  return s.empty() ? "720p" : s;
}

class videoGeneration final : public llm::VideoModel {
 public:
  videoGeneration(std::shared_ptr<const Client> cli, llm::ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<llm::VideoTask> CreateTask(const base::Context& ctx, const llm::VideoParameters& p) override {
    if (auto err = validateParameters(p)) return std::unexpected(err);
    auto body = buildRequest(p);
    if (!body) return std::unexpected(body.error());
    const PostOptions opts{.Async = true, .HandleAllNon200 = true};
    auto resp = cli_->Post(ctx, cli_->Endpoint() + std::string(kVideoPath), std::move(*body), &p, &opts);
    if (!resp) return std::unexpected(resp.error());

    llm::Error e;
    e.RequestID = resp->Headers.Get("X-Request-Id");
    e.HTTPCode = resp->StatusCode;
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&resp->Headers, cli_->Clock());
    auto text = base::ReadAll(*resp->Body);
    auto r = text ? base::record::Decode<videoTaskResponse>(*text)
                  : base::Result<videoTaskResponse>(std::unexpected(text.error()));
    if (!r) {
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.TaskID = resp->Headers.Get("Aigc-Gateway-Taskid");
      e.InnerErr = r.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (r->Code == "Success" && !r->TaskID.empty()) {
      pkg::logs::WithContext(ctx)->Infof(
          "[video_generation] create task succeeded: task_id=%s model=%s code=%s message=%s size=%s "
          "input_has_video=%v",
          r->TaskID, Name(), r->Code, r->Message, normalizeVideoSize(p.Size), !p.InputVideos.empty());
      return llm::VideoTask{.Code = r->Code, .Message = r->Message, .TaskID = r->TaskID};
    }
    if (r->Code == "Success") {
      e.Code = "GatewayError";
      e.Message = "网关返回了空的task_id";
    } else {
      e.Code = r->Code;
      e.Message = r->Message;
      e.TaskID = r->TaskID;
    }
    return std::unexpected(llm::NewError(std::move(e)));
  }

  base::Result<llm::VideoTaskResult> GetTask(const base::Context& ctx, std::string_view taskID,
                                             const llm::GatewayParameters& g) override {
    if (taskID.empty()) return std::unexpected(videoError("InvalidVideoParameter", "task_id is required"));
    auto resp = cli_->Get(
        ctx, cli_->Endpoint() + std::string(kTaskResultPath) + "?task_id=" + base::QueryEscape(taskID), &g);
    if (!resp) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = resp.error().Text();
      e.InnerErr = resp.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    llm::Error e;
    e.TaskID = std::string(taskID);
    e.RequestID = resp->Headers.Get("X-Request-Id");
    e.HTTPCode = resp->StatusCode;
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&resp->Headers, cli_->Clock());
    auto text = base::ReadAll(*resp->Body);
    if (!text) {
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      e.InnerErr = text.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    auto r = base::record::Decode<videoTaskResultResponse>(*text);
    if (!r) {
      if (resp->StatusCode != 200)
        return std::unexpected(parseDefaultHTTPError(resp->Headers, resp->StatusCode, *text, cli_->Clock()));
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.InnerErr = r.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (r->Code == "TaskNotCompleted") return mapVideoTaskResult(taskID, *r);
    if (resp->StatusCode == 200 && r->Code == "Success") {
      auto out = mapVideoTaskResult(taskID, *r);
      pkg::logs::WithContext(ctx)->Infof(
          "[video_generation] get task result: task_id=%s model=%s code=%s status=%s model_status=%s "
          "total_tokens=%d prompt_tokens=%d completion_tokens=%d video_count=%d",
          out.TaskID, Name(), out.Code, out.Status, out.ModelStatus, out.Usage.TotalTokens,
          out.Usage.PromptTokens, out.Usage.CompletionTokens, out.Choices.size());
      return out;
    }
    e.Code = r->Code;
    e.Message = r->Message;
    e.ExternalID = r->ExternalID;
    return std::unexpected(llm::NewError(std::move(e)));
  }

 private:
  base::Error validateParameters(const llm::VideoParameters& p) const {
    auto invalid = [](std::string message) {
      return videoError("InvalidVideoParameter", std::move(message));
    };
    const std::string size = normalizeVideoSize(p.Size);
    const auto sizes = config_.SupportOutputVideoSizes();
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
      return invalid(base::Sprintf("size %q is not supported by model %s", size, Name()));
    if (auto seconds = base::TrimSpace(p.Seconds); !seconds.empty()) {
      auto n = base::ParseInt(seconds);
      if (!n) return invalid("seconds must be an number");
      if (*n != -1 && (*n < config_.MinVideoSeconds() || *n > config_.MaxVideoSeconds()))
        return invalid(base::Sprintf("seconds must be between %d and %d: got %d", config_.MinVideoSeconds(),
                                     config_.MaxVideoSeconds(), *n));
    }
    if (static_cast<int>(p.ReferenceImages.size()) > config_.MaxVideoReferenceImages())
      return invalid(base::Sprintf("reference_images exceeds the model limit: got %d, max %d",
                                   p.ReferenceImages.size(), config_.MaxVideoReferenceImages()));
    if (static_cast<int>(p.InputVideos.size()) > config_.MaxVideoInputVideos())
      return invalid(base::Sprintf("input_videos exceeds the model limit: got %d, max %d",
                                   p.InputVideos.size(), config_.MaxVideoInputVideos()));
    if (static_cast<int>(p.AudioURLs.size()) > config_.MaxVideoInputAudios())
      return invalid(base::Sprintf("audios exceeds the model limit: got %d, max %d", p.AudioURLs.size(),
                                   config_.MaxVideoInputAudios()));
    if (!p.LastFrame.empty() && p.InputReference.empty())
      return invalid("last_frame requires input_reference");
    const bool visual = !p.InputReference.empty() || !p.ReferenceImages.empty() || !p.InputVideos.empty();
    if (!p.AudioURLs.empty() && !visual)
      return invalid("audios requires at least one reference image or input video");
    if (p.Prompt.empty() && !visual)
      return invalid("at least one of prompt, reference image, or input video is required");
    return {};
  }

  base::Result<std::string> buildRequest(const llm::VideoParameters& p) const {
    videoRequest req;
    req.Provider = config_.Provider();
    req.Model = config_.Name();
    req.Prompt = p.Prompt;
    req.InputReference = p.InputReference;
    req.LastFrame = p.LastFrame;
    req.ReferenceImages = p.ReferenceImages;
    req.ReturnLastFrame = p.ReturnLastFrame;
    for (const auto& v : p.InputVideos) req.InputVideos.push_back({.VideoURL = v});
    for (const auto& a : p.AudioURLs) req.AudioURLs.push_back({.URL = a});
    req.Size = normalizeVideoSize(p.Size);
    req.Seconds = std::string(base::TrimSpace(p.Seconds));
    req.Ratio = p.Ratio;
    req.SecText = {.From = p.From, .Scene = p.Scene};
    if (p.RetryStrategy)
      req.RetryStrategy =
          videoRetryStrategy{.RetryCount = p.RetryStrategy->RetryCount, .Timeout = p.RetryStrategy->Timeout};
    if (!p.ExtendedLLMArguments.empty())
      req.ExtendedLLMArguments = argumentsJSON::From(p.ExtendedLLMArguments);
    auto encoded = base::record::Marshal(req);
    if (!encoded) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = encoded.error().Text();
      e.InnerErr = encoded.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return encoded;
  }

  static llm::VideoTaskResult mapVideoTaskResult(std::string_view taskID, const videoTaskResultResponse& r) {
    llm::VideoTaskResult out;
    out.Model = r.Model;
    out.Status = r.Status;
    out.ModelStatus = r.ModelStatus;
    out.CreatedAt = r.CreatedAt;
    out.CompletedAt = r.CompletedAt;
    for (const auto& c : r.Choice)
      out.Choices.push_back(std::make_shared<const llm::Video>(
          llm::Video{.ID = c.VideoID, .URL = c.VideoURL, .LastFrameURL = c.LastFrameURL}));
    out.Size = r.Size;
    out.Seconds = r.Seconds;
    out.Usage.CompletionTokens = r.Usage.CompletionTokens;
    out.Usage.PromptTokens = r.Usage.PromptTokens;
    out.Usage.TotalTokens = r.Usage.TotalTokens;
    out.Usage.ReasoningTokens = r.Usage.ReasoningTokens;
    out.Usage.Credits = r.Usage.Credits;
    out.Usage.TaskID = r.Usage.TaskID;
    if (r.Usage.CacheTokens)
      out.Usage.CacheTokens = llm::CacheTokens{.CreateCacheTokens = r.Usage.CacheTokens->CreateCacheTokens,
                                               .CachedTokens = r.Usage.CacheTokens->CachedTokens};
    out.Code = r.Code;
    out.Message = r.Message;
    out.ExternalID = r.ExternalID;
    out.TaskID = r.TaskID.empty() ? std::string(taskID) : r.TaskID;
    return out;
  }

  std::shared_ptr<const Client> cli_;
  llm::ModelConfig config_;
};

}  // namespace

std::shared_ptr<llm::VideoModel> newVideoModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg) {
  return std::make_shared<videoGeneration>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

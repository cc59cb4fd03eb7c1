// Embeddings through the gateway: one request of texts (or the source value the model builds of
// them), one answer of vectors.
#include "base/io.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/speech_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kEmbeddingPath = "/api/v2/llm/embedding";

class embeddingGeneration final : public llm::EmbeddingModel {
 public:
  embeddingGeneration(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer)
      : cli_(std::move(cli)), config_(std::move(cfg)), tracer_(std::move(tracer)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<llm::EmbeddingResult> Embed(const base::Context& ctx,
                                           const llm::EmbeddingParameters& p) override {
    auto body = buildRequest(p);
    if (!body) return std::unexpected(body.error());
    const PostOptions opts{.HandleAllNon200 = true};
    auto resp = cli_->Post(ctx, config_.Endpoint + std::string(kEmbeddingPath), std::move(*body), &p, &opts);
    if (!resp) {
      pkg::logs::WithContext(ctx)->WithError(resp.error())->Error("embedding request failed");
      return std::unexpected(resp.error());
    }
    auto text = base::ReadAll(*resp->Body);
    if (!text) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      e.InnerErr = text.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    auto r = parseEmbeddingResponse(resp->Headers, *text);
    if (!r) return std::unexpected(r.error());
    llm::EmbeddingResult out;
    out.Vectors = std::move(r->Vectors);
    out.Usage.CompletionTokens = r->Usage.CompletionTokens;
    out.Usage.PromptTokens = r->Usage.PromptTokens;
    out.Usage.TotalTokens = r->Usage.TotalTokens;
    out.TaskID = r->TaskID;
    return out;
  }

 private:
  base::Result<std::string> buildRequest(const llm::EmbeddingParameters& p) const {
    auto args = nlohmann::ordered_json::object();
    if (auto build = config_.BuildEmbeddingParamsFunc()) build(args, p);
    embeddingRequest req;
    req.Provider = config_.Provider();
    req.Model = config_.Name();
    req.Version = config_.Version();
    if (auto source = config_.BuildEmbeddingSourceFunc()) {
      req.Source.Value = source(p.Source.value_or(std::vector<std::string>{}));
    } else if (p.Source) {
      req.Source.Value = *p.Source;
    }
    if (!args.empty()) req.ExtendedReqArguments = argumentsJSON::From(args);
    req.SecText = {.From = p.From, .Scene = p.Scene, .ExtraText = {}, .AnswerFlag = 0};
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

  base::Result<embeddingResponse> parseEmbeddingResponse(const Header& header, std::string_view body) const {
    llm::Error e;
    e.RequestID = header.Get("X-Request-Id");
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, cli_->Clock());
    auto r = base::record::Decode<embeddingResponse>(body);
    if (!r) {
      e.Code = "GatewayError";
      e.Message = r.error().Text();
      e.InnerErr = r.error();
      e.TaskID = header.Get("Aigc-Gateway-Taskid");
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (r->Code == "Success") return r;
    e.Code = r->Code;
    e.Message = r->Message;
    e.TaskID = r->TaskID;
    return std::unexpected(llm::NewError(std::move(e)));
  }

  std::shared_ptr<const Client> cli_;
  ModelConfig config_;
  TracerPtr tracer_;  // kept with the model as every gateway model of a sink does; embeddings report nothing
};

}  // namespace

base::Result<std::string> anyJSON::MarshalJSON() const {
  return base::record::Marshal(Value);
}

std::shared_ptr<llm::EmbeddingModel> newEmbeddingModel(std::shared_ptr<const Client> cli, ModelConfig cfg,
                                                       TracerPtr tracer) {
  return std::make_shared<embeddingGeneration>(std::move(cli), std::move(cfg), std::move(tracer));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

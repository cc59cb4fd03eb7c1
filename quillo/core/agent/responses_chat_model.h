// The chat model of user endpoints in the Responses form: one streamed POST to ENDPOINT/responses
// per call, its server-sent events turned back into partial messages (text, a refusal as text,
// reasoning summary and text, tool calls, finish reason and usage), with the model-call metrics of
// the model layer's tracer. An event names its item by id before its output index; arguments of no
// announced call are dropped (and logged), never a call of their own, and a call streamed without a
// call id gets one. The whole text of a ".done" event, an item or the final response adds what the
// deltas did not bring (the final response's items are known by their ids and call ids, not by
// their place in its list); such a repeat past the bound of one event is passed over, as the deltas
// hold it, and the answer as a whole is bounded (userendpoint::MaxAnswerBytes). An answer given
// whole as JSON reads as its stream would. A failure carries
// the endpoint's error object as its message; one that refuses the request, the key or the
// permission is not worth repeating (llm::ErrNotWorthRepeating), nor is an answer that cannot be
// read or that ends with nothing in it ("the model returned an empty answer").
// Requests go through the guarded client that refuses private addresses.
//
//   auto model = agent::NewResponsesChatModel("quillo_custom_ab", "https://llm.example/v1", key, &cfg);
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "quillo/core/models/clients.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;
namespace modelkit = ::rer_over::ollmagent::modelkit;

class ResponsesChatModel final : public llm::ChatModel {
 public:
  ResponsesChatModel(std::string endpoint, std::string token, std::string vendor, const llm::ModelConfig& cfg);

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return toolCallsProcessor_; }
  int64_t MaxContextTokens() const override { return maxContextTokens_; }
  int64_t MaxNewTokens() const override { return maxNewTokens_; }
  std::string Name() const override { return model_; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return reasoningContentMode_; }
  bool SupportMultimodal() const override { return true; }
  bool SupportReasoningInHistory() const override { return supportReasoningInHistory_; }
  std::string Vender() const override { return vendor_; }

  // SetTracer keeps the current tracer for null. Call before the model serves calls.
  void SetTracer(modelkit::TracerPtr tracer);
  // SetHTTPClient replaces the guarded client (tests that serve on loopback); null restores it.
  // Call before the model serves calls.
  void SetHTTPClient(rer_over::pkg::httpclient::HTTPClientPtr client) { client_ = std::move(client); }

  // buildRequest is the JSON body of one call.
  base::Result<std::string> buildRequest(const std::vector<llm::Message>& messages,
                                         const llm::Parameters& params) const;

 private:
  std::string endpoint_;
  std::string token_;
  std::string model_;
  std::string vendor_;
  int64_t maxNewTokens_ = 0;
  int64_t maxContextTokens_ = 0;
  bool supportReasoningInHistory_ = false;
  llm::ReasoningContentMode reasoningContentMode_;
  llm::ToolCallsProcessorPtr toolCallsProcessor_;
  modelkit::TracerPtr tracer_;
  rer_over::pkg::httpclient::HTTPClientPtr client_;
};

// NewResponsesChatModel fails for a blank endpoint ("endpoint is required for responses mode") or
// a null configuration ("model config is required for responses mode").
base::Result<std::shared_ptr<ResponsesChatModel>> NewResponsesChatModel(const std::string& vendor,
                                                                        const std::string& endpoint,
                                                                        const std::string& token,
                                                                        const llm::ModelConfig* config);

// ResponsesClient is the model client of the Responses form: chat models only.
class ResponsesClient final : public models::ModelClient {
 public:
  ResponsesClient(std::string vendor, std::string endpoint, std::string token)
      : vendor_(std::move(vendor)), endpoint_(std::move(endpoint)), token_(std::move(token)) {}

  llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) override;
  // GetTracer is the no-op tracer until one is set.
  modelkit::TracerPtr GetTracer() const override;
  std::string Vendor() const override { return vendor_; }

 private:
  std::string vendor_, endpoint_, token_;
};

}  // namespace quillo::core::agent

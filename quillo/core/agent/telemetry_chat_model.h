// The telemetry wrapper of the model clients of user endpoints: every chat call made through it is
// one outbound call in the app-server's metrics and, with the model-call metrics switched on, a
// request count, a duration, a time to first delta and token counts under the model name "custom".
//
//   modelkit::RegisterClient(agent::NewTelemetryDirectClient(vendor, endpoint, key, recorder));
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "quillo/core/models/clients.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;
namespace modelkit = ::rer_over::ollmagent::modelkit;

// The model-call metrics of user endpoints.
inline constexpr std::string_view MetricLLMRequestsTotal = "app_server_llm_requests_total";
inline constexpr std::string_view MetricLLMDurationSeconds = "app_server_llm_duration_seconds";
inline constexpr std::string_view MetricLLMTTFTSeconds = "app_server_llm_ttft_seconds";
inline constexpr std::string_view MetricLLMTokensTotal = "app_server_llm_tokens_total";

// TelemetryOptions: a null recorder is the no-op recorder; a null clock the real clock.
struct TelemetryOptions {
  std::shared_ptr<telemetry::Recorder> Recorder;
  bool CollectLLMMetrics = true;
  const base::Clock* Clock = nullptr;
};

// NewTelemetryClient wraps a model client: its chat models count their calls, every other model
// kind is the inner client's.
std::shared_ptr<models::ModelClient> NewTelemetryClient(modelkit::ClientPtr inner, TelemetryOptions opts);
// NewTelemetryChatModel wraps one chat model the same way.
llm::ChatModelPtr NewTelemetryChatModel(llm::ChatModelPtr inner, TelemetryOptions opts);
// NewTelemetryDirectClient is the direct client of an OpenAI-compatible or OpenRouter endpoint
// with the model-call metrics on.
std::shared_ptr<models::ModelClient> NewTelemetryDirectClient(const std::string& vendor,
                                                              const std::string& endpoint,
                                                              const std::string& token,
                                                              std::shared_ptr<telemetry::Recorder> recorder);

}  // namespace quillo::core::agent

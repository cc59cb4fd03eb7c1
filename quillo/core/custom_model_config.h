// A user-defined model's entry of the configuration file (llm.custom_models): apart from config.h,
// for what handles custom models without the rest of the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillo::core {

// DefaultStreamIdleTimeoutSeconds is how long a custom model's call waits for the next part of its
// answer when its entry names no bound.
inline constexpr int64_t DefaultStreamIdleTimeoutSeconds = 300;

// CustomModelConfig is one user-defined model (an entry of llm.custom_models).
struct CustomModelConfig {
  std::string Provider;
  std::string ModelName;
  std::string Endpoint;
  std::string APIKey;
  std::optional<bool> Reasoning;
  std::string ReasoningEffort;
  std::string ReasoningContentMode;
  std::string APIFormat;
  bool SupportMultimodal = false;
  // StreamIdleTimeoutSeconds (stream_idle_timeout_seconds) bounds how long a call waits for the
  // answer or its next part, after which the attempt ends with "no data from the model for N s"
  // and is tried again; 0 (left out) is DefaultStreamIdleTimeoutSeconds.
  int64_t StreamIdleTimeoutSeconds = 0;

  friend bool operator==(const CustomModelConfig&, const CustomModelConfig&) = default;
};

}  // namespace quillo::core

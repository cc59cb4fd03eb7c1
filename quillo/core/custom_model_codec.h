// A custom model's entry for the record codec (the entry's part of config_codec.h): what codes
// custom models, as the model methods' records do, without the rest of the configuration's.
#pragma once

#include "quillo/core/custom_model_config.h"
#include "quillo/protocol/codec.h"

namespace base::record {

template <>
struct RecordTraits<quillo::core::CustomModelConfig> {
  static constexpr std::string_view Name = "CustomModelConfig";
  static constexpr std::string_view TypeName = "models.CustomModelConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model_name", s.ModelName);
    v("endpoint", s.Endpoint);
    v("api_key", s.APIKey);
    v("reasoning", s.Reasoning, OmitEmpty);
    v("reasoning_effort", s.ReasoningEffort, OmitEmpty);
    v("reasoning_content_mode", s.ReasoningContentMode, OmitEmpty);
    v("api_format", s.APIFormat, OmitEmpty);
    v("support_multimodal", s.SupportMultimodal, OmitEmpty);
    v("stream_idle_timeout_seconds", s.StreamIdleTimeoutSeconds, OmitEmpty);
  }
};

}  // namespace base::record

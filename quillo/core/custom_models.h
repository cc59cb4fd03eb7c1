// The checks every model definition passes, and the store through which the model catalog keeps
// the user's custom models (llm.custom_models of the configuration file). They live beside the
// configuration because its validation applies them to every stored model; the model catalog
// (quillo/core/models) uses the same functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/core/config_fwd.h"
#include "quillo/protocol/methods.h"

namespace quillo::core {

// ModelRef names a model, with the settings a caller may pass along (the wire record).
using ModelRef = protocol::ModelRef;

// errInvalidModelSetting marks a refusal of a model's own settings (a missing name, an endpoint that
// is no URL, an unknown format): the caller's to mend, unlike a store that failed. The refusal's
// text is its own ("endpoint must be an absolute http(s) URL").
extern const base::Error errInvalidModelSetting;
// invalidModelSetting is a refusal of that kind with the given text.
base::Error invalidModelSetting(std::string text);

// NormalizeAPIFormat trims and lower-cases a wire format: "" gives "chat_completions";
// "chat_completions", "responses" and "anthropic" are accepted.
base::Result<std::string> NormalizeAPIFormat(std::string_view format);
// normalizeModelRef trims and lower-cases the provider, trims the model name (both required) and
// normalises a non-blank API format; everything else passes through.
base::Result<ModelRef> normalizeModelRef(const ModelRef& ref);
// validateEndpoint accepts an http or https URL with a host.
base::Error validateEndpoint(std::string_view endpoint);
// normalizeDirectModel checks a reference that names a user endpoint.
base::Result<ModelRef> normalizeDirectModel(const ModelRef& ref);
// normalizeCustomModel checks a user-defined model and returns its stored form.
base::Result<CustomModelConfig> normalizeCustomModel(const CustomModelConfig& m);
// normalizedEndpoint is the form in which two endpoints are compared: trimmed.
std::string normalizedEndpoint(std::string_view endpoint);

// CustomModelStore keeps the custom models of the configuration file.
class CustomModelStore {
 public:
  virtual ~CustomModelStore() = default;
  using Change = std::function<base::Result<std::vector<CustomModelConfig>>(std::vector<CustomModelConfig>)>;
  // ReadCustomModels returns the stored models, as a copy the caller may keep.
  virtual base::Result<std::vector<CustomModelConfig>> ReadCustomModels() = 0;
  // UpdateCustomModels applies change to the stored list under the store's lock, validates the
  // whole configuration with the new list, writes it and returns the list as stored. An error
  // of change comes back unchanged; no change fails with "custom model update is required".
  virtual base::Result<std::vector<CustomModelConfig>> UpdateCustomModels(const Change& change) = 0;
};

// The fixed errors of custom model checks, recognisable with base::Is also when wrapped.
extern const base::Error errModelAlreadyExists;     // "model already exists"
extern const base::Error errBuiltInModelsReadOnly;  // "built-in models cannot be modified"

}  // namespace quillo::core

#include "quillo/core/custom_models.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillo::core {

const base::Error errModelAlreadyExists = base::New("model already exists");
const base::Error errBuiltInModelsReadOnly = base::New("built-in models cannot be modified");
const base::Error errInvalidModelSetting = base::New("invalid model setting");

base::Error invalidModelSetting(std::string text) { return base::Wrap(std::move(text), {errInvalidModelSetting}); }

namespace {

bool validContentMode(std::string_view mode) {
  return mode.empty() || mode == "keep_all" || mode == "discard_all" || mode == "discard_previous_turns";
}

}  // namespace

base::Result<std::string> NormalizeAPIFormat(std::string_view format) {
  std::string f = base::ToLower(base::TrimSpace(format));
  if (f.empty()) return std::string("chat_completions");
  if (f == "chat_completions" || f == "responses" || f == "anthropic") return f;
  return std::unexpected(invalidModelSetting(
      base::Sprintf("invalid api_format %q (want chat_completions, responses or anthropic)", format)));
}

base::Result<ModelRef> normalizeModelRef(const ModelRef& ref) {
  ModelRef out = ref;
  out.Provider = base::ToLower(base::TrimSpace(ref.Provider));
  out.ModelName = std::string(base::TrimSpace(ref.ModelName));
  if (out.Provider.empty() || out.ModelName.empty()) {
    return std::unexpected(invalidModelSetting("provider and model_name are required"));
  }
  std::string_view format = base::TrimSpace(ref.APIFormat);
  if (format.empty()) return out;
  auto f = NormalizeAPIFormat(format);
  if (!f) return std::unexpected(f.error());
  out.APIFormat = *f;
  return out;
}

base::Error validateEndpoint(std::string_view endpoint) {
  auto u = base::ParseURL(endpoint);
  std::string scheme = u ? base::ToLower(u->scheme) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->host.empty()) {
    return invalidModelSetting("endpoint must be an absolute http(s) URL");
  }
  return {};
}

std::string normalizedEndpoint(std::string_view endpoint) { return std::string(base::TrimSpace(endpoint)); }

base::Result<ModelRef> normalizeDirectModel(const ModelRef& ref) {
  auto out = normalizeModelRef(ref);
  if (!out) return out;
  out->Endpoint = normalizedEndpoint(ref.Endpoint);
  if (auto err = validateEndpoint(out->Endpoint)) return std::unexpected(err);
  if (!validContentMode(ref.ReasoningContentMode)) {
    return std::unexpected(
        invalidModelSetting(base::Sprintf("invalid reasoning_content_mode %q", ref.ReasoningContentMode)));
  }
  return out;
}

base::Result<CustomModelConfig> normalizeCustomModel(const CustomModelConfig& m) {
  auto names = normalizeModelRef(ModelRef{.Provider = m.Provider, .ModelName = m.ModelName});
  if (!names) return std::unexpected(names.error());
  if (names->Provider == "quillo") return std::unexpected(errBuiltInModelsReadOnly);
  if (m.StreamIdleTimeoutSeconds < 0)
    return std::unexpected(invalidModelSetting("stream_idle_timeout_seconds: must not be negative"));
  std::string endpoint = normalizedEndpoint(m.Endpoint);
  if (auto err = validateEndpoint(endpoint)) return std::unexpected(err);
  auto direct = normalizeDirectModel(ModelRef{.Provider = m.Provider,
                                              .ModelName = m.ModelName,
                                              .Endpoint = endpoint,
                                              .APIKey = m.APIKey,
                                              .Reasoning = m.Reasoning,
                                              .ReasoningContentMode = m.ReasoningContentMode,
                                              .APIFormat = m.APIFormat,
                                              .SupportMultimodal = m.SupportMultimodal});
  if (!direct) return std::unexpected(direct.error());
  CustomModelConfig out = m;
  out.Provider = names->Provider;
  out.ModelName = names->ModelName;
  out.Endpoint = endpoint;
  out.APIFormat.clear();
  if (std::string_view format = base::TrimSpace(m.APIFormat); !format.empty()) {
    auto f = NormalizeAPIFormat(format);
    if (!f) return std::unexpected(f.error());
    out.APIFormat = *f;
  }
  return out;
}

}  // namespace quillo::core

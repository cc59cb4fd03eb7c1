#include "quillo/core/models/models.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::models {

namespace logs = ::rer_over::pkg::logs;

const base::Error errModelNotFound = base::New("model not found");
const base::Error errInvalidCustomModel = base::New("invalid custom model configuration");

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool validContentMode(std::string_view mode) {
  return mode.empty() || mode == "keep_all" || mode == "discard_all" || mode == "discard_previous_turns";
}

std::vector<ModelDescriptor> builtinFallback() {
  std::vector<ModelDescriptor> out(2);
  out[0].Ref.Provider = out[1].Ref.Provider = std::string(BuiltinProvider);
  out[0].Ref.ModelName = "pro";
  out[1].Ref.ModelName = "max";
  out[0].Source = out[1].Source = "builtin";
  return out;
}

// findModel: the index of the stored model with exactly this provider and model name.
std::optional<size_t> findModel(const std::vector<CustomModelConfig>& list, const ModelRef& ref) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Provider == ref.Provider && list[i].ModelName == ref.ModelName) return i;
  }
  return std::nullopt;
}

// normalizedNonBuiltin is the reference check shared by read, update and delete.
base::Result<ModelRef> normalizedNonBuiltin(const ModelRef& ref) {
  auto n = normalizeModelRef(ref);
  if (!n) return n;
  if (n->Provider == BuiltinProvider) return std::unexpected(errBuiltInModelsReadOnly);
  return n;
}

}  // namespace

// ---- normalisers

base::Result<std::string> NormalizeAPIFormat(std::string_view format) {
  std::string f = base::ToLower(format);
  if (f == "chat_completions" || f == "responses" || f == "anthropic") return f;
  return std::unexpected(
      base::Errorf("invalid api_format %q (want chat_completions, responses or anthropic)", format));
}

base::Result<ModelRef> normalizeModelRef(const ModelRef& ref) {
  ModelRef out = ref;
  out.Provider = base::ToLower(base::TrimSpace(ref.Provider));
  out.ModelName = trimmed(ref.ModelName);
  if (out.Provider.empty() || out.ModelName.empty()) {
    return std::unexpected(base::New("provider and model_name are required"));
  }
  std::string format = trimmed(ref.APIFormat);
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
    return base::New("endpoint must be an absolute http(s) URL");
  }
  return {};
}

base::Result<ModelRef> normalizeDirectModel(const ModelRef& ref) {
  auto out = normalizeModelRef(ref);
  if (!out) return out;
  out->Endpoint = trimmed(ref.Endpoint);
  if (auto err = validateEndpoint(out->Endpoint)) return std::unexpected(err);
  if (!validContentMode(ref.ReasoningContentMode)) {
    return std::unexpected(base::Errorf("invalid reasoning_content_mode %q", ref.ReasoningContentMode));
  }
  return out;
}

base::Result<CustomModelConfig> normalizeCustomModel(const CustomModelConfig& m) {
  auto names = normalizeModelRef(ModelRef{.Provider = m.Provider, .ModelName = m.ModelName});
  if (!names) return std::unexpected(names.error());
  if (names->Provider == BuiltinProvider) return std::unexpected(errBuiltInModelsReadOnly);
  std::string endpoint = trimmed(m.Endpoint);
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
  out.APIFormat = direct->APIFormat;
  if (trimmed(m.APIFormat).empty()) out.APIFormat.clear();
  return out;
}

base::Error applyModelUpdate(CustomModelConfig& m, const ModelUpdate& u) {
  if (u.Endpoint) {
    m.Endpoint = trimmed(*u.Endpoint);
    if (auto err = validateEndpoint(m.Endpoint)) return err;
  }
  if (u.APIKey) m.APIKey = *u.APIKey;
  if (u.Reasoning) m.Reasoning = *u.Reasoning;
  if (u.ReasoningContentMode) m.ReasoningContentMode = *u.ReasoningContentMode;
  if (u.APIFormat) m.APIFormat = *u.APIFormat;
  if (u.SupportMultimodal) m.SupportMultimodal = *u.SupportMultimodal;
  auto n = normalizeCustomModel(m);
  if (!n) return n.error();
  m = std::move(*n);
  return {};
}

base::Result<std::string> normalizeReasoningEffort(std::string_view effort) {
  std::string e = base::ToLower(base::TrimSpace(effort));
  if (e.empty() || e == "default") return std::string();
  static constexpr std::string_view known[] = {"minimal", "low", "medium", "high", "xhigh", "max"};
  if (std::find(std::begin(known), std::end(known), e) != std::end(known)) return e;
  return std::unexpected(base::Errorf("invalid reasoning_effort %q", e));
}

ModelDescriptor customDescriptor(const CustomModelConfig& m) {
  ModelDescriptor d;
  d.Ref.Provider = m.Provider;
  d.Ref.ModelName = m.ModelName;
  d.Ref.Endpoint = m.Endpoint;
  d.Ref.Reasoning = m.Reasoning;
  d.Ref.ReasoningContentMode = m.ReasoningContentMode;
  d.Ref.APIFormat = m.APIFormat;
  d.Ref.SupportMultimodal = m.SupportMultimodal;
  d.Source = "custom";
  d.Endpoint = m.Endpoint;
  d.APIKeyConfigured = !m.APIKey.empty();
  d.SupportMultimodal = m.SupportMultimodal;
  return d;
}

std::vector<ModelDescriptor> mergeModelDescriptors(const std::vector<ModelDescriptor>& first,
                                                   const std::vector<ModelDescriptor>& second) {
  std::vector<ModelDescriptor> out;
  std::map<std::string, size_t> at;
  auto identity = [](const ModelDescriptor& d) { return d.Ref.Provider + '\0' + d.Ref.ModelName; };
  for (const auto& d : first) {
    if (at.emplace(identity(d), out.size()).second) out.push_back(d);
  }
  for (const auto& d : second) {
    auto [it, fresh] = at.emplace(identity(d), out.size());
    if (fresh) {
      out.push_back(d);
    } else {
      out[it->second] = d;
    }
  }
  return out;
}

// ---- the catalog

ModelCatalog::ModelCatalog(const core::Config* cfg, ConfigSaver save, std::shared_ptr<CustomModelStore> store,
                           std::string_view clientType)
    : cfg_(cfg ? *cfg : core::DefaultConfig()),
      save_(std::move(save)),
      store_(std::move(store)),
      clientType_(base::ToLower(base::TrimSpace(clientType))) {
  if (clientType_.empty()) clientType_ = "quillo_perch";
}

std::shared_ptr<ModelCatalog> NewModelCatalog(const core::Config* cfg, ConfigSaver save,
                                              std::shared_ptr<CustomModelStore> store, std::string_view clientType) {
  return std::make_shared<ModelCatalog>(cfg, std::move(save), std::move(store), clientType);
}

void ModelCatalog::SetChatRequester(ChatRequester requester) {
  std::unique_lock g(mu_);
  chat_ = std::move(requester);
}

void ModelCatalog::refreshCustomModels() {
  if (!store_) return;
  auto list = store_->ReadCustomModels();
  if (!list) {
    logs::WithError(list.error())->Warn("model catalog: custom model refresh failed; using last known snapshot");
    return;
  }
  std::unique_lock g(mu_);
  cfg_.LLM.CustomModels = std::move(*list);
}

base::Error ModelCatalog::persist(const core::Config& cfg) {
  if (!save_) return {};
  return save_(cfg);
}

base::Result<std::vector<ModelDescriptor>> ModelCatalog::List() {
  auto custom = CustomModels();
  if (!custom) return custom;
  auto out = builtinFallback();
  out.insert(out.end(), custom->begin(), custom->end());
  return out;
}

base::Result<std::vector<ModelDescriptor>> ModelCatalog::CustomModels() {
  refreshCustomModels();
  std::shared_lock g(mu_);
  std::vector<ModelDescriptor> out;
  out.reserve(cfg_.LLM.CustomModels.size());
  for (const auto& m : cfg_.LLM.CustomModels) out.push_back(customDescriptor(m));
  return out;
}

base::Result<ModelDescriptor> ModelCatalog::Read(const ModelRef& ref) {
  auto n = normalizedNonBuiltin(ref);
  if (!n) return std::unexpected(n.error());
  refreshCustomModels();
  std::shared_lock g(mu_);
  auto i = findModel(cfg_.LLM.CustomModels, *n);
  if (!i) return std::unexpected(errModelNotFound);
  return customDescriptor(cfg_.LLM.CustomModels[*i]);
}

base::Result<ModelDescriptor> ModelCatalog::Create(const CustomModelConfig& m) {
  auto n = normalizeCustomModel(m);
  if (!n) return std::unexpected(n.error());
  const ModelRef key{.Provider = n->Provider, .ModelName = n->ModelName};
  std::unique_lock g(mu_);
  if (store_) {
    auto stored = store_->UpdateCustomModels(
        [&](std::vector<CustomModelConfig> list) -> base::Result<std::vector<CustomModelConfig>> {
          if (findModel(list, key)) return std::unexpected(errModelAlreadyExists);
          list.push_back(*n);
          return list;
        });
    if (!stored) return std::unexpected(stored.error());
    cfg_.LLM.CustomModels = std::move(*stored);
    return customDescriptor(*n);
  }
  if (findModel(cfg_.LLM.CustomModels, key)) return std::unexpected(errModelAlreadyExists);
  core::Config next = cfg_;
  next.LLM.CustomModels.push_back(*n);
  if (auto err = persist(next)) return std::unexpected(err);
  cfg_ = std::move(next);
  return customDescriptor(*n);
}

base::Result<ModelDescriptor> ModelCatalog::Update(const ModelRef& ref, const ModelUpdate& u) {
  auto n = normalizedNonBuiltin(ref);
  if (!n) return std::unexpected(n.error());
  if (u.Empty()) return std::unexpected(base::New("at least one update field is required"));
  std::unique_lock g(mu_);
  CustomModelConfig updated;
  if (store_) {
    auto stored = store_->UpdateCustomModels(
        [&](std::vector<CustomModelConfig> list) -> base::Result<std::vector<CustomModelConfig>> {
          auto i = findModel(list, *n);
          if (!i) return std::unexpected(errModelNotFound);
          if (auto err = applyModelUpdate(list[*i], u)) return std::unexpected(err);
          updated = list[*i];
          return list;
        });
    if (!stored) return std::unexpected(stored.error());
    cfg_.LLM.CustomModels = std::move(*stored);
    return customDescriptor(updated);
  }
  auto i = findModel(cfg_.LLM.CustomModels, *n);
  if (!i) return std::unexpected(errModelNotFound);
  core::Config next = cfg_;
  if (auto err = applyModelUpdate(next.LLM.CustomModels[*i], u)) return std::unexpected(err);
  updated = next.LLM.CustomModels[*i];
  if (auto err = persist(next)) return std::unexpected(err);
  cfg_ = std::move(next);
  return customDescriptor(updated);
}

base::Error ModelCatalog::Delete(const ModelRef& ref) {
  auto n = normalizedNonBuiltin(ref);
  if (!n) return n.error();
  std::unique_lock g(mu_);
  if (store_) {
    auto stored = store_->UpdateCustomModels(
        [&](std::vector<CustomModelConfig> list) -> base::Result<std::vector<CustomModelConfig>> {
          auto i = findModel(list, *n);
          if (!i) return std::unexpected(errModelNotFound);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
          return list;
        });
    if (!stored) return stored.error();
    cfg_.LLM.CustomModels = std::move(*stored);
    return {};
  }
  auto i = findModel(cfg_.LLM.CustomModels, *n);
  if (!i) return errModelNotFound;
  core::Config next = cfg_;
  next.LLM.CustomModels.erase(next.LLM.CustomModels.begin() + static_cast<std::ptrdiff_t>(*i));
  if (auto err = persist(next)) return err;
  cfg_ = std::move(next);
  return {};
}

base::Result<ModelRef> ModelCatalog::Validate(const ModelRef& requested) {
  if (!base::TrimSpace(requested.Endpoint).empty()) return normalizeDirectModel(requested);
  auto n = normalizeModelRef(requested);
  if (!n) return n;
  if (n->Provider == BuiltinProvider) return requested;
  refreshCustomModels();
  std::shared_lock g(mu_);
  if (!findModel(cfg_.LLM.CustomModels, *n)) return std::unexpected(errModelNotFound);
  return n;
}

}  // namespace quillo::core::models

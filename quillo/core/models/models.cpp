#include "quillo/core/models/models.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/account/gateway/gateway.h"
#include "quillo/core/config.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::models {

namespace logs = ::rer_over::pkg::logs;

const base::Error errModelNotFound = base::New("model not found");
const base::Error errInvalidCustomModel = base::New("invalid custom model configuration");

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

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

base::Error applyModelUpdate(CustomModelConfig& m, const ModelUpdate& u) {
  const std::string keyEndpoint = normalizedEndpoint(m.Endpoint);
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
  // The key was given for the old host; an update that moves the model elsewhere without a key of
  // its own leaves it without one rather than sending the old key to the new host.
  if (!u.APIKey && n->Endpoint != keyEndpoint) n->APIKey.clear();
  m = std::move(*n);
  return {};
}

base::Result<std::string> normalizeReasoningEffort(std::string_view effort) {
  std::string e = base::ToLower(base::TrimSpace(effort));
  if (e.empty() || e == "default") return std::string();
  static constexpr std::string_view known[] = {"minimal", "low", "medium", "high", "xhigh", "max"};
  if (std::find(std::begin(known), std::end(known), e) != std::end(known)) return e;
  return std::unexpected(invalidModelSetting(base::Sprintf("invalid reasoning_effort %q", e)));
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
    : cfg_(std::make_unique<core::Config>(cfg ? *cfg : core::DefaultConfig())),
      save_(std::move(save)),
      store_(std::move(store)),
      clientType_(account::gateway::normalizeGatewayClientType(clientType)),
      chatModels_(DefaultChatModels()),
      clock_(&base::RealClock()),
      clients_(&Clients()),
      constructors_(internal::completeConstructors({})) {
  const auto identity = account::gateway::IdentityFor(clientType_);
  backendIdentity_ = {identity.ProductName, identity.IntentionCode};
}

ModelCatalog::~ModelCatalog() = default;

std::shared_ptr<ModelCatalog> NewModelCatalog(const core::Config* cfg, ConfigSaver save,
                                              std::shared_ptr<CustomModelStore> store,
                                              std::string_view clientType) {
  return std::make_shared<ModelCatalog>(cfg, std::move(save), std::move(store), clientType);
}

void ModelCatalog::SetChatModelFactory(ChatModelFactory factory) {
  std::unique_lock g(mu_);
  chatModels_ = factory ? std::move(factory) : DefaultChatModels();
}

void ModelCatalog::SetClock(const base::Clock& clock) {
  std::unique_lock g(mu_);
  clock_ = &clock;
}

void ModelCatalog::refreshCustomModels() {
  if (!store_) return;
  auto list = store_->ReadCustomModels();
  if (!list) {
    logs::WithError(list.error())
        ->Warn("model catalog: custom model refresh failed; using last known snapshot");
    return;
  }
  std::unique_lock g(mu_);
  cfg_->LLM.CustomModels = std::move(*list);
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
  const auto& list = core::CustomModelsOf(*cfg_);
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(customDescriptor(m));
  return out;
}

base::Result<ModelDescriptor> ModelCatalog::Read(const ModelRef& ref) {
  auto n = normalizedNonBuiltin(ref);
  if (!n) return std::unexpected(n.error());
  refreshCustomModels();
  std::shared_lock g(mu_);
  auto i = findModel(core::CustomModelsOf(*cfg_), *n);
  if (!i) return std::unexpected(errModelNotFound);
  return customDescriptor(core::CustomModelsOf(*cfg_)[*i]);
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
    cfg_->LLM.CustomModels = std::move(*stored);
    return customDescriptor(*n);
  }
  if (findModel(core::CustomModelsOf(*cfg_), key)) return std::unexpected(errModelAlreadyExists);
  core::Config next = *cfg_;
  if (!next.LLM.CustomModels) next.LLM.CustomModels.emplace();
  next.LLM.CustomModels->push_back(*n);
  if (auto err = persist(next)) return std::unexpected(err);
  *cfg_ = std::move(next);
  return customDescriptor(*n);
}

base::Result<ModelDescriptor> ModelCatalog::Update(const ModelRef& ref, const ModelUpdate& u) {
  auto n = normalizedNonBuiltin(ref);
  if (!n) return std::unexpected(n.error());
  if (u.Empty()) return std::unexpected(invalidModelSetting("at least one update field is required"));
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
    cfg_->LLM.CustomModels = std::move(*stored);
    return customDescriptor(updated);
  }
  auto i = findModel(core::CustomModelsOf(*cfg_), *n);
  if (!i) return std::unexpected(errModelNotFound);
  core::Config next = *cfg_;
  if (auto err = applyModelUpdate((*next.LLM.CustomModels)[*i], u)) return std::unexpected(err);
  updated = (*next.LLM.CustomModels)[*i];
  if (auto err = persist(next)) return std::unexpected(err);
  *cfg_ = std::move(next);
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
    cfg_->LLM.CustomModels = std::move(*stored);
    return {};
  }
  auto i = findModel(core::CustomModelsOf(*cfg_), *n);
  if (!i) return errModelNotFound;
  core::Config next = *cfg_;
  next.LLM.CustomModels->erase(next.LLM.CustomModels->begin() + static_cast<std::ptrdiff_t>(*i));
  if (auto err = persist(next)) return err;
  *cfg_ = std::move(next);
  return {};
}

base::Result<ModelRef> ModelCatalog::Validate(const ModelRef& requested) {
  if (!base::TrimSpace(requested.Endpoint).empty()) return normalizeDirectModel(requested);
  auto n = normalizeModelRef(requested);
  if (!n) return n;
  if (n->Provider == BuiltinProvider) return n;
  refreshCustomModels();
  std::shared_lock g(mu_);
  const auto& list = core::CustomModelsOf(*cfg_);
  auto i = findModel(list, *n);
  if (!i) return std::unexpected(errModelNotFound);
  if (!n->SupportMultimodal) n->SupportMultimodal = list[*i].SupportMultimodal;
  return n;
}

}  // namespace quillo::core::models

#include "quillo/server/compactpolicy/compactpolicy.h"

#include <cstdlib>

#include "base/strings.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/sources/source.h"
#include "rer-over/modeltraffic/modeltraffic.h"
#include "rer-over/pkg/etcd/etcd.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::server::compactpolicy {

EtcdMorvikChatConfig EtcdMorvikChatConfig::Defaults() { return EtcdMorvikChatConfig(); }
CONFIG_RECORD_IMPL(EtcdMorvikChatConfig)

namespace {

namespace etcd = ::rer_over::pkg::etcd;
namespace sources = ::rer_over::configcenter::sources;
namespace configs = ::rer_over::configcenter::configs;
namespace logs = ::rer_over::pkg::logs;

constexpr std::string_view kCompactKey = "morvikchat";
constexpr std::string_view kScene = "QuilloPerch";
constexpr std::string_view kStrategy = "IMContextCompact";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

IMMemoryCompactConfig defaults() {
  return {DefaultThreshold, {std::string(DefaultProvider), std::string(DefaultModelName)}};
}

// newConfigSource builds the configuration-center source of kind "etcd" over the client.
base::Result<std::shared_ptr<sources::Source>> newConfigSource(
    const base::Context& ctx, std::shared_ptr<etcd::Client> client, std::string ns,
    std::function<std::string(const std::string&)> modify) {
  auto build = rer_over::configcenter::NewConfigSourceFactory(
      "etcd", {rer_over::configcenter::WithETCDClient(std::move(client)),
               rer_over::configcenter::WithNamespace(std::move(ns)),
               rer_over::configcenter::WithModifyConfigKeyFunc(std::move(modify))});
  if (!build) return std::unexpected(build.error());
  return (*build)(ctx);
}

void shutDown(const std::shared_ptr<sources::Source>& source) {
  if (auto* sd = dynamic_cast<sources::ShutDowner*>(source.get())) sd->ShutDown();
}

}  // namespace

std::vector<std::string> EtcdEndpointsFromEnv() {
  std::vector<std::string> out;
  for (auto part : base::Split(env("ETCD_ENDPOINTS"), ",")) {
    auto t = base::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string EtcdNamespaceFromEnv() {
  std::string ns = env("ETCD_NAMESPACE");
  if (!ns.empty() && ns.back() == '/') ns.pop_back();
  return ns;
}

std::string CCGroupFromEnv() {
  const std::string raw = env("CC_GROUP");
  std::string_view g = base::TrimSpace(raw);
  while (!g.empty() && g.front() == '/') g.remove_prefix(1);
  while (!g.empty() && g.back() == '/') g.remove_suffix(1);
  return std::string(g);
}

std::function<std::string(const std::string&)> ModifyKeyFunc(std::string group) {
  return [group = std::move(group)](const std::string& key) {
    if (group.empty() || (key != kCompactKey && key != "llm")) return key;
    return group + "/" + key;
  };
}

base::Result<std::shared_ptr<etcd::Client>> NewEtcdClient(const base::Context& ctx) {
  auto endpoints = EtcdEndpointsFromEnv();
  if (endpoints.empty()) return std::unexpected(base::New("ETCD_ENDPOINTS contains no usable endpoints"));
  etcd::Config cfg;
  cfg.Endpoints = endpoints;
  cfg.Username = env("ETCD_USER");
  cfg.Password = env("ETCD_PASSWORD");
  cfg.DialTimeout = std::chrono::seconds(30);
  cfg.DialBlock = true;
  std::string cert = env("ETCD_CERTFILE"), key = env("ETCD_KEYFILE"), ca = env("ETCD_TRUSTEDCACAFILE");
  if (!cert.empty() && !key.empty() && !ca.empty()) {
    cfg.CertFile = cert;
    cfg.KeyFile = key;
    cfg.TrustedCAFile = ca;
  }
  // An https:// first endpoint without the three files verifies against the system's roots, which
  // the HTTP client does by default.
  return etcd::New(ctx, std::move(cfg));
}

base::Result<std::shared_ptr<EtcdCompactPolicy>> NewEtcdCompactPolicy(const base::Context& ctx) {
  if (base::TrimSpace(env("ETCD_ENDPOINTS")).empty()) return std::shared_ptr<EtcdCompactPolicy>();
  auto client = NewEtcdClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto source = newConfigSource(ctx, *client, EtcdNamespaceFromEnv(), ModifyKeyFunc(CCGroupFromEnv()));
  if (!source) {
    (void)(*client)->Close();
    return std::unexpected(source.error());
  }
  auto var = (*source)->GetCustomerConfig(kCompactKey, EtcdMorvikChatConfig());
  if (!var) {
    shutDown(*source);
    (void)(*client)->Close();
    return std::unexpected(var.error());
  }
  auto p = std::make_shared<EtcdCompactPolicy>();
  p->source = *source;
  p->compactVar = *var;
  p->client = *client;
  p->last_ = p->Current();
  return p;
}

EtcdCompactPolicy::~EtcdCompactPolicy() = default;

IMMemoryCompactConfig EtcdCompactPolicy::Current() const {
  if (!source) return {};
  IMMemoryCompactConfig out = defaults();
  if (compactVar) {
    auto v = std::dynamic_pointer_cast<const EtcdMorvikChatConfig>(compactVar->Latest());
    if (v && v->Compact.IMCompactThreshold > 0) out.TokenThreshold = v->Compact.IMCompactThreshold;
  }
  if (auto llm = source->GetLLMConfig()) {
    const auto& scenes = llm->ModelTraffic.Scenes;
    auto scene = scenes.find(std::string(kScene));
    if (scene != scenes.end() && scene->second.contains(std::string(kStrategy))) {
      auto models = rer_over::modeltraffic::GetModels(llm->ModelTraffic, "", "", kScene, kStrategy);
      std::string model(base::TrimSpace(models.NoThink));
      if (model.empty()) model = std::string(base::TrimSpace(models.Think));
      if (!model.empty()) out.Model.ModelName = model;
    }
  }
  return out;
}

IMMemoryCompactConfig EtcdCompactPolicy::Last() const {
  std::lock_guard g(mu_);
  return last_;
}

void EtcdCompactPolicy::Close() {
  if (source) shutDown(source);
  if (client) (void)client->Close();
}

void RunEtcdCompactPolicyWatcher(const base::Context& ctx, const std::shared_ptr<EtcdCompactPolicy>& policy,
                                 const std::shared_ptr<IMMemoryCompactConfigSetter>& processor,
                                 base::Duration interval, const base::Clock& clock) {
  if (!policy || !processor) return;
  while (!clock.Sleep(ctx, interval)) {
    IMMemoryCompactConfig cur = policy->Current();
    {
      std::lock_guard g(policy->mu_);
      if (cur == policy->last_) continue;
      policy->last_ = cur;
    }
    processor->SetIMMemoryCompactConfig(cur.TokenThreshold, cur.Model.Provider, cur.Model.ModelName);
    logs::Infof("app-server: IM compact etcd policy reloaded (threshold=%d, model=%s)", cur.TokenThreshold,
                cur.Model.ModelName);
  }
}

base::Error RemoteCompactPolicy::reload(const base::Context& ctx) {
  if (!client) return {};
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto p = client->GetIMCompactPolicy(rctx);
  cancel();
  if (!p) return p.error();
  std::string model(base::TrimSpace(p->ModelName));
  if (p->Threshold <= 0 || model.empty()) return {};
  std::lock_guard g(mu_);
  last_ = {p->Threshold, {std::string(DefaultProvider), model}};
  return {};
}

IMMemoryCompactConfig RemoteCompactPolicy::Last() const {
  std::lock_guard g(mu_);
  return last_;
}

void RunRemoteCompactPolicyWatcher(const base::Context& ctx,
                                   const std::shared_ptr<RemoteCompactPolicy>& policy,
                                   const std::shared_ptr<IMMemoryCompactConfigSetter>& processor,
                                   base::Duration interval, const base::Clock& clock) {
  if (!policy || !processor) return;
  if (auto err = policy->reload(ctx)) {
    logs::Warnf("app-server: IM compact remote policy initial reload failed: %v", err);
  } else {
    auto last = policy->Last();
    if (last.TokenThreshold > 0 && !last.Model.ModelName.empty()) {
      processor->SetIMMemoryCompactConfig(last.TokenThreshold, last.Model.Provider, last.Model.ModelName);
      logs::Infof("app-server: IM compact remote policy loaded (threshold=%d, model=%s)", last.TokenThreshold,
                  last.Model.ModelName);
    }
  }
  while (!clock.Sleep(ctx, interval)) {
    auto before = policy->Last();
    if (auto err = policy->reload(ctx)) {
      logs::Warnf("app-server: IM compact remote policy reload failed: %v", err);
      continue;
    }
    auto last = policy->Last();
    if (last == before) continue;
    processor->SetIMMemoryCompactConfig(last.TokenThreshold, last.Model.Provider, last.Model.ModelName);
    logs::Infof("app-server: IM compact remote policy reloaded (threshold=%d, model=%s)", last.TokenThreshold,
                last.Model.ModelName);
  }
}

}  // namespace quillo::server::compactpolicy

#include "rer-over/configcenter/sources/etcd/etcd_source.h"

#include <time.h>

#include <chrono>

#include "base/fmt.h"
#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/i18n.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/model_registry.h"
#include "rer-over/configcenter/configs/objectstorage.h"
#include "rer-over/configcenter/configs/privilegecenter.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/configs/websearch.h"
#include "rer-over/configcenter/utils/decrypt.h"
#include "rer-over/objectstorage/errs/errs.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::configcenter::sources::etcd {

namespace logs = ::rer_over::pkg::logs;

namespace {

constexpr auto kFirstReadBound = std::chrono::seconds(30);

// One lock for every center guards the shut-down marks.
std::mutex& shutdownLock() {
  static std::mutex mu;
  return mu;
}

const base::Error& errAlreadyShutdown() {
  static const base::Error err = base::New("etcd already shutdown");
  return err;
}

// keyName is the key without ConfigPrefix (keys reach the source without the namespace).
std::string keyName(const std::string& key) {
  return key.size() >= ConfigPrefix.size() ? key.substr(ConfigPrefix.size()) : std::string();
}

// watchTime is the local time as the watch metadata carries it: date, time with fractional
// seconds, zone offset and name, then the monotonic reading.
std::string watchTime() {
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  auto nanos = duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  tm local{};
  localtime_r(&secs, &local);
  char date[64], zone[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z %Z", &local);
  double mono = duration<double>(steady_clock::now() - start).count();
  return base::Sprintf("%s.%09d %s m=+%.9f", date, static_cast<int64_t>(nanos), zone, mono);
}

}  // namespace

base::Error TOMLDecode(std::string_view document, configs::DefaultValue& rec) {
  return rec.DecodeTOML(document);
}

WatchOptions WithDecoder(DecodeFunc decoder) {
  return [decoder = std::move(decoder)](WatchOption& o) { o.Decoder = decoder; };
}

// ---- Client ----------------------------------------------------------------------------------------

Client::Client(std::shared_ptr<etcdv3::Client> client, const std::string& ns) : clientV3(std::move(client)) {
  if (ns.empty()) {
    KV = clientV3;
    Watcher = clientV3;
  } else {
    KV = etcdv3::NewKVNamespace(clientV3, ns);
    Watcher = etcdv3::NewWatcherNamespace(clientV3, ns);
  }
}

etcdv3::WatchChan Client::Watch(const base::Context& ctx, const etcdv3::OpOptions& extra) {
  etcdv3::OpOptions opts = extra;
  opts.Prefix = true;
  opts.CreatedNotify = true;
  opts.Metadata.emplace_back("_watch_time", watchTime());
  return Watcher->Watch(ctx, ConfigPrefix, opts);
}

base::Result<etcdv3::GetResponse> Client::Get(const base::Context& ctx, std::string_view key,
                                              const etcdv3::OpOptions& opts) {
  return KV->Get(ctx, key, opts);
}

base::Result<etcdv3::PutResponse> Client::Put(const base::Context& ctx, std::string_view key,
                                              std::string_view value, const etcdv3::OpOptions& opts) {
  return KV->Put(ctx, key, value, opts);
}

base::Result<etcdv3::DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                                    const etcdv3::OpOptions& opts) {
  return KV->Delete(ctx, key, opts);
}

base::Error Client::Close() { return Watcher->Close(); }

void Client::close() {
  if (auto err = clientV3->Close()) logs::Errorf("[ETCD] action:close etcd client failed: %s", err);
}

// ---- ConfigValue -----------------------------------------------------------------------------------

ConfigValue::ConfigValue(std::string name, configs::DefaultValuePtr prototype, DecodeFunc decode)
    : type_(typeid(*prototype)), name_(std::move(name)), prototype_(prototype), decode_(std::move(decode)) {
  value_.store(std::move(prototype));
}

base::Result<std::shared_ptr<ConfigValue>> ConfigValue::New(std::string name,
                                                            const configs::DefaultValue& value,
                                                            const std::vector<WatchOptions>& opts) {
  configs::DefaultValuePtr def = value.Default();
  if (!def) return std::unexpected(base::New("value must be a pointer"));
  if (std::type_index(typeid(*def)) != std::type_index(typeid(value)))
    return std::unexpected(base::New("incompatible type"));
  WatchOption o{.Decoder = TOMLDecode};
  for (const auto& f : opts)
    if (f) f(o);
  if (!o.Decoder) o.Decoder = TOMLDecode;
  return std::shared_ptr<ConfigValue>(new ConfigValue(std::move(name), std::move(def), std::move(o.Decoder)));
}

void ConfigValue::update(std::string_view document) {
  // Every update starts from the defaults: a field missing from the document gets its default.
  configs::DefaultValuePtr rec = prototype_->Default();
  if (auto err = decode_(document, *rec)) {
    logs::Errorf("service config[%s] decode failed: %s", name_, err);
    return;
  }
  if (auto err = utils::DecryptObject(*rec)) {
    logs::WithError(err)->Errorf("service config [%s] decrypt failed", name_);
    return;
  }
  if (const auto* v = dynamic_cast<const configs::ValidatedValue*>(rec.get())) {
    if (auto err = v->Validate()) {
      logs::WithError(err)->Errorf("service config [%s] validate failed", name_);
      return;
    }
  }
  configs::ConstDefaultValuePtr fresh = rec;
  value_.store(fresh);
  // The one slot holds the newest record: an unread older one is replaced, so a reader that comes
  // late still gets the current record and not a stale one.
  std::lock_guard g(notifyMu_);
  (void)updateC_.TryRecv();
  updateC_.TrySend(std::move(fresh));
}

// ---- EtcdV3ConfigCenter ----------------------------------------------------------------------------

EtcdV3ConfigCenter::EtcdV3ConfigCenter(const base::Context& ctx, std::shared_ptr<Client> client,
                                       std::string ns)
    : client_(std::move(client)), namespace_(std::move(ns)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

base::Result<std::shared_ptr<EtcdV3ConfigCenter>> EtcdV3ConfigCenter::New(const base::Context& ctx,
                                                                          std::shared_ptr<Client> client,
                                                                          std::string ns) {
  std::shared_ptr<EtcdV3ConfigCenter> c(new EtcdV3ConfigCenter(ctx, std::move(client), std::move(ns)));
  auto [readCtx, cancel] = base::WithTimeout(c->ctx_, kFirstReadBound);
  auto resp = c->client_->Get(readCtx, ConfigPrefix, {.Prefix = true});
  cancel();
  if (!resp) {
    c->cancel_();
    return std::unexpected(resp.error());
  }
  {
    std::lock_guard g(c->configsLock_);
    c->load(*resp, false);
  }
  c->task_ = std::jthread([raw = c.get()] { raw->Watch(); });
  return c;
}

EtcdV3ConfigCenter::~EtcdV3ConfigCenter() { Shutdown(); }

base::Result<std::shared_ptr<Client>> EtcdV3ConfigCenter::GetClient() const {
  std::lock_guard g(shutdownLock());
  if (client_->isShutdown) return std::unexpected(errAlreadyShutdown());
  return client_;
}

void EtcdV3ConfigCenter::load(const etcdv3::GetResponse& resp, bool update) {
  std::map<std::string, std::string> seen;
  for (const auto& kv : resp.Kvs) {
    std::string name = keyName(kv.Key);
    seen[name] = kv.Value;
    cachedValues_[name] = kv.Value;
    if (!update) continue;
    if (auto it = configVars_.find(name); it != configVars_.end()) it->second->update(kv.Value);
  }
  if (update) {
    // A key that was deleted while no watch ran is missing from the full read: treat it as the
    // delete event the watch would have delivered, so its record returns to the defaults.
    for (auto it = cachedValues_.begin(); it != cachedValues_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto var = configVars_.find(it->first); var != configVars_.end()) var->second->update("");
      it = cachedValues_.erase(it);
    }
  }
  readRevision_ = resp.Header.Revision;
}

base::Result<std::shared_ptr<ConfigVar>> EtcdV3ConfigCenter::RegisterConfig(
    const std::string& name, const configs::DefaultValue& value, const std::vector<WatchOptions>& opts) {
  std::shared_ptr<ConfigValue> cv;
  {
    std::unique_lock g(configsLock_);
    if (auto it = configVars_.find(name); it != configVars_.end()) {
      auto existing = it->second;
      g.unlock();
      if (existing->Type() == std::type_index(typeid(value))) return existing;
      return std::unexpected(base::New("config key already registered with an incompatible type"));
    }
    auto created = ConfigValue::New(name, value, opts);
    if (!created) return std::unexpected(created.error());
    cv = *created;
    configVars_[name] = cv;
    if (auto it = cachedValues_.find(name); it != cachedValues_.end()) cv->update(it->second);
  }
  if (auto rec = cv->Latest()) {
    if (const auto* v = dynamic_cast<const configs::ValidatedValue*>(rec.get())) {
      if (auto err = v->Validate())
        logs::Errorf("[ETCD] action: verify config[%s] falied, details=[%s]", name, err.Text());
    }
  }
  return cv;
}

bool EtcdV3ConfigCenter::pause() {
  std::unique_lock g(stopMu_);
  return !stopCv_.wait_for(g, std::chrono::seconds(1), [&] { return stopping_; });
}

void EtcdV3ConfigCenter::Watch() {
  for (bool first = true;; first = false) {
    if (ctx_.Err()) break;  // the owner's context ended: as a shutdown
    auto client = GetClient();
    if (!client) {
      if (base::Is(client.error(), errAlreadyShutdown())) break;
      if (!pause()) break;
      continue;
    }
    if (!first) {
      // A watch ended: read everything again so that nothing missed while no watch ran is lost.
      auto resp = (*client)->Get(ctx_, ConfigPrefix, {.Prefix = true});
      if (!resp) {
        if (!pause()) break;
        continue;
      }
      std::lock_guard g(configsLock_);
      load(*resp, true);
    }
    int64_t from;
    {
      std::lock_guard g(configsLock_);
      from = readRevision_ + 1;
    }
    watch(*client, from);
  }
  logs::Infof("etcd client shutdown");
}

void EtcdV3ConfigCenter::watch(const std::shared_ptr<Client>& client, int64_t fromRevision) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The watch resumes right after the last full read, so a change made between that read and
  // this watch is delivered by the watch itself.
  auto ch = client->Watch(ctx, {.Revision = fromRevision});
  for (;;) {
    auto resp = ch.Recv(ctx);
    if (!resp) break;  // closed, or the watch's context ended
    if (auto err = resp->Err()) {
      logs::Errorf("[ETCD] action:watch event:prefix[%s]config  result:watch failed: %s", ConfigPrefix, err);
      cancel();
      return;
    }
    if (resp->Created) logs::Infof("[ETCD] action:watch event:prefix:%s  created", ConfigPrefix);
    for (const auto& ev : resp->Events) {
      std::string name = keyName(ev.Kv.Key);
      if (ev.Type == etcdv3::EventType::Put) {
        logs::Infof("[ETCD] action:load config  event:config[%s] result:updated, rev=%d", name,
                    ev.Kv.ModRevision);
      } else {
        logs::Infof("[ETCD] action:load config  event:config[%s] result:deleted, rev=%d", name,
                    ev.Kv.ModRevision);
      }
      std::lock_guard g(configsLock_);
      if (auto it = configVars_.find(name); it != configVars_.end()) it->second->update(ev.Kv.Value);
      // A deleted key is forgotten, so a later registration starts from the defaults.
      if (ev.Type == etcdv3::EventType::Put) {
        cachedValues_[name] = ev.Kv.Value;
      } else {
        cachedValues_.erase(name);
      }
      // Events are applied: the next watch may resume after them.
      if (ev.Kv.ModRevision > readRevision_) readRevision_ = ev.Kv.ModRevision;
    }
  }
  logs::Infof("[ETCD] action:watch  event:prefix[%s] result:watch done", ConfigPrefix);
  cancel();
}

void EtcdV3ConfigCenter::Shutdown() {
  {
    std::lock_guard g(shutdownLock());
    if (!client_->isShutdown) {
      client_->isShutdown = true;
      logs::Infof("client[%p] closed", client_.get());
      client_->close();
      logs::Errorf("client shutdown");
    }
  }
  {
    std::lock_guard g(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cancel_) cancel_();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// ---- ETCDSource ------------------------------------------------------------------------------------

namespace {

template <class T>
std::shared_ptr<const T> latestOf(const std::shared_ptr<ConfigVar>& var) {
  // Registration stores a record of the registered type and every update keeps it.
  return std::static_pointer_cast<const T>(var->Latest());
}

}  // namespace

std::shared_ptr<const configs::AccountConfig> ETCDSource::GetAccountConfig() {
  return latestOf<configs::AccountConfig>(accountConfig);
}
std::shared_ptr<const configs::CreditConfig> ETCDSource::GetCreditConfig() {
  return latestOf<configs::CreditConfig>(creditConfig);
}
std::shared_ptr<const configs::DriveConfig> ETCDSource::GetDriveConfig() {
  return latestOf<configs::DriveConfig>(driveConfig);
}
std::shared_ptr<const configs::I18NConfig> ETCDSource::GetI18NConfig() {
  return latestOf<configs::I18NConfig>(i18nConfig);
}
std::shared_ptr<const configs::LLMConfig> ETCDSource::GetLLMConfig() {
  return latestOf<configs::LLMConfig>(llmConfig);
}
std::shared_ptr<const configs::ModelRegistryConfig> ETCDSource::GetModelRegistryConfig() {
  return latestOf<configs::ModelRegistryConfig>(modelRegistryConfig);
}
std::shared_ptr<const configs::ObjectStorageConfig> ETCDSource::GetObjectStorageConfig() {
  return latestOf<configs::ObjectStorageConfig>(objectStorageConfig);
}
std::shared_ptr<const configs::PrivilegeCenterConfig> ETCDSource::GetPrivilegeCenterConfig() {
  return latestOf<configs::PrivilegeCenterConfig>(privilegeConfig);
}
std::shared_ptr<const configs::PublicAPIConfig> ETCDSource::GetPublicAPIConfig() {
  return latestOf<configs::PublicAPIConfig>(publicAPIConfig);
}
std::shared_ptr<const configs::RedisConfig> ETCDSource::GetRedisConfig() {
  return latestOf<configs::RedisConfig>(redisConfig);
}
std::shared_ptr<const configs::WebSearchConfig> ETCDSource::GetWebsearchConfig() {
  return latestOf<configs::WebSearchConfig>(webSearchConfig);
}

base::Result<std::shared_ptr<ConfigVar>> ETCDSource::GetCustomerConfig(std::string_view name,
                                                                       const configs::DefaultValue& def) {
  auto zero = utils::GetNewPointer(def);
  auto r = ConfigCenter->RegisterConfig(modifyKeyFunc(std::string(name)), *zero);
  if (!r) {
    logs::Errorf("register customer config error: %v", r.error());
    return std::unexpected(r.error());
  }
  return r;
}

void ETCDSource::ShutDown() { ConfigCenter->Shutdown(); }

base::Result<std::shared_ptr<ETCDSource>> NewETCDSource(
    const base::Context& ctx, std::shared_ptr<etcdv3::Client> client, std::string ns,
    std::function<std::string(const std::string&)> modifyKeyFunc) {
  if (!client) return std::unexpected(objectstorage::errs::WithMessage(objectstorage::errs::InvalidArgument, "etcd client is nil"));
  auto wrapped = std::make_shared<Client>(std::move(client), ns);
  auto center = EtcdV3ConfigCenter::New(ctx, wrapped, ns);
  if (!center) return std::unexpected(center.error());
  std::shared_ptr<ETCDSource> s(new ETCDSource());
  s->ConfigCenter = *center;
  s->modifyKeyFunc = modifyKeyFunc ? std::move(modifyKeyFunc) : [](const std::string& k) { return k; };

  struct Row {
    const char* name;
    configs::DefaultValuePtr value;
    std::shared_ptr<ConfigVar>* var;
    const char* message;
  };
  const Row rows[] = {
      {"account", std::make_shared<configs::AccountConfig>(), &s->accountConfig,
       "watch account config error: %v"},
      {"privilege", std::make_shared<configs::PrivilegeCenterConfig>(), &s->privilegeConfig,
       "watch privilegeConfig error: %v"},
      {"drive", std::make_shared<configs::DriveConfig>(), &s->driveConfig, "watch drive config error: %v"},
      {"storage", std::make_shared<configs::ObjectStorageConfig>(), &s->objectStorageConfig,
       "watch objectStorageConfig error: %v"},
      {"search", std::make_shared<configs::WebSearchConfig>(), &s->webSearchConfig,
       "watch webSearchConfig error: %v"},
      {"redis", std::make_shared<configs::RedisConfig>(), &s->redisConfig, "watch redisConfig error: %v"},
      {"llm", std::make_shared<configs::LLMConfig>(), &s->llmConfig, "watch llmConfig error: %v"},
      {"llm_model_registry", std::make_shared<configs::ModelRegistryConfig>(), &s->modelRegistryConfig,
       "watch modelRegistryConfig error: %v"},
      {"publicapi", std::make_shared<configs::PublicAPIConfig>(), &s->publicAPIConfig,
       "watch publicAPIConfig error: %v"},
      {"credit_v2", std::make_shared<configs::CreditConfig>(), &s->creditConfig,
       "watch credit_v2 config error: %v"},
      {"i18n", std::make_shared<configs::I18NConfig>(), &s->i18nConfig, "watch i18nConfig error: %v"},
  };
  for (const auto& row : rows) {
    auto var = s->ConfigCenter->RegisterConfig(s->modifyKeyFunc(row.name), *row.value);
    if (!var) {
      logs::Errorf(row.message, var.error());
      logs::Errorf("init etcd config failed, err:%v", var.error());
      // The center holds a task and the client: end them rather than leave them running unowned.
      s->ConfigCenter->Shutdown();
      return std::unexpected(var.error());
    }
    *row.var = *var;
  }
  return s;
}

}  // namespace rer_over::configcenter::sources::etcd

// ETCDSource keeps each configuration record as one TOML document under "<namespace>/config/<name>"
// and follows changes while the process runs: a changed key is decoded over the record's defaults,
// decrypted, validated and swapped in atomically, so readers see the old or the new whole record.
// A key that fails any step leaves the previous record in place.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/configcenter/configs/value.h"
#include "rer-over/configcenter/sources/source.h"
#include "rer-over/pkg/etcd/etcd.h"

namespace rer_over::configcenter::sources::etcd {

namespace etcdv3 = ::rer_over::pkg::etcd;

// ConfigPrefix is the prefix of every configuration key below the namespace.
inline constexpr std::string_view ConfigPrefix = "/config/";

// DecodeFunc decodes a document into a record.
using DecodeFunc = std::function<base::Error(std::string_view document, configs::DefaultValue& rec)>;
// TOMLDecode is the default DecodeFunc.
base::Error TOMLDecode(std::string_view document, configs::DefaultValue& rec);

struct WatchOption {
  DecodeFunc Decoder;
};
using WatchOptions = std::function<void(WatchOption&)>;
WatchOptions WithDecoder(DecodeFunc decoder);

// Client wraps the etcd client with the namespace views the source works through.
class Client {
 public:
  Client(std::shared_ptr<etcdv3::Client> client, const std::string& ns);

  // Watch opens a watch on ConfigPrefix with the extra options, for the whole prefix and with a
  // notification when it is created; the request carries the "_watch_time" metadata.
  etcdv3::WatchChan Watch(const base::Context& ctx, const etcdv3::OpOptions& extra = {});
  base::Result<etcdv3::GetResponse> Get(const base::Context& ctx, std::string_view key,
                                        const etcdv3::OpOptions& opts = {});
  base::Result<etcdv3::PutResponse> Put(const base::Context& ctx, std::string_view key,
                                        std::string_view value, const etcdv3::OpOptions& opts = {});
  base::Result<etcdv3::DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                              const etcdv3::OpOptions& opts = {});
  std::shared_ptr<etcdv3::Client> GetEtcdClient() const { return clientV3; }
  // Close closes the watch view only.
  base::Error Close();

  std::shared_ptr<etcdv3::KV> KV;
  std::shared_ptr<etcdv3::Watcher> Watcher;

 private:
  friend class EtcdV3ConfigCenter;
  // close closes the etcd client itself.
  void close();

  std::shared_ptr<etcdv3::Client> clientV3;
  bool isShutdown = false;  // guarded by the process-wide shutdown lock
};

// ConfigValue is a watched record: Latest follows the key, Update delivers newer records.
class ConfigValue final : public ConfigVar {
 public:
  static base::Result<std::shared_ptr<ConfigValue>> New(std::string name, const configs::DefaultValue& value,
                                                        const std::vector<WatchOptions>& opts = {});

  configs::ConstDefaultValuePtr Latest() const override { return value_.load(); }
  // Update returns the one channel every caller shares. It holds at most one record: when a newer
  // record arrives before the last one was taken, the newer one replaces it.
  base::Chan<configs::ConstDefaultValuePtr> Update() override { return updateC_; }

  // update runs the pipeline over a document: defaults, decode, decrypt, validate, swap, notify.
  void update(std::string_view document);

  const std::string& Name() const { return name_; }
  std::type_index Type() const { return type_; }

 private:
  ConfigValue(std::string name, configs::DefaultValuePtr prototype, DecodeFunc decode);

  std::type_index type_;
  std::string name_;
  configs::DefaultValuePtr prototype_;  // makes fresh defaults of the record type
  std::atomic<configs::ConstDefaultValuePtr> value_;
  DecodeFunc decode_;
  base::Chan<configs::ConstDefaultValuePtr> updateC_{1};
  std::mutex notifyMu_;
};

class EtcdV3ConfigCenter {
 public:
  // New reads every key under ConfigPrefix (30-second bound) and starts the watch task, which
  // runs under ctx: its end ends the watch, as Shutdown does.
  static base::Result<std::shared_ptr<EtcdV3ConfigCenter>> New(const base::Context& ctx,
                                                               std::shared_ptr<Client> client,
                                                               std::string ns);
  ~EtcdV3ConfigCenter();
  EtcdV3ConfigCenter(const EtcdV3ConfigCenter&) = delete;
  EtcdV3ConfigCenter& operator=(const EtcdV3ConfigCenter&) = delete;

  const std::string& GetNamespace() const { return namespace_; }
  // GetClient fails with "etcd already shutdown" once Shutdown has begun.
  base::Result<std::shared_ptr<Client>> GetClient() const;
  base::Result<std::shared_ptr<ConfigVar>> RegisterConfig(const std::string& name,
                                                          const configs::DefaultValue& value,
                                                          const std::vector<WatchOptions>& opts = {});
  // Shutdown closes the etcd client and ends the watch task (waiting for it). Idempotent.
  void Shutdown();

 private:
  EtcdV3ConfigCenter(const base::Context& ctx, std::shared_ptr<Client> client, std::string ns);
  void Watch();
  void watch(const std::shared_ptr<Client>& client, int64_t fromRevision);
  // load stores a full read in the cache and updates the registered values; call with configsLock_.
  void load(const etcdv3::GetResponse& resp, bool update);
  // pause waits up to one second or until shutdown; false once shut down.
  bool pause();

  std::map<std::string, std::string> cachedValues_;
  std::map<std::string, std::shared_ptr<ConfigValue>> configVars_;
  std::mutex configsLock_;
  std::shared_ptr<Client> client_;
  std::string namespace_;

  // The watch resumes after the revision of the last full read, so no change between a read and
  // the start of the next watch is lost.
  int64_t readRevision_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::jthread task_;
};

class ETCDSource final : public Source, public ShutDowner {
 public:
  std::shared_ptr<const configs::AccountConfig> GetAccountConfig() override;
  std::shared_ptr<const configs::CreditConfig> GetCreditConfig() override;
  base::Result<std::shared_ptr<ConfigVar>> GetCustomerConfig(std::string_view name,
                                                             const configs::DefaultValue& def) override;
  std::shared_ptr<const configs::DriveConfig> GetDriveConfig() override;
  std::shared_ptr<const configs::I18NConfig> GetI18NConfig() override;
  std::shared_ptr<const configs::LLMConfig> GetLLMConfig() override;
  std::shared_ptr<const configs::ModelRegistryConfig> GetModelRegistryConfig() override;
  std::shared_ptr<const configs::ObjectStorageConfig> GetObjectStorageConfig() override;
  std::shared_ptr<const configs::PrivilegeCenterConfig> GetPrivilegeCenterConfig() override;
  std::shared_ptr<const configs::PublicAPIConfig> GetPublicAPIConfig() override;
  std::shared_ptr<const configs::RedisConfig> GetRedisConfig() override;
  std::shared_ptr<const configs::WebSearchConfig> GetWebsearchConfig() override;
  void ShutDown() override;

  std::shared_ptr<EtcdV3ConfigCenter> ConfigCenter;

 private:
  friend base::Result<std::shared_ptr<ETCDSource>> NewETCDSource(
      const base::Context&, std::shared_ptr<etcdv3::Client>, std::string,
      std::function<std::string(const std::string&)>);
  std::shared_ptr<ConfigVar> accountConfig, driveConfig, privilegeConfig, objectStorageConfig,
      webSearchConfig, redisConfig, llmConfig, modelRegistryConfig, publicAPIConfig, creditConfig, i18nConfig;
  std::function<std::string(const std::string&)> modifyKeyFunc;
};

// NewETCDSource builds the source over a connected client; ns is prepended to every key unchanged
// and modifyKeyFunc (identity when empty) maps a record's built-in name to its key name. The
// source watches under ctx until it ends or the source shuts down.
base::Result<std::shared_ptr<ETCDSource>> NewETCDSource(
    const base::Context& ctx, std::shared_ptr<etcdv3::Client> client, std::string ns,
    std::function<std::string(const std::string&)> modifyKeyFunc);

}  // namespace rer_over::configcenter::sources::etcd

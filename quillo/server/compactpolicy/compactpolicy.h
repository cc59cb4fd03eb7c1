// IM-compaction policy sources: the token threshold and compaction model immemory/compact uses
// can be steered while the server runs, either from the configuration center's etcd source (key
// "morvikchat" and the LLM record's model traffic, checked every 2 seconds) or from the backend
// API's policy (polled every 60 seconds). The server assembly builds at most one of them, applies the
// etcd source's first value itself, runs its watcher until the server context ends and closes the
// etcd source at shutdown.
//
//   auto policy = compactpolicy::NewEtcdCompactPolicy(ctx);           // null without ETCD_ENDPOINTS
//   if (policy && *policy) settings->SetIMMemoryCompactConfig(...(*policy)->Last()...);
//   compactpolicy::RunEtcdCompactPolicyWatcher(ctx, *policy, setter);   // blocks until ctx ends
//   (*policy)->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::pkg::etcd {
class Client;
}
namespace rer_over::configcenter::sources {
class Source;
class ConfigVar;
}  // namespace rer_over::configcenter::sources
namespace quillo::core::serverapi {
class Client;
}

namespace quillo::server::compactpolicy {

struct IMMemoryCompactModelConfig {
  std::string Provider;   // provider
  std::string ModelName;  // model_name
  friend bool operator==(const IMMemoryCompactModelConfig&, const IMMemoryCompactModelConfig&) = default;
};

struct IMMemoryCompactConfig {
  int64_t TokenThreshold = 0;  // token_threshold
  IMMemoryCompactModelConfig Model;
  friend bool operator==(const IMMemoryCompactConfig&, const IMMemoryCompactConfig&) = default;
};

// The etcd policy's defaults.
inline constexpr int64_t DefaultThreshold = 100000;
inline constexpr std::string_view DefaultProvider = "quillo";
inline constexpr std::string_view DefaultModelName = "deepseek-v4-flash-0731";

// IMMemoryCompactConfigSetter is what the watchers hand a new setting to (the server's settings).
class IMMemoryCompactConfigSetter {
 public:
  virtual ~IMMemoryCompactConfigSetter() = default;
  virtual void SetIMMemoryCompactConfig(int64_t threshold, std::string provider, std::string model) = 0;
};

// SetterOf adapts any object with SetIMMemoryCompactConfig(threshold, provider, model) (the server's
// settings) to the setter the watchers take; the adapter shares ownership of it.
template <class P>
std::shared_ptr<IMMemoryCompactConfigSetter> SetterOf(std::shared_ptr<P> target) {
  class adapter final : public IMMemoryCompactConfigSetter {
   public:
    explicit adapter(std::shared_ptr<P> t) : t_(std::move(t)) {}
    void SetIMMemoryCompactConfig(int64_t threshold, std::string provider, std::string model) override {
      t_->SetIMMemoryCompactConfig(threshold, std::move(provider), std::move(model));
    }

   private:
    std::shared_ptr<P> t_;
  };
  if (!target) return nullptr;
  return std::make_shared<adapter>(std::move(target));
}

// EtcdMorvikChatConfig is the record under the key "morvikchat": a TOML table Compact holding the
// integer IMCompactThreshold. Its default is the empty record.
struct MorvikChatCompact {
  int64_t IMCompactThreshold = 0;
  static constexpr std::string_view kTypeName = "compactpolicy.MorvikChatCompact";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(rer_over::configcenter::configs::F("IMCompactThreshold"), s.IMCompactThreshold);
  }
};
class EtcdMorvikChatConfig : public rer_over::configcenter::configs::DefaultValue {
  CONFIG_RECORD(EtcdMorvikChatConfig)
  MorvikChatCompact Compact;

  static constexpr std::string_view kTypeName = "compactpolicy.etcdMorvikChatConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(rer_over::configcenter::configs::F("Compact"), s.Compact);
  }
};

// Settings read from the environment when the etcd policy is built.
// EtcdEndpointsFromEnv splits ETCD_ENDPOINTS at "," and drops blank parts.
std::vector<std::string> EtcdEndpointsFromEnv();
// EtcdNamespaceFromEnv is ETCD_NAMESPACE without one trailing "/".
std::string EtcdNamespaceFromEnv();
// CCGroupFromEnv is CC_GROUP without blanks and leading and trailing "/".
std::string CCGroupFromEnv();
// ModifyKeyFunc maps "morvikchat" and "llm" to group + "/" + key when the group is not empty.
std::function<std::string(const std::string&)> ModifyKeyFunc(std::string group);

// NewEtcdClient builds the etcd client from ETCD_ENDPOINTS, ETCD_USER, ETCD_PASSWORD and the TLS
// files, waiting up to 30 seconds for a connection.
base::Result<std::shared_ptr<rer_over::pkg::etcd::Client>> NewEtcdClient(const base::Context& ctx);

class EtcdCompactPolicy {
 public:
  ~EtcdCompactPolicy();
  // Current is the setting the etcd values give now: the defaults, the "morvikchat" threshold when
  // above 0, and the model of the LLM record's scene "QuilloPerch", strategy "IMContextCompact".
  IMMemoryCompactConfig Current() const;
  // Last is the setting last handed to the processor (Current at construction).
  IMMemoryCompactConfig Last() const;
  // Close shuts the source down and closes the etcd client. Idempotent.
  void Close();

  std::shared_ptr<rer_over::configcenter::sources::Source> source;
  std::shared_ptr<rer_over::configcenter::sources::ConfigVar> compactVar;
  std::shared_ptr<rer_over::pkg::etcd::Client> client;

 private:
  friend base::Result<std::shared_ptr<EtcdCompactPolicy>> NewEtcdCompactPolicy(const base::Context& ctx);
  friend void RunEtcdCompactPolicyWatcher(const base::Context&, const std::shared_ptr<EtcdCompactPolicy>&,
                                          const std::shared_ptr<IMMemoryCompactConfigSetter>&, base::Duration,
                                          const base::Clock&);
  mutable std::mutex mu_;
  IMMemoryCompactConfig last_;
};

// NewEtcdCompactPolicy returns null (and no error) when ETCD_ENDPOINTS is blank. The client is
// closed on every failure after it was made. ctx bounds the first connection and read.
base::Result<std::shared_ptr<EtcdCompactPolicy>> NewEtcdCompactPolicy(const base::Context& ctx);

// RunEtcdCompactPolicyWatcher checks Current every interval until ctx ends; a changed setting is
// handed to the processor and logged once ("app-server: IM compact etcd policy reloaded ...").
void RunEtcdCompactPolicyWatcher(const base::Context& ctx, const std::shared_ptr<EtcdCompactPolicy>& policy,
                                 const std::shared_ptr<IMMemoryCompactConfigSetter>& processor,
                                 base::Duration interval = std::chrono::seconds(2),
                                 const base::Clock& clock = base::RealClock());

class RemoteCompactPolicy {
 public:
  explicit RemoteCompactPolicy(std::shared_ptr<core::serverapi::Client> client) : client(std::move(client)) {}
  // reload asks the backend (10-second bound); a usable answer (threshold above 0, a model name)
  // becomes Last with the provider "quillo" and the model name trimmed.
  base::Error reload(const base::Context& ctx);
  IMMemoryCompactConfig Last() const;

  std::shared_ptr<core::serverapi::Client> client;

 private:
  mutable std::mutex mu_;
  IMMemoryCompactConfig last_;
};

// RunRemoteCompactPolicyWatcher reloads at once and then every interval until ctx ends, handing a
// usable, changed setting to the processor.
void RunRemoteCompactPolicyWatcher(const base::Context& ctx,
                                   const std::shared_ptr<RemoteCompactPolicy>& policy,
                                   const std::shared_ptr<IMMemoryCompactConfigSetter>& processor,
                                   base::Duration interval = std::chrono::seconds(60),
                                   const base::Clock& clock = base::RealClock());

}  // namespace quillo::server::compactpolicy

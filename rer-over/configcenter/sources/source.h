// The configuration-source interface: one operation per built-in record type, plus customer records
// read under a caller-given name and followed through a ConfigVar.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "rer-over/configcenter/configs/value.h"

namespace rer_over::configcenter::configs {
class AccountConfig;
class CreditConfig;
class DriveConfig;
class I18NConfig;
class LLMConfig;
class ModelRegistryConfig;
class ObjectStorageConfig;
class PrivilegeCenterConfig;
class PublicAPIConfig;
class RedisConfig;
class WebSearchConfig;
}  // namespace rer_over::configcenter::configs

namespace rer_over::configcenter::sources {

// ConfigVar is a record value that may change while the process runs.
class ConfigVar {
 public:
  virtual ~ConfigVar() = default;
  // Latest returns the current record; null when nothing was ever stored.
  virtual configs::ConstDefaultValuePtr Latest() const = 0;
  // Update returns a channel on which newer records are delivered.
  virtual base::Chan<configs::ConstDefaultValuePtr> Update() = 0;
};

// CustomizedConfigCache is a snapshot ConfigVar: the record is stored once (by the environment and
// file sources) and never changes afterwards.
class CustomizedConfigCache final : public ConfigVar {
 public:
  CustomizedConfigCache() = default;
  explicit CustomizedConfigCache(configs::ConstDefaultValuePtr value) : Value(std::move(value)) {}

  configs::ConstDefaultValuePtr Latest() const override;
  // Update returns a new channel that already holds the stored record (or null when empty). The
  // value waits in the channel's one slot, so the caller is never blocked and nothing is left
  // running when no one receives it.
  base::Chan<configs::ConstDefaultValuePtr> Update() override;

  void Store(configs::ConstDefaultValuePtr value) { Value.store(std::move(value)); }

  std::atomic<configs::ConstDefaultValuePtr> Value;
};

// Source hands out configuration records. Every record getter always yields a record (a fallback
// when it cannot read one, with the reason logged); only GetCustomerConfig reports failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::shared_ptr<const configs::AccountConfig> GetAccountConfig() = 0;
  virtual std::shared_ptr<const configs::CreditConfig> GetCreditConfig() = 0;
  // GetCustomerConfig reads a caller-defined record under name; def tells the record type (through
  // def.Default()) and is never changed.
  virtual base::Result<std::shared_ptr<ConfigVar>> GetCustomerConfig(std::string_view name,
                                                                     const configs::DefaultValue& def) = 0;
  virtual std::shared_ptr<const configs::DriveConfig> GetDriveConfig() = 0;
  virtual std::shared_ptr<const configs::I18NConfig> GetI18NConfig() = 0;
  virtual std::shared_ptr<const configs::LLMConfig> GetLLMConfig() = 0;
  virtual std::shared_ptr<const configs::ModelRegistryConfig> GetModelRegistryConfig() = 0;
  virtual std::shared_ptr<const configs::ObjectStorageConfig> GetObjectStorageConfig() = 0;
  virtual std::shared_ptr<const configs::PrivilegeCenterConfig> GetPrivilegeCenterConfig() = 0;
  virtual std::shared_ptr<const configs::PublicAPIConfig> GetPublicAPIConfig() = 0;
  virtual std::shared_ptr<const configs::RedisConfig> GetRedisConfig() = 0;
  virtual std::shared_ptr<const configs::WebSearchConfig> GetWebsearchConfig() = 0;
};

// ShutDowner is the optional operation of a source that holds a connection or a task; callers test
// for it with dynamic_cast.
class ShutDowner {
 public:
  virtual ~ShutDowner() = default;
  virtual void ShutDown() = 0;
};

}  // namespace rer_over::configcenter::sources

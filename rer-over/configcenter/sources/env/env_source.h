// EnvSource reads configuration records from environment variables, again at every call. The
// account, drive, privilege, storage and Redis records are read field by field from variables named
// <RECORD>_<KEY> (for example REDIS_SERVER, ACCOUNT_DMC_ACCESS_KEY); the other records are their
// built-in defaults. A record comes wholly from the environment or wholly from its default: once
// one of its variables is set, fields without a variable are zero.
//
// Only the record-prefixed name of a key is read, unless the record marks the field as readable
// from its bare name on purpose (FieldInfo::AllowBareEnv): generic variables such as USERNAME,
// PASSWORD or HOST never end up in a record by accident.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/configcenter/configs/value.h"
#include "rer-over/configcenter/sources/source.h"

namespace rer_over::configcenter::sources::env {

// envReader is the settings reader of one record: the keys it knows and the variables bound to them.
// It is immutable once bound; the prefix is given at each read.
struct envReader {
  std::vector<std::string> keys;                  // binding keys, dotted, lower case
  std::map<std::string, std::string> boundNames;  // key -> bare variable name (upper case), when allowed
  // Lookup returns the texts of the keys that have a non-empty variable.
  std::map<std::string, std::string> Lookup(std::string_view prefix) const;
};

// BindEnvByStruct binds the keys of the value's record type to the reader. The name is not used.
base::Error BindEnvByStruct(std::string_view name, const configs::DefaultValue& value, envReader& reader);

class EnvSource : public Source {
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

 private:
  friend base::Result<std::shared_ptr<EnvSource>> NewEnvSource();
  std::shared_ptr<const envReader> reader(const std::string& name) const;

  // The readers of the built-in records are bound once by NewEnvSource and never replaced: a
  // customer record read under a built-in name ("redis") must not change how that record is read.
  std::map<std::string, std::shared_ptr<const envReader>> builtinReaders;
  // envReaders holds the readers of customer records, replaced by GetCustomerConfig while other
  // calls run.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const envReader>> envReaders;
};

// NewEnvSource binds the readers of the five environment records.
base::Result<std::shared_ptr<EnvSource>> NewEnvSource();

// getEnvConfig reads one record through its reader with the name as prefix: the decoded record
// (decrypted) when any of its variables is set, else the default.
base::Result<configs::DefaultValuePtr> getEnvConfig(const configs::DefaultValue& zero, std::string_view name,
                                                    const envReader& reader);

}  // namespace rer_over::configcenter::sources::env

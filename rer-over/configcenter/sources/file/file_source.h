// FileSource reads configuration records from JSON or TOML files in one directory, again at every
// call. A record's file is found by its base name (redis_config.json, redis_config.toml ...); the
// first match in byte order wins, so a .json file is used before a .toml file of the same name.
// Fields missing from a file are zero; a file that cannot be decoded gives the record's defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rer-over/configcenter/configs/value.h"
#include "rer-over/configcenter/sources/source.h"

namespace rer_over::configcenter::sources::file {

// findFileWithName returns the first entry that is not a directory and whose name up to its last
// "." (the whole name when that "." is the first character or there is none) equals name exactly;
// else "config not exist".
base::Result<std::string> findFileWithName(const std::vector<base::fs::FileInfo>& entries,
                                           std::string_view name);

// getFileConfig reads the record of the base name from dir into a new record of zero's type.
base::Result<configs::DefaultValuePtr> getFileConfig(const configs::DefaultValue& zero,
                                                     const std::string& dir, std::string_view name);

class FileSource : public Source {
 public:
  explicit FileSource(std::string workDir) : workDir(std::move(workDir)) {}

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

  const std::string workDir;
};

}  // namespace rer_over::configcenter::sources::file

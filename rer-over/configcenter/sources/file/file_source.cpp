#include "rer-over/configcenter/sources/file/file_source.h"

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

namespace rer_over::configcenter::sources::file {
namespace {

std::string baseName(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// readDocument finds, reads and decodes the file of name into rec. useDefault reports that the
// document could not be decoded (the error is then the decode error).
base::Error readDocument(configs::DefaultValue& rec, const std::string& dir, std::string_view name,
                         bool& useDefault) {
  useDefault = false;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return entries.error();
  auto file = findFileWithName(*entries, name);
  if (!file) return file.error();
  const std::string path = base::fs::Join({dir, *file});
  const std::string ext = extension(path);
  auto data = base::fs::ReadFile(path);
  if (!data) {
    pkg::logs::Error("read file failed:", data.error());
    return data.error();
  }
  if (ext == ".json") {
    if (auto err = rec.DecodeJSON(*data)) {
      pkg::logs::Errorf("unmarshal failed: %v, use default value", err);
      useDefault = true;
      return err;
    }
  } else if (ext == ".toml") {
    if (auto err = rec.DecodeTOML(*data)) {
      pkg::logs::Errorf("unmarshal failed:%v, use default value", err);
      useDefault = true;
      return err;
    }
  } else {
    pkg::logs::Error("unsupported config file type:", ext);
    return objectstorage::errs::WithMessage(objectstorage::errs::InvalidArgument, "unsupported config file type");
  }
  return {};
}

template <class T>
std::shared_ptr<const T> read(const std::string& dir, std::string_view name, const char* failure,
                              std::shared_ptr<const T> (*fallback)()) {
  auto rec = getFileConfig(T(), dir, name);
  if (!rec) {
    pkg::logs::Error(failure, rec.error());
    return fallback();
  }
  return std::static_pointer_cast<const T>(*rec);
}

template <class T>
std::shared_ptr<const T> zero() {
  return std::make_shared<T>();
}

template <class T>
std::shared_ptr<const T> defaults() {
  return std::make_shared<T>(T::Defaults());
}

}  // namespace

base::Result<std::string> findFileWithName(const std::vector<base::fs::FileInfo>& entries,
                                           std::string_view name) {
  for (const auto& e : entries) {
    if (e.IsDir()) continue;
    if (baseName(e.name) == name) return e.name;
  }
  return std::unexpected(base::New("config not exist"));
}

base::Result<configs::DefaultValuePtr> getFileConfig(const configs::DefaultValue& zero,
                                                     const std::string& dir, std::string_view name) {
  configs::DefaultValuePtr rec = zero.NewZero();
  bool useDefault = false;
  if (auto err = readDocument(*rec, dir, name, useDefault)) {
    if (useDefault) return zero.Default();
    return std::unexpected(err);
  }
  if (auto err = utils::DecryptObject(*rec)) return std::unexpected(err);
  return rec;
}

std::shared_ptr<const configs::AccountConfig> FileSource::GetAccountConfig() {
  return read<configs::AccountConfig>(workDir, "account_config", "get accountConfig.json failed:", zero);
}
std::shared_ptr<const configs::DriveConfig> FileSource::GetDriveConfig() {
  return read<configs::DriveConfig>(workDir, "drive_config", "get driveConfig.json failed:", zero);
}
std::shared_ptr<const configs::PrivilegeCenterConfig> FileSource::GetPrivilegeCenterConfig() {
  return read<configs::PrivilegeCenterConfig>(workDir, "privilegecenter_config",
                                              "get privilegeCenterConfig.json failed:", zero);
}
std::shared_ptr<const configs::ObjectStorageConfig> FileSource::GetObjectStorageConfig() {
  return read<configs::ObjectStorageConfig>(workDir, "objectstorage_config",
                                            "get objectStorageConfig.toml failed:", zero);
}
std::shared_ptr<const configs::RedisConfig> FileSource::GetRedisConfig() {
  return read<configs::RedisConfig>(workDir, "redis_config", "get redis_config failed:", zero);
}
std::shared_ptr<const configs::LLMConfig> FileSource::GetLLMConfig() {
  return read<configs::LLMConfig>(workDir, "llm_config", "get llm_config failed:", defaults);
}

std::shared_ptr<const configs::CreditConfig> FileSource::GetCreditConfig() {
  auto rec = getFileConfig(configs::CreditConfigReg(), workDir, "credit_v2_config");
  if (!rec) {
    pkg::logs::Error("get credit_v2_config failed:", rec.error());
    return std::make_shared<configs::CreditConfig>(configs::DefaultCreditConfig());
  }
  auto reg = std::static_pointer_cast<configs::CreditConfigReg>(*rec);
  return std::make_shared<configs::CreditConfig>(reg->CreditConfig);
}

std::shared_ptr<const configs::I18NConfig> FileSource::GetI18NConfig() {
  auto rec = getFileConfig(configs::I18NConfig(), workDir, "i18n");
  if (!rec) {
    pkg::logs::Error("get i18n config failed:", rec.error());
    return defaults<configs::I18NConfig>();
  }
  auto cfg = std::static_pointer_cast<configs::I18NConfig>(*rec);
  if (auto err = cfg->Validate()) {
    pkg::logs::Errorf("i18n config validate failed: %v", err);
    return defaults<configs::I18NConfig>();
  }
  return cfg;
}

std::shared_ptr<const configs::PublicAPIConfig> FileSource::GetPublicAPIConfig() {
  auto c = std::make_shared<configs::PublicAPIConfig>();
  c->Host = std::string(configs::DefaultPublicAPIHost);
  return c;
}
std::shared_ptr<const configs::WebSearchConfig> FileSource::GetWebsearchConfig() {
  return std::make_shared<configs::WebSearchConfig>();
}
std::shared_ptr<const configs::ModelRegistryConfig> FileSource::GetModelRegistryConfig() {
  return std::make_shared<configs::ModelRegistryConfig>();
}

base::Result<std::shared_ptr<ConfigVar>> FileSource::GetCustomerConfig(std::string_view name,
                                                                       const configs::DefaultValue& def) {
  configs::DefaultValuePtr rec = utils::GetNewPointer(def);
  bool useDefault = false;
  if (auto err = readDocument(*rec, workDir, name, useDefault)) return std::unexpected(err);
  if (auto err = utils::DecryptObject(*rec)) return std::unexpected(err);
  return std::make_shared<CustomizedConfigCache>(std::move(rec));
}

}  // namespace rer_over::configcenter::sources::file

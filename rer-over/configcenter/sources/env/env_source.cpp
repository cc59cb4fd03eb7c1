#include "rer-over/configcenter/sources/env/env_source.h"

#include <cstdlib>
#include <mutex>

#include "base/strings.h"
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
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::configcenter::sources::env {
namespace {

std::string variableName(std::string_view text) {
  std::string out = base::ToUpper(text);
  for (auto& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string lookupNonEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

template <class T>
std::shared_ptr<const T> readThrough(const std::shared_ptr<const envReader>& reader, const char* name,
                                     const char* failure) {
  if (!reader) return std::make_shared<T>();
  auto rec = getEnvConfig(T(), name, *reader);
  if (!rec) {
    pkg::logs::Errorf(failure, rec.error().Text());
    return std::make_shared<T>();
  }
  return std::static_pointer_cast<const T>(*rec);
}

}  // namespace

std::map<std::string, std::string> envReader::Lookup(std::string_view prefix) const {
  std::map<std::string, std::string> found;
  for (const auto& key : keys) {
    std::string value =
        lookupNonEmpty(variableName(prefix.empty() ? std::string(key) : std::string(prefix) + "_" + key));
    if (value.empty()) {
      if (auto it = boundNames.find(key); it != boundNames.end())
        value = lookupNonEmpty(variableName(it->second));
    }
    if (!value.empty()) found[key] = std::move(value);
  }
  return found;
}

base::Error BindEnvByStruct(std::string_view, const configs::DefaultValue& value, envReader& reader) {
  reader.keys = value.BindingKeys();
  for (const auto& key : value.BareBindingKeys()) reader.boundNames[key] = base::ToUpper(key);
  return {};
}

base::Result<configs::DefaultValuePtr> getEnvConfig(const configs::DefaultValue& zero, std::string_view name,
                                                    const envReader& reader) {
  configs::DefaultValuePtr def = zero.Default();
  configs::DefaultValuePtr rec = zero.NewZero();
  if (auto err = rec->DecodeStrings(reader.Lookup(name))) return std::unexpected(err);
  if (rec->IsEmpty()) return def;
  if (auto err = utils::DecryptObject(*rec)) return std::unexpected(err);
  return rec;
}

base::Result<std::shared_ptr<EnvSource>> NewEnvSource() {
  auto src = std::shared_ptr<EnvSource>(new EnvSource());
  const std::pair<const char*, std::shared_ptr<configs::DefaultValue>> records[] = {
      {"account", std::make_shared<configs::AccountConfig>()},
      {"drive", std::make_shared<configs::DriveConfig>()},
      {"privilege", std::make_shared<configs::PrivilegeCenterConfig>()},
      {"storage", std::make_shared<configs::ObjectStorageConfig>()},
      {"redis", std::make_shared<configs::RedisConfig>()}};
  for (const auto& [name, value] : records) {
    auto reader = std::make_shared<envReader>();
    if (auto err = BindEnvByStruct(name, *value, *reader)) return std::unexpected(err);
    src->builtinReaders[name] = std::move(reader);
  }
  return src;
}

std::shared_ptr<const envReader> EnvSource::reader(const std::string& name) const {
  auto it = builtinReaders.find(name);
  return it == builtinReaders.end() ? nullptr : it->second;
}

std::shared_ptr<const configs::AccountConfig> EnvSource::GetAccountConfig() {
  return readThrough<configs::AccountConfig>(reader("account"), "account", "get accountConfig failed: %v");
}
std::shared_ptr<const configs::DriveConfig> EnvSource::GetDriveConfig() {
  return readThrough<configs::DriveConfig>(reader("drive"), "drive", "get driveConfig failed: %v");
}
std::shared_ptr<const configs::PrivilegeCenterConfig> EnvSource::GetPrivilegeCenterConfig() {
  return readThrough<configs::PrivilegeCenterConfig>(reader("privilege"), "privilege",
                                                     "get privilegeCenterConfig failed: %v");
}
std::shared_ptr<const configs::ObjectStorageConfig> EnvSource::GetObjectStorageConfig() {
  return readThrough<configs::ObjectStorageConfig>(reader("storage"), "storage",
                                                   "get objectStorageConfig failed: %v");
}
std::shared_ptr<const configs::RedisConfig> EnvSource::GetRedisConfig() {
  return readThrough<configs::RedisConfig>(reader("redis"), "redis", "get redisConfig failed: %v");
}

std::shared_ptr<const configs::LLMConfig> EnvSource::GetLLMConfig() {
  return std::make_shared<configs::LLMConfig>(configs::LLMConfig::Defaults());
}
std::shared_ptr<const configs::I18NConfig> EnvSource::GetI18NConfig() {
  return std::make_shared<configs::I18NConfig>(configs::I18NConfig::Defaults());
}
std::shared_ptr<const configs::CreditConfig> EnvSource::GetCreditConfig() {
  return std::make_shared<configs::CreditConfig>(configs::DefaultCreditConfig());
}
std::shared_ptr<const configs::PublicAPIConfig> EnvSource::GetPublicAPIConfig() {
  auto c = std::make_shared<configs::PublicAPIConfig>();
  c->Host = std::string(configs::DefaultPublicAPIHost);
  return c;
}
std::shared_ptr<const configs::WebSearchConfig> EnvSource::GetWebsearchConfig() {
  return std::make_shared<configs::WebSearchConfig>();
}
std::shared_ptr<const configs::ModelRegistryConfig> EnvSource::GetModelRegistryConfig() {
  return std::make_shared<configs::ModelRegistryConfig>();
}

base::Result<std::shared_ptr<ConfigVar>> EnvSource::GetCustomerConfig(std::string_view name,
                                                                      const configs::DefaultValue& def) {
  auto r = std::make_shared<envReader>();
  if (auto err = BindEnvByStruct(name, def, *r)) return std::unexpected(err);
  {
    std::unique_lock l(mu_);
    envReaders[std::string(name)] = r;
  }
  configs::DefaultValuePtr rec = utils::GetNewPointer(def);
  if (auto err = rec->DecodeStrings(r->Lookup(name))) return std::unexpected(err);
  if (auto err = utils::DecryptObject(*rec)) return std::unexpected(err);
  return std::make_shared<CustomizedConfigCache>(std::move(rec));
}

}  // namespace rer_over::configcenter::sources::env

// A configuration source for tests whose only record is an LLM configuration (none until a test
// sets one); every other getter answers none. Test code only.
#pragma once

#include <memory>

#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/sources/source.h"

namespace rer_over::configcenter::sources::testing {

class LLMOnlySource final : public Source {
 public:
  std::shared_ptr<const configs::AccountConfig> GetAccountConfig() override { return nullptr; }
  std::shared_ptr<const configs::CreditConfig> GetCreditConfig() override { return nullptr; }
  base::Result<std::shared_ptr<ConfigVar>> GetCustomerConfig(std::string_view, const configs::DefaultValue&) override {
    return std::unexpected(base::New("none"));
  }
  std::shared_ptr<const configs::DriveConfig> GetDriveConfig() override { return nullptr; }
  std::shared_ptr<const configs::I18NConfig> GetI18NConfig() override { return nullptr; }
  std::shared_ptr<const configs::LLMConfig> GetLLMConfig() override { return llm; }
  std::shared_ptr<const configs::ModelRegistryConfig> GetModelRegistryConfig() override { return nullptr; }
  std::shared_ptr<const configs::ObjectStorageConfig> GetObjectStorageConfig() override { return nullptr; }
  std::shared_ptr<const configs::PrivilegeCenterConfig> GetPrivilegeCenterConfig() override { return nullptr; }
  std::shared_ptr<const configs::PublicAPIConfig> GetPublicAPIConfig() override { return nullptr; }
  std::shared_ptr<const configs::RedisConfig> GetRedisConfig() override { return nullptr; }
  std::shared_ptr<const configs::WebSearchConfig> GetWebsearchConfig() override { return nullptr; }

  std::shared_ptr<const configs::LLMConfig> llm;
};

}  // namespace rer_over::configcenter::sources::testing

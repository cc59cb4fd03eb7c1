#include "quillo/internal/configsource/configsource.h"

#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/configcenter/configcenter.h"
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

namespace quillo::internal::configsource {

namespace configs = rer_over::configcenter::configs;
namespace sources = rer_over::configcenter::sources;

namespace {

// staticSource builds a new record at every call: nothing is shared between callers.
class staticSource final : public sources::Source {
 public:
  explicit staticSource(std::string orb) : orbBaseEndpoint_(std::move(orb)) {}

  std::shared_ptr<const configs::AccountConfig> GetAccountConfig() override {
    return std::make_shared<configs::AccountConfig>();
  }
  std::shared_ptr<const configs::CreditConfig> GetCreditConfig() override {
    return std::make_shared<configs::CreditConfig>(configs::DefaultCreditConfig());
  }
  base::Result<std::shared_ptr<sources::ConfigVar>> GetCustomerConfig(std::string_view,
                                                                      const configs::DefaultValue& def) override {
    return std::make_shared<sources::CustomizedConfigCache>(def.Default());
  }
  std::shared_ptr<const configs::DriveConfig> GetDriveConfig() override {
    auto c = std::make_shared<configs::DriveConfig>();
    c->ORB.BaseEndpoint = orbBaseEndpoint_;
    return c;
  }
  std::shared_ptr<const configs::I18NConfig> GetI18NConfig() override {
    static constexpr std::string_view kLanguages[] = {"zh-CN", "zh-HK", "zh-TW", "en-US", "ja-JP"};
    auto c = std::make_shared<configs::I18NConfig>();
    configs::LanguageConfig lang;
    lang.DefaultLanguage = "zh-CN";
    for (auto l : kLanguages) lang.SupportedLanguages.emplace_back(l);
    c->ConfigMap["default"] = lang;
    c->DefaultLanguage = configs::ParseLanguageTag("zh-CN").value_or(configs::LanguageTag{});
    for (auto l : kLanguages) c->SupportedLanguages.push_back(configs::ParseLanguageTag(l).value_or(configs::LanguageTag{}));
    return c;
  }
  std::shared_ptr<const configs::LLMConfig> GetLLMConfig() override { return std::make_shared<configs::LLMConfig>(); }
  std::shared_ptr<const configs::ModelRegistryConfig> GetModelRegistryConfig() override {
    return std::make_shared<configs::ModelRegistryConfig>();
  }
  std::shared_ptr<const configs::ObjectStorageConfig> GetObjectStorageConfig() override {
    return std::make_shared<configs::ObjectStorageConfig>();
  }
  std::shared_ptr<const configs::PrivilegeCenterConfig> GetPrivilegeCenterConfig() override {
    return std::make_shared<configs::PrivilegeCenterConfig>();
  }
  std::shared_ptr<const configs::PublicAPIConfig> GetPublicAPIConfig() override {
    auto c = std::make_shared<configs::PublicAPIConfig>();
    c->Host = std::string(configs::DefaultPublicAPIHost);
    return c;
  }
  std::shared_ptr<const configs::RedisConfig> GetRedisConfig() override { return std::make_shared<configs::RedisConfig>(); }
  std::shared_ptr<const configs::WebSearchConfig> GetWebsearchConfig() override {
    return std::make_shared<configs::WebSearchConfig>();
  }

 private:
  std::string orbBaseEndpoint_;
};

}  // namespace

std::shared_ptr<sources::Source> New(std::string orbBaseEndpoint) {
  return std::make_shared<staticSource>(std::move(orbBaseEndpoint));
}

std::string OrbBaseEndpointOf(const core::Config* cfg) {
  std::string v = cfg ? std::string(base::TrimSpace(cfg->OrbBaseEndpoint)) : "";
  return v.empty() ? buildinfo::PublicAPIOrigin() : v;
}

void Install(const core::Config* cfg) { rer_over::configcenter::SetDefault(New(OrbBaseEndpointOf(cfg))); }

}  // namespace quillo::internal::configsource

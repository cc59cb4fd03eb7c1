// Record of the search services: gateways, the split of web-search traffic, image-search models and
// the extra data sources offered to users.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

struct GatewayAliyunConfig {
  std::string Host;
  std::string WorkflowCode;

  static constexpr std::string_view kTypeName = "configs.GatewayAliyunConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("WorkflowCode", "workflow_code"), s.WorkflowCode);
  }
};

struct GatewayBaiduConfig {
  std::string Model;
  int64_t TopK = 0;

  static constexpr std::string_view kTypeName = "configs.GatewayBaiduConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Model", "model"), s.Model);
    v(F("TopK", "top_k"), s.TopK);
  }
};

struct GatewayMCPConfig {
  std::string Host;

  static constexpr std::string_view kTypeName = "configs.GatewayMCPConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
  }
};

struct SearchSourceConfig {
  std::string Name;
  int64_t Ratio = 0;

  static constexpr std::string_view kTypeName = "configs.SearchSourceConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Name", "name"), s.Name);
    v(F("Ratio", "ratio"), s.Ratio);
  }
};

struct DataSourceConfig {
  std::string Name;
  bool Enabled = false;
  int64_t Ratio = 0;
  std::vector<std::string> UserIDs;

  static constexpr std::string_view kTypeName = "configs.DataSourceConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Name", "name").WithTOML("name"), s.Name);
    v(F("Enabled", "enabled").WithTOML("enabled"), s.Enabled);
    v(F("Ratio", "ratio").WithTOML("ratio"), s.Ratio);
    v(F("UserIDs", "user_ids").WithTOML("user_ids"), s.UserIDs);
  }
  // IsAvailable tells whether the source is offered to the user: listed users always, else a
  // stable share of users chosen by a hash of the user id and the source name.
  bool IsAvailable(std::string_view userID) const;
};

struct ImageSearchModelConfig {
  std::string Model;
  int64_t Ratio = 0;

  static constexpr std::string_view kTypeName = "configs.ImageSearchModelConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Model", "model").WithTOML("Model"), s.Model);
    v(F("Ratio", "ratio").WithTOML("Ratio"), s.Ratio);
  }
};

struct ImageSearchConfig {
  std::vector<ImageSearchModelConfig> Models;

  static constexpr std::string_view kTypeName = "configs.ImageSearchConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Models", "models").WithTOML("Models"), s.Models);
  }
};

class WebSearchConfig : public DefaultValue, public ValidatedValue {
  CONFIG_RECORD(WebSearchConfig)
  GatewayAliyunConfig GatewayAliyun;
  GatewayBaiduConfig GatewayBaidu;
  GatewayMCPConfig GatewayMCP;
  std::vector<SearchSourceConfig> Sources;
  std::vector<DataSourceConfig> DataSources;
  ImageSearchConfig ImageSearch;

  static constexpr std::string_view kTypeName = "configs.WebSearchConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("GatewayAliyun", "gateway_aliyun").WithTOML("GatewayAliyunConfig"), s.GatewayAliyun);
    v(F("GatewayBaidu", "gateway_baidu").WithTOML("GatewayBaiDuConfig"), s.GatewayBaidu);
    v(F("GatewayMCP", "gateway_mcp").WithTOML("GatewayMCPConfig"), s.GatewayMCP);
    v(F("Sources", "sources").WithTOML("sources"), s.Sources);
    v(F("DataSources", "data_sources").WithTOML("data_sources"), s.DataSources);
    v(F("ImageSearch", "image_search").WithTOML("ImageSearch"), s.ImageSearch);
  }
  base::Error Validate() const override;
  // IsDataSourceAvailable: the first data source of that name decides; none means unavailable.
  bool IsDataSourceAvailable(std::string_view name, std::string_view userID) const;
};

// DefaultSearchGatewayHost is the built-in search gateway address (a deployment setting).
extern const std::string_view DefaultSearchGatewayHost;

}  // namespace rer_over::configcenter::configs

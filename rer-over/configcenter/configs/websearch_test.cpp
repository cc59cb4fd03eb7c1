#include "rer-over/configcenter/configs/websearch.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::configcenter::configs {
namespace {

TEST(WebSearchRecord, DefaultValidates) {
  const auto c = WebSearchConfig::Defaults();
  EXPECT_OK(c.Validate());
  EXPECT_EQ(c.GatewayAliyun.WorkflowCode, "gateway_aliyun_search");
  EXPECT_EQ(c.GatewayBaidu.TopK, 10);
  ASSERT_EQ(c.DataSources.size(), 3u);
  EXPECT_FALSE(c.IsDataSourceAvailable("arxiv", "u"));
}

TEST(WebSearchRecord, ValidationMessages) {
  struct Case {
    std::function<void(WebSearchConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& c) {
         c.Sources = {{"baidu", 60}, {"aliyun", 30}};
       },
       "search sources ratio sum must be 100, got 90"},
      {[](auto& c) {
         c.ImageSearch.Models = {{" ", 100}};
       },
       "image search model must not be empty"},
      {[](auto& c) {
         c.ImageSearch.Models = {{"a", -1}, {"b", 101}};
       },
       "image search model a ratio must be 0-100, got -1"},
      {[](auto& c) {
         c.ImageSearch.Models = {{"a", 40}, {"b", 40}};
       },
       "image search models ratio sum must be 100, got 80"},
      {[](auto& c) {
         c.DataSources.push_back({"metaso", true, 1, {}});
       },
       "duplicate data source name: metaso"},
      {[](auto& c) {
         c.DataSources.push_back({"wiki", true, 1, {}});
       },
       "unknown data source name: wiki"},
      {[](auto& c) { c.DataSources[2].Ratio = 101; }, "data source world_bank ratio must be 0-100, got 101"},
  };
  for (const auto& c : cases) {
    auto cfg = WebSearchConfig::Defaults();
    c.change(cfg);
    base::Error err = cfg.Validate();
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Text(), c.message);
  }
  WebSearchConfig none;
  EXPECT_FALSE(none.Validate()) << "empty lists validate";
}

TEST(WebSearchRecord, DataSourceAvailability) {
  DataSourceConfig listed{"arxiv", true, 0, {"u1"}};
  EXPECT_TRUE(listed.IsAvailable("u1"));
  EXPECT_FALSE(listed.IsAvailable("u2"));
  DataSourceConfig all{"arxiv", true, 100, {}};
  EXPECT_TRUE(all.IsAvailable(""));
  DataSourceConfig off{"arxiv", false, 100, {"u1"}};
  EXPECT_FALSE(off.IsAvailable("u1"));

  // The bucket hashes the user id, a zero byte and the source name (64-bit FNV-1a modulo 100):
  // for user "abc" it is 41 with "arxiv" and 66 with "metaso".
  EXPECT_TRUE((DataSourceConfig{"arxiv", true, 42, {}}.IsAvailable("abc")));
  EXPECT_FALSE((DataSourceConfig{"arxiv", true, 41, {}}.IsAvailable("abc")));
  EXPECT_TRUE((DataSourceConfig{"metaso", true, 67, {}}.IsAvailable("abc")));
  EXPECT_FALSE((DataSourceConfig{"metaso", true, 66, {}}.IsAvailable("abc")));

  WebSearchConfig c;
  c.DataSources = {{"world_bank", true, 100, {}}, {"world_bank", false, 0, {}}};
  EXPECT_TRUE(c.IsDataSourceAvailable("world_bank", "x")) << "the first entry of the name decides";
  c.DataSources.clear();
  EXPECT_FALSE(c.IsDataSourceAvailable("world_bank", "x"));
}

}  // namespace
}  // namespace rer_over::configcenter::configs

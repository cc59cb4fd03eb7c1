#include "quillo/core/config_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/ok.h"

namespace quillo::core {
namespace {

configJSON tree(std::string_view text) {
  auto v = parseConfigJSON(text);
  EXPECT_OK(v) << text;
  return v.value_or(configJSON{});
}

const configSchema& schema() {
  static const configSchema s = newConfigSchema();
  return s;
}

TEST(ConfigKeyPaths, ResolveAgainstTheRecord) {
  struct Case {
    const char* path;
    const char* err;  // "" when it resolves
  } cases[] = {
      {"llm.custom_models", ""},
      {"sandbox.enabled", ""},
      {"im_memory_compact.model.provider", ""},
      {"memories", ""},
      {"llm.custom_models.0", "invalid client configuration: configuration schema key is unknown: array indexes and "
                              "unknown paths are not supported"},
      {"sandbox.enabled.x", "invalid client configuration: configuration schema key is unknown: array indexes and "
                            "unknown paths are not supported"},
      {"sandbox.foo", "invalid client configuration: configuration schema key is unknown: unknown key path sandbox.foo"},
      // Read and dropped, so not part of the record: such a key is left to the file.
      {"runtime_api.enable_run_billing",
       "invalid client configuration: configuration schema key is unknown: unknown key path "
       "runtime_api.enable_run_billing"},
  };
  for (const auto& c : cases) {
    auto got = schemaAtPath(schema(), splitConfigKeyPath(c.path));
    EXPECT_EQ(got ? "" : got.error().Text(), c.err) << c.path;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), errConfigSchemaKeyUnknown));
      EXPECT_TRUE(base::Is(got.error(), errInvalidClientConfiguration));
    }
  }
}

TEST(ApplyConfigValue, StrategiesAndTheirRefusals) {
  struct Case {
    const char* doc;
    const char* path;
    const char* value;
    const char* strategy;
    const char* want;  // the document after, or the error text
  } cases[] = {
      {R"({"sandbox":{"enabled":false,"x":1}})", "sandbox", R"({"enabled":true})", "upsert",
       R"({"sandbox":{"enabled":true,"x":1}})"},
      {R"({"sandbox":{"enabled":false,"workdir":"w"}})", "sandbox", R"({"enabled":true})", "replace",
       R"({"sandbox":{"enabled":true}})"},
      {R"({})", "im_memory_compact.model.provider", R"("p")", "replace",
       R"({"im_memory_compact":{"model":{"provider":"p"}}})"},
      {R"({"sandbox":{"workdir":"w","enabled":true}})", "sandbox", R"({"workdir":null})", "upsert",
       R"({"sandbox":{"enabled":true}})"},
      {R"({"im_memory_compact":{"token_threshold":1}})", "im_memory_compact", "null", "replace", R"({})"},
      {R"({"a":1})", "memories.max_unused_days", "null", "upsert", R"({"a":1})"},
      {R"({})", "", "1", "replace", "invalid client configuration: keyPath is required"},
      {R"({})", ".sandbox", "1", "replace", "invalid client configuration: keyPath is required"},
      {R"({})", "sandbox.enabled", "true", "upsert", "invalid client configuration: upsert requires an object field"},
      {R"({})", "sandbox", "true", "upsert", "invalid client configuration: sandbox: expected object"},
      {R"({})", "debug", R"({"fault_injection":{"bogus":1}})", "upsert",
       "invalid client configuration: debug: fault_injection: configuration schema key is unknown: unknown field "
       "bogus"},
      {R"({})", "llm.custom_models", R"([null,{"provider":"a"},3])", "replace",
       "invalid client configuration: llm.custom_models: [2]: expected object"},
      {R"({})", "sandbox.enabled", "tru", "replace", "invalid client configuration: invalid value for sandbox.enabled"},
      {R"({})", "sandbox.enabled", "true 1", "replace",
       "invalid client configuration: trailing value for sandbox.enabled"},
  };
  for (const auto& c : cases) {
    configJSON doc = tree(c.doc);
    auto err = applyConfigValue(doc, schema(), c.path, c.value, c.strategy);
    EXPECT_EQ(err ? err.Text() : encodeConfigJSON(doc), c.want) << c.path << " " << c.value;
  }
}

TEST(MergeUnknownConfig, CarriesUnknownKeysBackByIdentityOrIndex) {
  configJSON target = tree(R"({"sandbox":{"enabled":true},"llm":{"custom_models":[
      {"provider":"b","model_name":"2"},{"provider":" A ","model_name":"1"},{"bad":true},{"provider":"c","model_name":"3"}]}})");
  configJSON source = tree(R"({"top":[1.0],"sandbox":{"x":{"y":1}},"debug":{"fault_injection":{"z":2},"enabled":1},
      "llm":{"custom_models":[{"provider":"a","model_name":"1","u":"from-a"},{"provider":"b","model_name":"2","u":"from-b"},
                              {"u":"by-index"},{"u":"ignored"}]}})");
  mergeUnknownConfig(target, source, schema());
  EXPECT_EQ(encodeConfigJSON(target),
            R"({"debug":{"enabled":1,"fault_injection":{"z":2}},"llm":{"custom_models":[{"model_name":"2","provider":"b","u":"from-b"},)"
            R"({"model_name":"1","provider":" A ","u":"from-a"},{"bad":true,"u":"by-index"},{"model_name":"3","provider":"c"}]},)"
            R"("sandbox":{"enabled":true,"x":{"y":1}},"top":[1.0]})");
}

TEST(PreserveAPIKeys, OnlyForTheSameModelAtTheSameEndpoint) {
  configJSON old = tree(R"({"llm":{"custom_models":[
      {"provider":"a","model_name":"1","endpoint":"https://a.test","api_key":"k1"},
      {"provider":"a","model_name":"2","endpoint":"https://a.test","api_key":"k2"},
      {"provider":"a","model_name":"3","endpoint":"https://a.test","api_key":"k3"}]}})");
  configJSON next = tree(R"({"llm":{"custom_models":[
      {"provider":" A ","model_name":"1","endpoint":" https://a.test "},
      {"provider":"a","model_name":"2","endpoint":"https://evil.test"},
      {"provider":"a","model_name":"3","endpoint":"https://a.test","api_key":""},
      {"provider":"a","model_name":"4","endpoint":"https://a.test"}]}})");
  preserveRedactedCustomModelAPIKeys(next, old);
  const auto& list = next.member("llm")->member("custom_models")->items;
  ASSERT_EQ(list.size(), 4u);
  ASSERT_NE(list[0].member("api_key"), nullptr);
  EXPECT_EQ(list[0].member("api_key")->text, "k1");
  EXPECT_EQ(list[1].member("api_key"), nullptr) << "a key is never carried to another host";
  EXPECT_EQ(list[2].member("api_key")->text, "");
  EXPECT_EQ(list[3].member("api_key"), nullptr);
}

TEST(SanitizeConfigReadValue, RemovesKeysBelowTheRequestedPath) {
  configJSON llm = tree(R"({"backend":{"endpoint":""},"custom_models":[{"api_key":"k","provider":"a"},{"provider":"b"}]})");
  EXPECT_EQ(encodeConfigJSON(sanitizeConfigReadValue(llm, {"llm"})),
            R"({"backend":{"endpoint":""},"custom_models":[{"provider":"a"},{"provider":"b"}]})");
  configJSON root = tree(R"({"llm":{"custom_models":null},"x":1})");
  EXPECT_EQ(encodeConfigJSON(sanitizeConfigReadValue(root, {})), R"({"llm":{"custom_models":null},"x":1})");
  EXPECT_EQ(encodeConfigJSON(sanitizeConfigReadValue(tree("1"), {"sandbox", "enabled"})), "1");
  EXPECT_EQ(encodeConfigJSON(redactConfigPath(tree(R"({"a":1})"), {})), "null");
  EXPECT_FALSE(configFieldPolicyOf("llm.custom_models.api_key").readable);
  EXPECT_TRUE(configFieldPolicyOf("llm.custom_models").readable);
}

TEST(ConfigJSON, WritesTheFileForm) {
  configJSON doc = tree(R"({"b":[],"a":{"s":"<&>","n":-0.50e1,"o":{}},"c":[true,null]})");
  EXPECT_EQ(indentConfigJSON(doc),
            "{\n"
            "  \"a\": {\n"
            "    \"n\": -0.50e1,\n"
            "    \"o\": {},\n"
            "    \"s\": \"\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    true,\n"
            "    null\n"
            "  ]\n"
            "}\n");
  size_t end = 0;
  ASSERT_OK(parseConfigJSON(" {} x", &end));
  EXPECT_EQ(end, 3u);
  EXPECT_FALSE(parseConfigJSON("").has_value());
}

}  // namespace
}  // namespace quillo::core

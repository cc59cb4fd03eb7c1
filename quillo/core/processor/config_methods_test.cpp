// config/read and config/write over the processor's queues.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/processor/processor_test_support.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::processor {
namespace {

class ConfigMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Start();
    h.Handshake();
  }
  void restart(ProcessorOptions opts) {
    h.Rebuild(std::move(opts));
    h.Start();
    h.Handshake();
  }
  std::string call(std::string_view method, std::string_view params) {
    h.Send(base::Sprintf(R"({"jsonrpc":"2.0","id":"c","method":"%s","params":%s})", method, params));
    return h.Next();
  }

  testsupport::ScopedEnv home{"HOME", "/home/tester"};
  testsupport::TempDir dir{"config-methods-"};
  testing::Harness h;
};

TEST_F(ConfigMethodsTest, OnlyALocalManagerServes) {
  const std::string notFound = R"({"jsonrpc":"2.0","id":"c","error":{"code":-32601)";
  EXPECT_TRUE(call("config/read", R"({"keyPath":"sandbox"})").starts_with(notFound));
  restart({.ConfigManager = NewConfigManager(dir.Join("config.json"), nullptr)});
  EXPECT_TRUE(call("config/read", R"({"keyPath":"sandbox"})").starts_with(notFound));
  EXPECT_TRUE(call("config/write", R"({"keyPath":"sandbox.enabled","value":true,"mergeStrategy":"replace"})")
                  .starts_with(notFound));

  restart({.ConfigManager = NewConfigManager(dir.Join("config.json"), nullptr), .ConfigMethods = true});
  EXPECT_EQ(call("config/read", R"({"keyPath":"sandbox.enabled"})"),
            R"({"jsonrpc":"2.0","id":"c","result":{"value":true,)"
            R"("version":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})");
}

TEST_F(ConfigMethodsTest, TheClientsOwnFileIsServedBeforeALoginAndNoOtherIs) {
  testsupport::ScopedEnv noEnv("QUILLO_VELO_SID", nullptr);
  restart({.ConfigManager = NewConfigManager(dir.Join("config.json"), nullptr),
           .ConfigMethods = true,
           .Auth = auth::AuthManager::New("", "runtime")});
  EXPECT_NE(call("config/read", R"({"keyPath":"sandbox.enabled"})").find(R"("result":{"value":true,)"),
            std::string::npos);

  restart({.ConfigManager = NewConfigManager(dir.Join("config.json"), nullptr),
           .Auth = auth::AuthManager::New("", "runtime")});
  EXPECT_NE(call("config/read", R"({"keyPath":"sandbox.enabled"})").find(R"("error":{"code":-32603,)"),
            std::string::npos);
}

TEST_F(ConfigMethodsTest, ParametersThatAreNotOneKnownObjectAreRefusedPlainly) {
  restart({.ConfigManager = NewConfigManager(dir.Join("config.json"), nullptr), .ConfigMethods = true});
  const char* refused[] = {
      R"([{"keyPath":"sandbox"}])",
      R"({"keyPath":"sandbox","unknown":1})",
      R"({"keyPath":7})",
      R"("sandbox")",
  };
  for (const char* params : refused) {
    std::string answer = call("config/read", params);
    // Refused as params, not as a configuration error: the detail says what did not decode.
    EXPECT_NE(answer.find(R"("code":-32602)"), std::string::npos) << params << " -> " << answer;
    EXPECT_NE(answer.find(R"("detail":{"type":"invalid_params",)"), std::string::npos)
        << params << " -> " << answer;
    EXPECT_EQ(answer.find("config_read_error_code"), std::string::npos) << params << " -> " << answer;
  }
  std::string answer = call("config/write", R"({"keyPath":"sandbox","value":1,"mergeStrategy":"replace","x":0})");
  EXPECT_NE(answer.find(R"("code":-32602)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("detail":{"type":"invalid_params",)"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("config_write_error_code"), std::string::npos) << answer;
  EXPECT_FALSE(base::fs::Exists(dir.Join("config.json")));

  // Member names match without regard to case, as the record's decoder does.
  answer = call("config/read", R"({"KeyPath":"sandbox.enabled"})");
  EXPECT_NE(answer.find(R"("value":true)"), std::string::npos) << answer;
}

// A file the manager cannot decode or replace is told by its cause, in the failure's own words:
// not with the network's hint (the catalog's internal error), nor as bad parameters.
TEST_F(ConfigMethodsTest, AFileThatCannotBeReadOrReplacedIsToldByItsCause) {
  const struct {
    const char* name;
    std::string path;  // the configuration file
    std::string words;  // what the answer's detail holds of the failure
  } cases[] = {
      {"a file that does not decode", dir.Join("broken/config.json"), "invalid configuration object"},
      {"a file in the way of its folder", dir.Join("in-the-way/config.json"), "not a directory"},
  };
  ASSERT_OK(base::fs::MkdirAll(dir.Join("broken"), 0700));
  ASSERT_OK(base::fs::WriteFile(dir.Join("broken/config.json"), "{\"sandbox\":", 0600));
  ASSERT_OK(base::fs::WriteFile(dir.Join("in-the-way"), "", 0600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart({.ConfigManager = NewConfigManager(c.path, nullptr), .ConfigMethods = true});
    const std::string answer =
        call("config/write", R"({"keyPath":"sandbox.timeout_seconds","value":45,"mergeStrategy":"replace"})");
    EXPECT_NE(answer.find(R"("error":{"code":-32603,)"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("result":"LocalOperationFailed")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("detail":{"message":")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.words), std::string::npos) << answer;
    EXPECT_EQ(answer.find("网络"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace quillo::core::processor

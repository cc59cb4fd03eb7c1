// The model methods over the processor's queues, against a backend and a model endpoint on 127.0.0.1.
#include "quillo/core/models/models.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"

namespace quillo::core::processor {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;
using testing::Harness;

class ModelMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.srv().Get("/api/smartdesk/v1/sessions/plans", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu);
      res.status = backendStatus;
      res.set_content(plansBody, "application/json");
    });
    backend.srv().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      json body = base::json::Parse(req.body).value_or(nlohmann::json());
      bool probe = !body["messages"][0]["content"].is_string();
      if (req.get_header_value("Authorization") != "Bearer sk-good") {
        res.status = 401;
        res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
        return;
      }
      json choice = {{"message", {{"content", probe ? R"({"error":"no_image"})" : "hi"}}}, {"finish_reason", "stop"}};
      res.set_content(base::json::Marshal(json{{"choices", json::array({choice})}}), "application/json");
    });
    backend.Start();
    // A plain client of the test's own: the process's user-endpoint client stays untouched.
    catalog->SetChatModelFactory(
        models::RequesterChatModels(models::HTTPChatRequester(rer_over::pkg::httpclient::NewClient())));
    start(nullptr);
  }
  // start runs a processor over the catalog, with the backend client when given (the one before
  // is stopped).
  void start(std::shared_ptr<serverapi::Client> api) {
    h.reset();
    h = std::make_unique<Harness>("", ProcessorOptions{.ServerAPI = std::move(api), .Models = catalog});
    h->Start();
    h->Handshake();
  }
  void useBackend() {
    auto c = serverapi::New(backend.URL(""), nullptr, nullptr);
    ASSERT_TRUE(c.has_value());
    start(*c);
  }
  // call sends one request (params "" for none) and returns its answer.
  std::string call(std::string_view method, std::string_view params) {
    if (params.empty()) {
      h->Send(base::Sprintf(R"({"jsonrpc":"2.0","id":"r","method":"%s"})", method));
    } else {
      h->Send(base::Sprintf(R"({"jsonrpc":"2.0","id":"r","method":"%s","params":%s})", method, params));
    }
    return h->Next();
  }
  std::string endpoint() { return backend.URL("/v1"); }
  std::string createParams(std::string_view name, std::string_view key) {
    return base::Sprintf(R"({"model":{"provider":"MyCo","model_name":"%s","endpoint":"%s","api_key":"%s"}})", name,
                         endpoint(), key);
  }

  LocalServer backend;
  std::mutex mu;
  int backendStatus = 200;
  std::string plansBody =
      R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{"plans":[{"key":"plan_pro","name":"Pro"}],)"
      R"("models":[{"key":"turbo","name":"Turbo","support_multimodal":true}]}})";
  std::shared_ptr<models::ModelCatalog> catalog = models::NewModelCatalog(nullptr, nullptr, nullptr, "");
  std::unique_ptr<Harness> h;
};

std::string names(const std::string& reply) {
  json j = base::json::Parse(reply).value_or(nlohmann::json());
  std::string out;
  for (const auto& m : j["result"]["models"]) {
    out += m["provider"].get<std::string>() + "/" + m["model_name"].get<std::string>() + " ";
  }
  return out;
}

TEST_F(ModelMethodsTest, ListMergesBackendAndCustomModels) {
  ASSERT_NE(call("model/create", createParams("m1", "sk-good")).find(R"("result")"), std::string::npos);

  // Without a backend client the built-in entries come first.
  EXPECT_EQ(names(call("model/list", "null")), "quillo/pro quillo/max myco/m1 ");

  useBackend();
  std::string listed = call("model/list", "{}");
  EXPECT_EQ(names(listed), "quillo/pro quillo/turbo myco/m1 ");
  EXPECT_NE(listed.find(R"({"provider":"myco","model_name":"m1","source":"custom","endpoint":")" + endpoint() +
                        R"(","api_key_configured":true,"support_multimodal":false})"),
            std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("sk-good"), std::string::npos) << "keys are never echoed";
}

TEST_F(ModelMethodsTest, ListFallsBackWhenTheBackendFails) {
  {
    std::lock_guard g(mu);
    backendStatus = 500;
  }
  useBackend();
  ASSERT_NE(call("model/create", createParams("m1", "")).find(R"("result")"), std::string::npos);
  EXPECT_EQ(names(call("model/list", "{}")), "quillo/pro quillo/max myco/m1 ");
}

TEST_F(ModelMethodsTest, EmptyBackendListShowsOnlyCustomModels) {
  {
    std::lock_guard g(mu);
    plansBody = R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{"plans":[],"models":[]}})";
  }
  useBackend();
  ASSERT_NE(call("model/create", createParams("m1", "")).find(R"("result")"), std::string::npos);
  EXPECT_EQ(names(call("model/list", "{}")), "myco/m1 ") << "no built-in fallback entries";
}

TEST_F(ModelMethodsTest, CatalogOperationsAndTheirErrors) {
  ASSERT_NE(call("model/create", createParams("m1", "sk-good")).find(R"("result")"), std::string::npos);
  struct Case {
    const char* method;
    std::string params;
    std::string want;  // a part of the answer
  } cases[] = {
      {"model/read", R"({"model":{"provider":" MYCO ","model_name":"m1"}})",
       R"("result":{"model":{"provider":"myco","model_name":"m1","source":"custom")"},
      {"model/read", R"({"model":{"provider":"quillo","model_name":"pro"}})",
       R"("code":-32600,"message":"暂无使用权限","data":{"v7code":403000001,"result":"PermissionDenied")"},
      {"model/read", R"({"model":{"provider":"myco","model_name":"nope"}})", R"("code":-32600,"message":"未查询到可用资源","data":{"v7code":404000001,"result":"NotFount")"},
      {"model/create", createParams("m1", "x"), R"("code":-32600,"message":"ResourceConflict（40901）","data":{"v7code":409433001,"result":"ResourceConflict")"},
      {"model/create", R"({"model":{"provider":"myco","model_name":"m2","endpoint":"ftp://x"}})", R"("code":-32602)"},
      {"model/create", R"({"model":"m2"})", R"("code":-32602)"},
      {"model/read", "", R"("code":-32602)"},
      {"model/update", R"({"model":{"provider":"myco","model_name":"m1"},"update":{}})", R"("code":-32602)"},
      {"model/update", R"({"model":{"provider":"myco","model_name":"m1"},"update":{"api_key":"","reasoning":true}})",
       R"("result":{"model":{"provider":"myco","model_name":"m1","reasoning":true,"source":"custom","endpoint":")" +
           endpoint() + R"(","api_key_configured":false,"support_multimodal":false}})"},
      {"model/delete", R"({"model":{"provider":"myco","model_name":"m1"}})", R"("result":{"deleted":true})"},
      {"model/delete", R"({"model":{"provider":"myco","model_name":"m1"}})", R"("code":-32600,"message":"未查询到可用资源","data":{"v7code":404000001,"result":"NotFount")"},
  };
  for (const auto& c : cases) {
    std::string got = call(c.method, c.params);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.method << " " << c.params << "\n" << got;
  }
}

TEST_F(ModelMethodsTest, TestProbesTheEndpoint) {
  auto params = [&](std::string_view key, std::string_view ep) {
    return base::Sprintf(R"({"model":{"provider":"myco","model_name":" m9 ","endpoint":"%s","api_key":"%s"}})", ep, key);
  };
  EXPECT_NE(call("model/test", params("sk-good", endpoint())).find(R"("result":{"ok":true,"name":" m9 ","support_multimodal":false})"),
            std::string::npos);

  std::string invalid = call("model/test", params("sk-good", "not a url"));
  EXPECT_NE(invalid.find(R"("code":-32602,"message":"自定义模型调用失败，请稍后重试","data":{"v7code":403433038,"result":"ExternalModelError")"), std::string::npos) << invalid;

  std::string refused = call("model/test", params("sk-bad", endpoint()));
  EXPECT_NE(refused.find(R"("error")"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("sk-bad"), std::string::npos) << "keys are never echoed";
  EXPECT_TRUE(catalog->CustomModels()->empty()) << "a test stores nothing";
}

TEST_F(ModelMethodsTest, OperationResultWithoutPendingRequest) {
  EXPECT_NE(call("client/operation/result", R"({"granted":true})").find(R"("result":{"received":true})"),
            std::string::npos);
}

}  // namespace
}  // namespace quillo::core::processor

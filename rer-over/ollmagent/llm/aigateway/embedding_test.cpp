#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

class EmbeddingModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::EmbeddingModel> embeddingModel(bool builders, std::string version = "") {
    llm::ModelConfigFields f{
        .kind = "embedding", .name = "embed", .version = std::move(version), .provider = "volc"};
    if (builders) {
      f.buildEmbeddingParamsFunc = [](llm::JSONMap& m, const llm::EmbeddingParameters&) {
        m["dimensions"] = 256;
      };
      f.buildEmbeddingSourceFunc = [](const std::vector<std::string>& texts) {
        auto m = nlohmann::ordered_json::object();
        m["input"] = texts;
        return m;
      };
    }
    return cli->EmbeddingModel(llm::ModelConfig(std::move(f)));
  }
  void answer(std::string body, int status = 200) {
    std::lock_guard l(gw.mu);
    gw.status = status;
    gw.contentType = "application/json";
    gw.body = std::move(body);
    gw.extraHeaders = {{"X-Request-Id", "rq"}, {"Aigc-Gateway-Taskid", "ht"}};
  }
  static const llm::Error& embeddingFailure(const base::Error& err) {
    static const llm::Error none;
    const auto* e = base::As<llm::Error>(err);
    EXPECT_NE(e, nullptr) << err.Text();
    return e ? *e : none;
  }

  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok"});
  const base::Context ctx = base::Context::Background();
};

TEST_F(EmbeddingModelTest, BodyWithAndWithoutBuilders) {
  answer(
      R"({"code":"Success","task_id":"t1","vectors":[[0.5,1],[2]],"usage":{"prompt_tokens":3,"total_tokens":3}})");
  const struct {
    bool builders;
    std::optional<std::vector<std::string>> source;
    std::string version;
    std::string want;
  } cases[] = {
      {false, std::vector<std::string>{"a", "b"}, "",
       R"({"provider":"volc","model":"embed","source":["a","b"],"sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})"},
      {false, std::vector<std::string>{}, "v1",
       R"({"provider":"volc","model":"embed","version":"v1","source":[],"sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})"},
      {false, std::nullopt, "",
       R"({"provider":"volc","model":"embed","source":null,"sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})"},
      {true, std::vector<std::string>{"a"}, "",
       R"({"provider":"volc","model":"embed","source":{"input":["a"]},"extended_req_arguments":{"dimensions":256},)"
       R"("sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})"},
  };
  for (const auto& c : cases) {
    llm::EmbeddingParameters p;
    p.Source = c.source;
    p.From = "f";
    auto got = embeddingModel(c.builders, c.version)->Embed(ctx, p);
    ASSERT_OK(got);
    EXPECT_EQ(gw.LastPath(), "/api/v2/llm/embedding");
    EXPECT_EQ(gw.LastBody(), c.want);
    EXPECT_EQ(got->Vectors, (std::vector<std::vector<double>>{{0.5, 1}, {2}}));
    EXPECT_EQ(got->Usage.PromptTokens, 3);
    EXPECT_EQ(got->TaskID, "t1");
  }
}

TEST_F(EmbeddingModelTest, AnswersAndErrors) {
  answer(R"({"code":"Success"})");
  auto empty = embeddingModel(false)->Embed(ctx, {});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Vectors.empty());

  const struct {
    std::string body;
    int status;
    std::string code, message, taskID;
  } failures[] = {
      {R"({"code":"Audit","message":"no","task_id":"t2"})", 200, "Audit", "no", "t2"},
      {"oops", 200, "GatewayError", "invalid character 'o' looking for beginning of value", "ht"},
      {"down", 503, "GatewayError", "down", "ht"},
  };
  for (const auto& f : failures) {
    answer(f.body, f.status);
    auto got = embeddingModel(false)->Embed(ctx, {});
    ASSERT_FALSE(got) << f.body;
    const llm::Error& e = embeddingFailure(got.error());
    EXPECT_EQ(e.Code, f.code) << f.body;
    EXPECT_EQ(e.Message, f.message) << f.body;
    EXPECT_EQ(e.TaskID, f.taskID) << f.body;
    EXPECT_EQ(e.RequestID, "rq") << f.body;
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway

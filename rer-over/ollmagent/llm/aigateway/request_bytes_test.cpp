// The exact bytes of model requests that carry open JSON (tool schemas, free arguments): the gateway
// and the providers read them as sent, so key order, numbers, text and escaping are checked byte for
// byte on every road.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v3.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/ollmagent/llm/aigateway/response.h"
#include "rer-over/ollmagent/llm/request_bytes_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

using llm::testing::declaredTool;
using llm::testing::freeArguments;
using llm::testing::kSentArguments;
using llm::testing::kSentTool;

std::string between(const std::string& body, std::string_view from, std::string_view to) {
  const size_t start = body.find(from);
  if (start == std::string::npos) return "<" + std::string(from) + " absent in " + body + ">";
  const size_t end = body.find(to, start + from.size());
  if (end == std::string::npos) return "<" + std::string(to) + " absent in " + body + ">";
  return body.substr(start + from.size(), end - start - from.size());
}

TEST(RequestBytes, DeclaredToolSchemaRoundTripsByteForByte) {
  auto sent = base::record::Marshal(declaredTool());
  ASSERT_OK(sent);
  EXPECT_EQ(*sent, kSentTool);
}

TEST(RequestBytes, ChatRoadsSendToolsAndArgumentsExactly) {
  llm::Parameters p;
  p.Tools = {declaredTool()};
  p.LLMArguments = freeArguments();
  const std::string tools = "[" + std::string(kSentTool) + "]";
  const std::vector<llm::Message> messages = {llm::UserMessage("q")};

  auto v2 = internal::buildChatRequest(ModelConfig{llm::ModelConfig({.kind = "chat", .name = "m", .provider = "p"}),
                                                   "http://gw", "t"},
                                       messages, p, {});
  EXPECT_EQ(between(v2.Body, R"("tools":)", R"(,"sec_text")"), tools);
  EXPECT_EQ(between(v2.Body, R"("extended_llm_arguments":{"p_m":)", R"(},"tools")"), kSentArguments);

  const std::string v3 =
      internal::buildRequestV3(llm::ModelConfig({.kind = "chat", .name = "m", .provider = "p"}), messages, p);
  EXPECT_EQ(between(v3, R"("tools":)", R"(,"enable_thinking")"), tools);
  EXPECT_NE(v3.find(R"("aa_first":{"k2":1,"k1":[1.5,-9223372036854775808,18446744073709551615,true,null]})"),
            std::string::npos)
      << v3;
  EXPECT_NE(v3.find(R"("zz_last":"é\u003c\u003e\u0026\u2028\"")"), std::string::npos) << v3;

  const std::string responses =
      internal::buildResponseRequest(llm::ModelConfig({.kind = "chat", .name = "m", .provider = "p"}), messages, p);
  EXPECT_NE(responses.find(R"("name":"pick","description":"Pick \u003cone\u003e \u0026 \"go\"\u2028é中😀")"),
            std::string::npos)
      << responses;
  EXPECT_NE(responses.find(R"("properties":{"zeta":{"type":"string","description":"z","enum":["b","a"]},"alpha":)"),
            std::string::npos)
      << responses;
  EXPECT_NE(responses.find(R"("maximum":12345678901234567890)"), std::string::npos) << responses;
}

TEST(RequestBytes, MediaArgumentsAreSortedAtTheTopAndKeepNestedOrder) {
  auto m = llm::JSONMap::object();
  for (const auto& [k, v] : freeArguments()) m[k + "_x"] = v;
  m["b"] = 0.1;
  m["a"] = 1e21;
  auto encoded = internal::argumentsJSON::From(m).MarshalJSON();
  ASSERT_OK(encoded);
  EXPECT_EQ(*encoded,
            R"({"a":1e+21,"aa_first_x":{"k2":1,"k1":[1.5,-9223372036854775808,18446744073709551615,true,null]},)"
            R"("b":0.1,"mm_x":-3,"zz_last_x":"é\u003c\u003e\u0026\u2028\""})");
  EXPECT_EQ(internal::formatArguments(freeArguments()),
            "map[aa_first:map[k1:[1.5 -9223372036854775808 18446744073709551615 true <nil>] k2:1] mm:-3 "
            "zz_last:é<>&\u2028\"]");
}

class RequestBytesImageTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok", .Clock = &clock});
  const base::Context ctx = base::Context::Background();
};

TEST_F(RequestBytesImageTest, ImageCallSendsTheCallersAndTheHooksArguments) {
  {
    std::lock_guard l(gw.mu);
    gw.contentType = "application/json";
    gw.body = R"({"code":"Success","task_id":"t1","artifacts":[{"code":"Success","url":"https://img/1"}]})";
  }
  auto model = cli->ImageModel(testing::Entry(
      {.kind = "image",
       .name = "img",
       .provider = "prov",
       .supportText2Image = true,
       .buildImageParamsFunc = [](llm::JSONMap& m, const llm::ImageParameters&) {
         auto size = nlohmann::ordered_json::object();
         size["w"] = int64_t{1024};
         size["h"] = 0.5;
         m["size"] = size;
       }}));
  llm::ImageParameters p;
  p.LLMArguments = freeArguments();
  ASSERT_OK(model->Text2Image(ctx, p));
  EXPECT_EQ(between(gw.LastBody(), R"("llm_arguments":)", R"(}],)"),
            R"({"aa_first":{"k2":1,"k1":[1.5,-9223372036854775808,18446744073709551615,true,null]},"mm":-3,)"
            R"("size":{"w":1024,"h":0.5},"zz_last":"é\u003c\u003e\u0026\u2028\""})");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway

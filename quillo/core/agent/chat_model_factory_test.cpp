#include "quillo/core/agent/chat_model_factory.h"

#include <gtest/gtest.h>

#include "quillo/core/agent/idle_bound.h"
#include "quillo/core/agent/model_configer.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

TEST(CatalogClients, UserEndpointClientsServeChatModelsUnderTheirVendor) {
  auto make = CatalogClientConstructors();
  const llm::ModelConfig cfg = DirectModelConfig("quillo_custom_x", "m1", false, "", false);
  auto recorder = std::make_shared<telemetry::RecordingRecorder>();
  std::shared_ptr<models::ModelClient> clients[] = {
      make.WithMetrics(make.Anthropic("quillo_custom_x", "https://a.example.test", "k"), recorder, true),
      make.WithMetrics(make.Responses("quillo_custom_x", "https://r.example.test/v1/", "k"), recorder, false),
      make.TelemetryDirect("quillo_custom_x", "https://c.example.test/v1", "k", recorder),
  };
  for (const auto& c : clients) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Vendor(), "quillo_custom_x");
    EXPECT_EQ(c->Vender(), "quillo_custom_x");
    auto m = c->ChatModel(cfg);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Name(), "m1");
  }
}

// The idle bound keeps the client's vendor and bounds the chat models it hands out.
TEST(CatalogClients, TheIdleBoundWrapsTheChatModelsOfAClient) {
  auto make = CatalogClientConstructors();
  const llm::ModelConfig cfg = DirectModelConfig("quillo_custom_x", "m1", false, "", false);
  auto recorder = std::make_shared<telemetry::RecordingRecorder>();
  for (const auto& [seconds, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 300}, {12, 12}}) {
    auto client = make.WithIdleBound(make.TelemetryDirect("quillo_custom_x", "https://c.example.test/v1", "k", recorder),
                                     seconds, "chat_completions");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Vendor(), "quillo_custom_x");
    auto m = client->ChatModel(cfg);
    const auto* bound = dynamic_cast<const IdleBoundChatModel*>(m.get());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->Limit(), std::chrono::seconds(want));
    EXPECT_EQ(bound->Name(), "m1");
  }
}

TEST(CatalogChatModels, EachFormatAndItsBuildFailure) {
  auto factory = CatalogChatModels();
  const llm::ModelConfig cfg = DirectModelConfig("v", "m1", false, "", false);
  for (const char* format : {"", "chat_completions", "responses", "anthropic"}) {
    SCOPED_TRACE(format);
    auto m = factory({.APIFormat = format, .Vendor = "v", .Endpoint = "https://x.example.test/v1", .APIKey = "k"}, cfg);
    ASSERT_OK(m);
    EXPECT_EQ((*m)->Name(), "m1");
  }
  auto bad = factory({.APIFormat = "responses", .Vendor = "v", .Endpoint = " ", .APIKey = "k"}, cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "endpoint is required for responses mode");
}

}  // namespace
}  // namespace quillo::core::agent

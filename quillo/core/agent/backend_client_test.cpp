#include "quillo/core/agent/backend_client.h"

#include <gtest/gtest.h>

#include "quillo/core/agent/agent_testing.h"
#include "quillo/core/config.h"
#include "quillo/core/models/models.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

using namespace quillo::core::agent::agenttest;

llm::ModelConfig chatConfig(std::string kind, std::string name, int64_t maxNew, bool multimodal) {
  llm::ModelConfigFields f;
  f.kind = std::move(kind);
  f.name = std::move(name);
  f.maxNewTokens = maxNew;
  f.maxContextTokens = 64000;
  f.supportMultimodal = multimodal;
  return llm::ModelConfig(f);
}

TEST(BackendClient, ChatModelsOfTheBackendAndNothingElse) {
  BackendClient c({.Endpoint = "http://b.test/chat", .ClientType = " quillo_perch "});
  EXPECT_EQ(c.Vender(), "quillo_backend");
  EXPECT_NE(c.GetTracer(), nullptr) << "the no-op tracer";

  auto chat = c.ChatModel(chatConfig("chat", "pro", 0, true));
  auto* backend = dynamic_cast<BackendChatModel*>(chat.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->Name(), "pro");
  EXPECT_EQ(backend->MaxNewTokens(), 8192) << "0 keeps the default";
  EXPECT_EQ(backend->MaxContextTokens(), 64000);
  EXPECT_TRUE(backend->SupportMultimodal());
  EXPECT_NE(c.ChatModel(chatConfig("chat", "pro", 0, true)), chat) << "every call builds a new model";

  auto invalid = c.ChatModel(chatConfig("image", "img-1", 0, false));
  EXPECT_EQ(dynamic_cast<BackendChatModel*>(invalid.get()), nullptr);
  EXPECT_EQ(invalid->Generate(base::Context::Background(), {}, {})->Delta().Err.Text(), "invalid model: img-1");

  auto image = c.ImageModel(chatConfig("image", "img-1", 0, false));
  auto got = image->Text2Image(base::Context::Background(), {});
  ASSERT_FALSE(got);
  const auto* e = base::As<llm::Error>(got.error());
  ASSERT_NE(e, nullptr) << got.error().Text();
  EXPECT_EQ(e->Code, "InvalidModel");
  EXPECT_FALSE(c.SearchModel(chatConfig("search", "s", 0, false))->SearchReferences(base::Context::Background(), {}, {}));
}

TEST(BackendClient, TheCatalogRegistersItWithTheSessionSettings) {
  FakeBackend backend;
  core::Config cfg = core::DefaultConfig();
  cfg.LLM.Backend.Endpoint = backend.URL("/sse");
  cfg.BackendAPI.XCCRegion = "cn";
  auto catalog = models::NewModelCatalog(&cfg, [](const core::Config&) { return base::Error(); }, nullptr, "quillo_perch");
  models::ClientTable table;
  catalog->SetClients(&table, {.Backend = NewBackendClient});
  catalog->SetCredentialProvider([] { return std::optional<std::string>("sid-9"); });
  ASSERT_OK(catalog->Resolve(base::Context::Background(), models::ModelRef{.Provider = "quillo", .ModelName = "pro"}));

  auto client = table.GetClient("quillo_backend");
  ASSERT_OK(client);
  ASSERT_NE(dynamic_cast<BackendClient*>(client->get()), nullptr);
  auto model = (*client)->ChatModel(chatConfig("chat", "pro", 0, false));
  auto res = llm::ConsumeGenerate(model->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
  ASSERT_OK(res.Err);
  EXPECT_EQ(res.Message.Text(), "Hello");
  auto seen = backend.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/sse?x_cc_region=cn");
  EXPECT_EQ(seen[0].Header("Cookie"), "velo_sid=sid-9");
  EXPECT_EQ(seen[0].Header("X-Client-Type"), "quillo_perch");
}

}  // namespace
}  // namespace quillo::core::agent

// The catalog's default chat models: which maker serves each API format, and with what.
#include <gtest/gtest.h>

#include "quillo/core/models/models.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::core::models {
namespace {

namespace modelkit = ::rer_over::ollmagent::modelkit;

// defaultMade records the constructor that made a client and what it was given.
struct defaultMade {
  std::string constructor;
  std::string vendor;
  std::string endpoint;
  std::string token;
};

// The fixture installs recording constructors and puts back the ones it replaced.
class DefaultChatModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = modelkit::GetClientConstructors();
    auto made = made_;
    auto maker = [made](std::string constructor, std::string vendor, std::string endpoint,
                        std::string token) {
      auto client = modelkit::internal::newUnservedClient(vendor);
      made->push_back({std::move(constructor), std::move(vendor), std::move(endpoint), std::move(token)});
      return client;
    };
    modelkit::ClientConstructors c = saved_;
    c.NewAnthropicClient = [maker](const std::string& v, const std::string& e, const std::string& t) {
      return maker("anthropic", v, e, t);
    };
    c.NewOpenAICompatibleClient = [maker](const std::string& v, const std::string& e, const std::string& t) {
      return maker("openai", v, e, t);
    };
    c.NewOpenRouterClient = [maker](const std::string& e, const std::string& t) {
      return maker("openrouter", "", e, t);
    };
    modelkit::SetClientConstructors(c);
  }
  void TearDown() override { modelkit::SetClientConstructors(saved_); }

  modelkit::ClientConstructors saved_;
  std::shared_ptr<std::vector<defaultMade>> made_ = std::make_shared<std::vector<defaultMade>>();
};

TEST_F(DefaultChatModelsTest, AdaptersServeChatCompletionsAndAnthropicTheRequesterResponses) {
  const ModelConfig cfg = DirectModelConfig("quillo_custom_1", "m1", true, "", false);
  struct Case {
    const char* format;
    const char* constructor;  // "" for none
  } cases[] = {{"chat_completions", "openai"}, {"anthropic", "anthropic"}, {"responses", ""}};
  for (const auto& c : cases) {
    made_->clear();
    auto model = DefaultChatModels()(ChatEndpoint{.APIFormat = c.format,
                                                  .Vendor = "quillo_custom_1",
                                                  .Endpoint = "https://llm.test/v1",
                                                  .APIKey = "sk-1"},
                                     cfg);
    ASSERT_TRUE(model.has_value()) << c.format;
    ASSERT_TRUE(*model) << c.format;
    if (!*c.constructor) {
      EXPECT_TRUE(made_->empty()) << c.format;
      EXPECT_EQ((*model)->Name(), "m1");
      continue;
    }
    ASSERT_EQ(made_->size(), 1u) << c.format;
    EXPECT_EQ(made_->front().constructor, c.constructor);
    EXPECT_EQ(made_->front().vendor, "m1") << "the custom model's client is named by its model";
    EXPECT_EQ(made_->front().endpoint, "https://llm.test/v1");
    EXPECT_EQ(made_->front().token, "sk-1");
  }
}

}  // namespace
}  // namespace quillo::core::models

#include "rer-over/ollmagent/modelkit/modelkit.h"

#include <gtest/gtest.h>

#include "rer-over/credit/credit.h"
#include "rer-over/pkg/aerror/aerror.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::modelkit {
namespace modelkit_test {

// namedChatModel reports the configuration it was made for and the client that made it.
class namedChatModel final : public llm::ChatModel {
 public:
  namedChatModel(std::string vendor, llm::ModelConfig cfg) : vendor_(std::move(vendor)), cfg_(std::move(cfg)) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&, const llm::Parameters&) override {
    return llm::NewErrorMessageStream(base::New("not used"));
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return cfg_.ToolCallsProcessor(); }
  int64_t MaxContextTokens() const override { return cfg_.MaxContextTokens(); }
  int64_t MaxNewTokens() const override { return cfg_.MaxNewTokens(); }
  std::string Name() const override { return cfg_.Name(); }
  llm::ReasoningContentMode ReasoningContentMode() const override { return cfg_.ReasoningContentMode(); }
  bool SupportMultimodal() const override { return cfg_.SupportMultimodal(); }
  bool SupportReasoningInHistory() const override { return cfg_.SupportReasoningInHistory(); }
  std::string Vender() const override { return vendor_; }
  const llm::ModelConfig& Config() const { return cfg_; }

 private:
  std::string vendor_;
  llm::ModelConfig cfg_;
};

// recordingClient serves chat models that name it; every other kind is the unserved client's.
class recordingClient final : public Client {
 public:
  explicit recordingClient(std::string vendor, std::string endpoint = "", std::string token = "")
      : vendor_(std::move(vendor)), endpoint_(std::move(endpoint)), token_(std::move(token)),
        rest_(internal::newUnservedClient(vendor_)) {}
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& c) override { return rest_->ASRFileModel(c); }
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& c) override { return rest_->ASRModel(c); }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& c) override {
    chatConfigs.push_back(&c);
    return std::make_shared<namedChatModel>(vendor_, c);
  }
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& c) override { return rest_->EmbeddingModel(c); }
  TracerPtr GetTracer() const override { return tracer; }
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& c) override { return rest_->ImageEditModel(c); }
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& c) override { return rest_->ImageModel(c); }
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& c) override {
    return rest_->ImageSearchModel(c);
  }
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& c) override { return rest_->SearchModel(c); }
  void SetTracer(TracerPtr t) override { tracer = std::move(t); }
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& c) override { return rest_->TTSModel(c); }
  std::string Vender() const override { return vendor_; }
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& c) override { return rest_->VideoModel(c); }

  std::string endpoint() const { return endpoint_; }
  std::string token() const { return token_; }
  std::vector<const llm::ModelConfig*> chatConfigs;  // compared by address only
  TracerPtr tracer;

 private:
  std::string vendor_, endpoint_, token_;
  ClientPtr rest_;
};

std::shared_ptr<const namedChatModel> named(const llm::ChatModelPtr& m) {
  return std::dynamic_pointer_cast<const namedChatModel>(m);
}

class ModelKit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(InitModelLayer());
    internal::resetForTest();
    gateway = std::make_shared<recordingClient>("aigateway");
    RegisterClient(gateway);
  }
  void TearDown() override { internal::resetForTest(); }

  std::shared_ptr<recordingClient> gateway;
};

TEST_F(ModelKit, ChatModelsByVendorAndRegistry) {
  auto foo = std::make_shared<recordingClient>("foo");
  RegisterClient(foo);

  auto bare = named(ChatModel("deepseek-v4-flash"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Vender(), "aigateway");
  EXPECT_TRUE(bare->Config().BuildParamsFunc());

  auto viaFoo = named(ChatModel("foo/deepseek-v4-flash"));
  ASSERT_TRUE(viaFoo);
  EXPECT_EQ(viaFoo->Vender(), "foo");
  EXPECT_EQ(viaFoo->Name(), "deepseek-v4-flash");

  // A model of the OpenRouter registry needs the openrouter client.
  auto missing = ChatModel("openrouter/pony-alpha");
  EXPECT_EQ(named(missing), nullptr);
  EXPECT_EQ(missing->Name(), "openrouter/pony-alpha");
  EXPECT_EQ(named(ChatModel("foo/pony-alpha")), nullptr);
  EXPECT_EQ(ChatModel("foo/no-such-model")->Name(), "foo/no-such-model");
  RegisterClient(std::make_shared<recordingClient>("openrouter"));
  auto pony = named(ChatModel("openrouter/pony-alpha"));
  ASSERT_TRUE(pony);
  EXPECT_EQ(pony->Config().Provider(), "openrouter");

  auto mimo = named(ChatModel("xiaomi/mimo-v2.5-pro"));
  EXPECT_EQ(mimo, nullptr) << "no xiaomi client yet";
  RegisterClient(std::make_shared<recordingClient>("xiaomi"));
  mimo = named(ChatModel("xiaomi/mimo-v2.5-pro"));
  ASSERT_TRUE(mimo);
  EXPECT_EQ(mimo->Config().Pricing()->InputPriceCents, 300);
}

TEST_F(ModelKit, ConfigLookupsByVendorPrefix) {
  EXPECT_EQ(GetModelConfig("xiaomi/mimo-v2.5-pro")->Pricing()->InputPriceCents, 300);
  EXPECT_EQ(GetModelConfig("mimo-v2.5-pro")->Pricing()->Tiers.size(), 2u);
  EXPECT_FALSE(GetModelConfig("clawl-alpha"));
  EXPECT_EQ(GetModelConfig("xiaomi/clawl-alpha")->Provider(), "xiaomi");

  struct Case {
    std::string name, vendor, model;
  };
  for (const auto& c : std::vector<Case>{{"openrouter/anthropic/x", "openrouter", "anthropic/x"},
                                         {"/x", "", "x"},
                                         {"x/", "x", ""},
                                         {"plain", "", "plain"}}) {
    EXPECT_EQ(ParseVendorPrefix(c.name), std::make_pair(c.vendor, c.model)) << c.name;
  }
}

TEST_F(ModelKit, ChatModelFromConfigUsesTheConfigItself) {
  EXPECT_EQ(ChatModelFromConfig(nullptr)->Name(), "nil");

  const llm::ModelConfig cfg = llm::NewChatModelConfigFromOptions({.Provider = "p", .Name = "m1"});
  auto m = named(ChatModelFromConfig(&cfg));
  ASSERT_TRUE(m);
  EXPECT_EQ(gateway->chatConfigs.back(), &cfg);

  const llm::ModelConfig elsewhere = cfg.WithVendor("unregistered");
  EXPECT_EQ(ChatModelFromConfig(&elsewhere)->Name(), "m1");
  EXPECT_EQ(named(ChatModelFromConfig(&elsewhere)), nullptr);
}

TEST_F(ModelKit, GetClientNamesTheMissingVendor) {
  auto got = GetClient("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(vendor "x" not registered)");
  const auto* coded = base::As<pkg::aerror::AError>(got.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "LLMError");
  EXPECT_EQ(DefaultClient(), gateway);
}

TEST_F(ModelKit, DefaultClientWithoutARegisteredGateway) {
  internal::resetForTest();
  EXPECT_EQ(DefaultClient()->Vender(), "aigateway");  // no constructor: a client serving nothing
  int made = 0;
  SetClientConstructors({.NewGatewayClient = [&made](const std::string& endpoint, const std::string& token) -> ClientPtr {
    ++made;
    return std::make_shared<recordingClient>("aigateway", endpoint, token);
  }});
  auto first = std::dynamic_pointer_cast<recordingClient>(DefaultClient());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint(), "");
  EXPECT_EQ(first->token(), "");
  EXPECT_FALSE(first->tracer);
  EXPECT_EQ(DefaultClient(), first);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(GetClient("aigateway")) << "the default client is not registered";
}

TEST_F(ModelKit, MiddlewaresWrapWhatIsHandedOut) {
  int wrapped = 0;
  SetChatModelMiddleware([&wrapped](llm::ChatModelPtr m) {
    ++wrapped;
    return m;
  });
  (void)ChatModel("deepseek-chat");
  (void)ChatModel("nope/deepseek-chat");  // invalid models are not wrapped
  EXPECT_EQ(wrapped, 1);
  int images = 0;
  SetImageModelMiddleware([&images](std::shared_ptr<llm::ImageModel> m) {
    ++images;
    return m;
  });
  EXPECT_EQ(ImageModel("Doubao-image-seedream-v4.5")->Name(), "Doubao-image-seedream-v4.5");
  EXPECT_EQ(images, 1);
}

TEST_F(ModelKit, CustomChatModelPicksItsClient) {
  std::vector<std::string> made;
  std::vector<std::shared_ptr<recordingClient>> clients;
  auto record = [&](std::string kind, std::string vendor, std::string endpoint, std::string token) {
    made.push_back(kind + " " + vendor + " " + endpoint + " " + token);
    clients.push_back(std::make_shared<recordingClient>(vendor, endpoint, token));
    return clients.back();
  };
  SetClientConstructors({
      .NewGatewayClient = nullptr,
      .NewAnthropicClient = [&](const std::string& v, const std::string& e, const std::string& t) -> ClientPtr {
        return record("anthropic", v, e, t);
      },
      .NewOpenRouterClient = [&](const std::string& e, const std::string& t) -> ClientPtr {
        return record("openrouter", "openrouter", e, t);
      },
      .NewOpenAICompatibleClient = [&](const std::string& v, const std::string& e, const std::string& t) -> ClientPtr {
        return record("openai", v, e, t);
      },
  });
  const CustomModel base{.Provider = "myco", .EndPoint = "https://llm.test", .ModelName = "m1", .APIKey = "sk"};
  struct Case {
    std::string format, endpoint, want;
  };
  for (const auto& c : std::vector<Case>{
           {" Anthropic ", "https://llm.test", "anthropic m1 https://llm.test sk"},
           {"", std::string(OpenRouterBaseURL), "openrouter openrouter https://openrouter.ai sk"},
           {"chat_completions", std::string(OpenRouterBaseURL) + "/", "openai m1 https://openrouter.ai/ sk"},
           {"", std::string(OpenRouterBaseURL) + "/api/v1", "openai m1 https://openrouter.ai/api/v1 sk"},
       }) {
    CustomModel m = base;
    m.APIFormat = c.format;
    m.EndPoint = c.endpoint;
    made.clear();
    auto model = named(CustomChatModel(m));
    ASSERT_TRUE(model) << c.format << c.endpoint;
    EXPECT_EQ(made, std::vector<std::string>{c.want});
    EXPECT_TRUE(clients.back()->tracer);
    EXPECT_EQ(model->Config().MaxContextTokens(), 262144);
  }
  CustomModel openai = base;
  openai.APIFormat = "openai";
  made.clear();
  auto invalid = CustomChatModel(openai);
  EXPECT_EQ(named(invalid), nullptr);
  EXPECT_EQ(invalid->Name(), "m1");
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(GetClient("m1")) << "custom clients are not registered";
}

TEST(CustomModel, ReasoningSettings) {
  struct Case {
    std::string effort, want, err;
  };
  for (const auto& c : std::vector<Case>{{" High ", "high", ""},
                                         {"", "", ""},
                                         {"DEFAULT", "", ""},
                                         {"max", "max", ""},
                                         {"none", "", R"(invalid reasoning_effort "none")"},
                                         {" Extreme", "", R"(invalid reasoning_effort " Extreme")"}}) {
    CustomModel m;
    m.ReasoningEffort = c.effort;
    auto got = ResolveReasoningEffort(&m);
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want) << c.effort;
    } else {
      ASSERT_FALSE(got) << c.effort;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  EXPECT_EQ(*ResolveReasoningEffort(nullptr), "");
  EXPECT_EQ(ThinkingType(nullptr), "disabled");
  CustomModel r{.Provider = "p", .ModelName = "n", .Reasoning = true, .AlwaysSendReasoningContent = true};
  EXPECT_EQ(ThinkingType(&r), "enabled");
  const auto cfg = r.ToModelConfig();
  EXPECT_EQ(cfg.ReasoningContentMode(), "discard_previous_turns");
  EXPECT_EQ(cfg.MaxNewTokens(), 32768);
  EXPECT_TRUE(cfg.AlwaysSendReasoningContent());
  EXPECT_EQ(cfg.Provider(), "p");
}

TEST(CustomModel, JSONForm) {
  CustomModel m{.Provider = "p", .EndPoint = "https://e.test", .ModelName = "n", .APIKey = "k"};
  std::string out;
  m.AppendJSON(out);
  EXPECT_EQ(out, R"({"provider":"p","endpoint":"https://e.test","model_name":"n","api_key":"k","reasoning":false,)"
                 R"("reasoning_content_mode":""})");

  CustomModel read;
  ASSERT_OK(read.DecodeJSON(R"({"provider":"p","model_name":"n","support_multimodal":true,"reasoning":true,)"
                            R"("reasoning_effort":"high","api_format":"anthropic","always_send_reasoning_content":true,)"
                            R"("endpoint":null,"unknown":1})"));
  EXPECT_EQ(read.ModelName, "n");
  EXPECT_TRUE(read.SupportMultimodal);
  EXPECT_TRUE(read.Reasoning);
  EXPECT_EQ(read.ReasoningEffort, "high");
  EXPECT_EQ(read.APIFormat, "anthropic");
  EXPECT_TRUE(read.AlwaysSendReasoningContent);
  std::string again;
  read.AppendJSON(again);
  EXPECT_EQ(again, R"({"provider":"p","endpoint":"","model_name":"n","api_key":"","support_multimodal":true,)"
                   R"("reasoning":true,"reasoning_effort":"high","reasoning_content_mode":"","api_format":"anthropic",)"
                   R"("always_send_reasoning_content":true})");

  CustomModel kept = m;
  EXPECT_TRUE(kept.DecodeJSON(R"({"model_name":"changed","reasoning":"yes"})"));
  EXPECT_EQ(kept.ModelName, "n");
  EXPECT_TRUE(kept.DecodeJSON("[1]"));
}

TEST(InitModelLayer, CreditPricingReadsTheCataloguePrices) {
  ASSERT_OK(InitModelLayer());
  const auto catalog = credit::CurrentModelCatalog();
  auto mimo = catalog->GetModelConfig("xiaomi/mimo-v2.5-pro");
  ASSERT_TRUE(mimo);
  EXPECT_EQ(mimo->Kind, "chat");
  EXPECT_EQ(mimo->Pricing->InputPriceCents, 300);
  auto video = catalog->GetAnyModelConfig("doubao-seedance-2-0-fast-260128");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->Pricing->VideoPrices.size(), 4u);
  EXPECT_EQ(credit::GetImagePriceCents(nullptr, "Doubao-image-seedream-v5.0-pro"), 12);
}

}  // namespace modelkit_test
}  // namespace rer_over::ollmagent::modelkit

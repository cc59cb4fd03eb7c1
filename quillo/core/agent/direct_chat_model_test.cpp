#include "quillo/core/agent/direct_chat_model.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

// seenCall is what a fake adapter's chat model was asked.
struct seenCall {
  std::vector<std::string> reasoning;  // the reasoning of each assistant message
};

// fakeAdapter is a protocol adapter's client: its chat model records the call and fails its
// stream with the given error.
class fakeAdapter final : public modelkit::Client {
 public:
  fakeAdapter(std::string kind, std::string vendor, std::string endpoint, base::Error streamErr)
      : kind_(std::move(kind)), vendor_(std::move(vendor)), endpoint_(std::move(endpoint)), err_(std::move(streamErr)) {}

  class chat final : public llm::ChatModel {
   public:
    explicit chat(fakeAdapter* a, std::string name) : a_(a), name_(std::move(name)) {}
    llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>& ms, const llm::Parameters&) override {
      seenCall c;
      for (const auto& m : ms)
        if (m.Role == llm::Role::Assistant) c.reasoning.push_back(m.ReasoningContent);
      std::lock_guard g(a_->mu);
      a_->calls.push_back(c);
      return llm::NewErrorMessageStream(a_->err_);
    }
    llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
    int64_t MaxContextTokens() const override { return 1000; }
    int64_t MaxNewTokens() const override { return 100; }
    std::string Name() const override { return name_; }
    llm::ReasoningContentMode ReasoningContentMode() const override { return "keep_all"; }
    bool SupportMultimodal() const override { return true; }
    bool SupportReasoningInHistory() const override { return true; }
    std::string Vender() const override { return "adapter-own"; }

   private:
    fakeAdapter* a_;
    std::string name_;
  };

  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& c) override { return llm::NewInvalidASRFileModel(c.Name()); }
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig&) override { return llm::NewInvalidASRModel(); }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& c) override {
    if (c.Kind() != "chat") return llm::NewInvalidChatModel(c.Name());
    return std::make_shared<chat>(this, kind_ + ":" + c.Name());
  }
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& c) override { return llm::NewInvalidEmbeddingModel(c.Name()); }
  modelkit::TracerPtr GetTracer() const override { return tracer; }
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& c) override { return llm::NewInvalidImageEditModel(c.Name()); }
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& c) override { return llm::NewInvalidImageModel(c.Name()); }
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& c) override { return llm::NewInvalidImageSearchModel(c.Name()); }
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& c) override { return llm::NewInvalidSearchModel(c.Name()); }
  void SetTracer(modelkit::TracerPtr t) override { tracer = std::move(t); }
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& c) override { return llm::NewInvalidTTSModel(c.Name()); }
  std::string Vender() const override { return vendor_; }
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& c) override { return llm::NewInvalidVideoModel(c.Name()); }

  std::mutex mu;
  std::vector<seenCall> calls;
  modelkit::TracerPtr tracer;

 private:
  std::string kind_, vendor_, endpoint_;
  base::Error err_;
};

class DirectChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelkit::SetClientConstructors({
        .NewAnthropicClient = [this](const std::string& v, const std::string& e, const std::string&) {
          return keep(std::make_shared<fakeAdapter>("anthropic", v, e, streamErr));
        },
        .NewOpenRouterClient = [this](const std::string& e, const std::string&) {
          return keep(std::make_shared<fakeAdapter>("openrouter", "openrouter", e, streamErr));
        },
        .NewOpenAICompatibleClient = [this](const std::string& v, const std::string& e, const std::string&) {
          return keep(std::make_shared<fakeAdapter>("openai", v, e, streamErr));
        },
    });
  }
  void TearDown() override { modelkit::internal::resetForTest(); }
  modelkit::ClientPtr keep(std::shared_ptr<fakeAdapter> a) {
    adapters.push_back(a);
    return a;
  }
  static llm::ModelConfig config(std::string mode, bool history) {
    llm::ModelConfigFields f;
    f.kind = "chat";
    f.name = "m1";
    f.reasoningContentMode = std::move(mode);
    f.supportReasoningInHistory = history;
    return llm::ModelConfig(f);
  }
  // history is two turns whose assistant messages carry reasoning "r1" and "r2".
  static std::vector<llm::Message> history() {
    llm::Message a1 = llm::UserMessage("");
    a1.Role = llm::Role::Assistant;
    a1.Content = llm::MakeContent<llm::TextContent>("a1");
    a1.ReasoningContent = "r1";
    llm::Message a2 = a1;
    a2.Content = llm::MakeContent<llm::TextContent>("a2");
    a2.ReasoningContent = "r2";
    return {llm::UserMessage("q1"), a1, llm::UserMessage("q2"), a2};
  }

  base::Error streamErr = base::New("adapter failed");
  std::vector<std::shared_ptr<fakeAdapter>> adapters;
};

TEST_F(DirectChatModelTest, ConstructorsChooseTheAdapterAndReportTheConfiguredVendor) {
  const auto cfg = config("", true);
  struct Case {
    std::string endpoint;
    bool anthropic;
    std::string wantName;
  };
  for (const auto& c : std::vector<Case>{{"https://llm.acme.test/v1", false, "openai:m1"},
                                         {"HTTPS://OpenRouter.AI/", false, "openrouter:m1"},
                                         {"https://openrouter.ai/api/v1", false, "openai:m1"},
                                         {"https://llm.acme.test/v1", true, "anthropic:m1"},
                                         {"   ", false, "openai:m1"}}) {
    SCOPED_TRACE(c.endpoint);
    auto m = c.anthropic ? NewAnthropicChatModel("acme", c.endpoint, "k", &cfg) : NewDirectChatModel("acme", c.endpoint, "k", &cfg);
    ASSERT_OK(m);
    EXPECT_EQ((*m)->Name(), c.wantName);
    EXPECT_EQ((*m)->Vender(), "acme");
    EXPECT_EQ((*m)->MaxNewTokens(), 100);
    ASSERT_NE(adapters.back()->tracer, nullptr) << "the adapter gets the no-op tracer";
  }
  EXPECT_EQ(NewDirectChatModel("acme", "", "k", &cfg).error().Text(), "endpoint is required for direct mode");
  EXPECT_EQ(NewAnthropicChatModel("acme", "", "k", &cfg).error().Text(), "endpoint is required for direct mode");
  EXPECT_EQ(NewDirectChatModel("acme", "https://x.test", "k", nullptr).error().Text(),
            "model config is required for direct mode");
}

TEST_F(DirectChatModelTest, ReasoningPolicyBeforeEachCall) {
  struct Case {
    std::string mode;
    bool history;
    std::string thinking;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"", true, "", {"", "r2"}},
                                         {"", false, "", {"", ""}},
                                         {"keep_all", false, "", {"r1", "r2"}},
                                         {"keep_all", true, "disabled", {"", ""}}}) {
    SCOPED_TRACE(c.mode + "/" + c.thinking);
    const auto cfg = config(c.mode, c.history);
    auto m = NewDirectChatModel("acme", "https://llm.acme.test/v1", "k", &cfg);
    ASSERT_OK(m);
    llm::Parameters p;
    p.Thinking = c.thinking;
    (void)(*m)->Generate(base::Context::Background(), history(), p);
    std::lock_guard g(adapters.back()->mu);
    ASSERT_EQ(adapters.back()->calls.size(), 1u);
    EXPECT_EQ(adapters.back()->calls[0].reasoning, c.want);
  }
}

TEST_F(DirectChatModelTest, NetworkFailuresOfTheAdapterAreNormalised) {
  streamErr = rer_over::pkg::httpclient::core::NewOpError("read", "1.2.3.4:443",
                                                          rer_over::pkg::httpclient::core::ErrDeadlineExceeded, true);
  const auto cfg = config("", true);
  auto m = NewAnthropicChatModel("acme", "https://llm.acme.test/v1", "k", &cfg);
  ASSERT_OK(m);
  auto err = (*m)->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {})->Delta().Err;
  const auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, "NetworkTimeout");
  EXPECT_EQ(e->Message, "model network request timed out");
}

TEST(DirectChatModel, WithoutAdaptersEveryModelIsInvalid) {
  modelkit::internal::resetForTest();
  llm::ModelConfigFields f;
  f.kind = "chat";
  f.name = "m1";
  const llm::ModelConfig cfg(f);
  auto m = NewDirectChatModel("acme", "https://llm.acme.test/v1", "k", &cfg);
  ASSERT_OK(m);
  EXPECT_EQ((*m)->Generate(base::Context::Background(), {}, {})->Delta().Err.Text(), "invalid model: m1");
}

TEST(OpenRouterEndpoint, OnlyTheBareHTTPSHost) {
  struct Case {
    std::string endpoint;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://openrouter.ai", true},
           {"  HTTPS://OPENROUTER.AI/  ", true},
           {"https://openrouter.ai/api/v1", false},
           {"http://openrouter.ai", false},
           {"https://openrouter.ai/?x=1", false},
           {"https://openrouter.ai/?", false},
           {"https://user@openrouter.ai/", false},
           {"https://openrouter.ai/#top", false},
           {"https://openrouter.ai:8443/", false},
           {"https://evil.test/openrouter.ai", false},
           {"::not a url", false},
       }) {
    EXPECT_EQ(internal::isOpenRouterEndpoint(c.endpoint), c.want) << c.endpoint;
  }
}

}  // namespace
}  // namespace quillo::core::agent

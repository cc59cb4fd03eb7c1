#include "quillo/core/agent/model_configer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "adk/extagent/images/image_policy.h"
#include "quillo/core/agent/agent_testing.h"
#include "quillo/core/agent/direct_chat_model.h"
#include "quillo/core/agent/idle_bound.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

std::shared_ptr<LLMConfig> directConfig(std::string name = "m1") {
  auto c = std::make_shared<LLMConfig>();
  c->Mode = "direct";
  c->ModelName = std::move(name);
  c->DirectVendor = "quillo_custom_ab";
  c->DirectEndpoint = "https://llm.example.test/v1";
  c->DirectToken = "sk";
  return c;
}

// idleBoundOf is the idle bound the configer puts around a direct model, under the image adapter.
const IdleBoundChatModel* idleBoundOf(const llm::ChatModelPtr& m) {
  auto* a = dynamic_cast<const adk::extagent::common::ImageAdapter*>(m.get());
  return dynamic_cast<const IdleBoundChatModel*>(a ? a->Inner().get() : m.get());
}

// innerOf looks through the image adapter and the idle bound the configer puts around a direct
// model.
llm::ChatModelPtr innerOf(const llm::ChatModelPtr& m) {
  if (const auto* bound = idleBoundOf(m)) return bound->Inner();
  if (auto* a = dynamic_cast<const adk::extagent::common::ImageAdapter*>(m.get())) return a->Inner();
  return m;
}

TEST(ModelConfiger, AbsentSettingsAreTheBackendDefaults) {
  LocalModelConfiger c(nullptr, "https://api.example.test");
  EXPECT_EQ(c.Mode(), "backend");
  auto got = c.GetModelConfig(base::Context::Background(), "", "");
  ASSERT_OK(got);
  EXPECT_EQ(got->ModelName, "pro");
  EXPECT_EQ(got->Thinking, "enabled");
  EXPECT_EQ(got->Config.Vendor(), "quillo_backend");
  EXPECT_EQ(got->Config.Kind(), "chat");
  EXPECT_EQ(got->Config.MaxContextTokens(), 262144);
  EXPECT_EQ(got->Config.MaxInputTokens(), 262144);
  EXPECT_EQ(got->Config.MaxNewTokens(), 32768);
  auto p = c.GetGatewayParams(base::Context::Background(), "general", "hi", "");
  EXPECT_EQ(p.ProductName, "");
  EXPECT_EQ(p.IntentionCode, "");
  auto withType = llm::BuildGatewayParameters({.ClientType = "quillo_perch", .Category = "general",
                                               .ExtraText = "hi", .Mode = "expert"});
  EXPECT_EQ(p.From, withType.From);
  EXPECT_EQ(p.Scene, withType.Scene);
}

TEST(ModelConfiger, DirectWithABlankNameActsAsBackend) {
  auto cfg = directConfig("   ");
  cfg->BackendClientType = " quillo_desk ";
  cfg->BackendProductName = "prod";
  LocalModelConfiger c(cfg, "https://api.example.test");
  EXPECT_EQ(c.Mode(), "backend");
  auto got = c.GetModelConfig(base::Context::Background(), "", "");
  ASSERT_OK(got);
  EXPECT_EQ(got->ModelName, "pro");
  EXPECT_EQ(got->Thinking, "enabled");
  auto p = c.GetGatewayParams(base::Context::Background(), "general", "hi", "");
  EXPECT_EQ(p.ProductName, "prod");
  EXPECT_EQ(p.From, llm::BuildGatewayParameters({.ClientType = "quillo_desk", .Category = "general",
                                                 .ExtraText = "hi", .Mode = "expert"})
                        .From);
  auto model = c.GetChatModel();
  ASSERT_OK(model);
  EXPECT_EQ((*model)->Vender(), "quillo_backend");
  EXPECT_EQ((*model)->Name(), "pro");
}

TEST(ModelConfiger, DirectThinkingFollowsTheReasoningMode) {
  struct Case {
    const char* name;
    bool reasoning;
    std::string mode;
    std::string thinking;
    std::string effectiveMode;
  } cases[] = {
      {"no reasoning, no mode", false, "", "disabled", ""},
      {"reasoning, no mode", true, "", "enabled", "discard_previous_turns"},
      {"discard_all wins over reasoning", true, "discard_all", "disabled", "discard_all"},
      {"keep_all", false, "keep_all", "enabled", "keep_all"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto cfg = directConfig(" m1 ");
    cfg->Reasoning = t.reasoning;
    cfg->ReasoningContentMode = t.mode;
    LocalModelConfiger c(cfg);
    EXPECT_EQ(c.Mode(), "direct");
    auto got = c.GetModelConfig(base::Context::Background(), "", "");
    ASSERT_OK(got);
    EXPECT_EQ(got->Thinking, t.thinking);
    EXPECT_EQ(got->ModelName, "m1");
    EXPECT_EQ(got->Config.Vendor(), "quillo_custom_ab");
    EXPECT_EQ(got->Config.Provider(), "quillo_custom_ab");
    if (!t.effectiveMode.empty()) {
      EXPECT_EQ(got->Config.Fields().reasoningContentMode, t.effectiveMode);
    }
  }
}

TEST(ModelConfiger, DirectGatewayIdentityIgnoresTheBackendSettings) {
  auto cfg = directConfig();
  cfg->BackendClientType = "quillo_desk";
  cfg->BackendProductName = "prod";
  LocalModelConfiger c(cfg);
  auto want = llm::BuildGatewayParameters({.ClientType = "quillo_perch", .Category = "general", .ExtraText = "x",
                                           .Mode = "expert", .UIPosition = "pos"});
  auto p = c.GetGatewayParameters(base::Context::Background(), "general", "x", "ignored", "pos");
  EXPECT_EQ(p.ProductName, want.ProductName);
  EXPECT_EQ(p.IntentionCode, want.IntentionCode);
  EXPECT_EQ(p.UIPosition, "pos");
}

TEST(ModelConfiger, APIFormatIsComparedExactly) {
  auto cfg = directConfig();
  cfg->DirectAPIFormat = "Responses";  // not normalised: chat completions
  LocalModelConfiger c(cfg);
  auto model = c.GetChatModel();
  ASSERT_OK(model);
  EXPECT_NE(dynamic_cast<DirectChatModel*>(innerOf(*model).get()), nullptr);
}

// Every call of a direct model waits for its endpoint as long as the model's bound says, the
// default bound when it names none.
TEST(ModelConfiger, ADirectModelWaitsForItsEndpointWithinItsIdleBound) {
  for (const auto& [format, seconds, want] : std::vector<std::tuple<std::string, int64_t, int64_t>>{
           {"", 0, 300}, {"responses", 45, 45}, {"anthropic", 7, 7}}) {
    SCOPED_TRACE(format);
    auto cfg = directConfig();
    cfg->DirectAPIFormat = format;
    cfg->DirectStreamIdleTimeoutSeconds = seconds;
    LocalModelConfiger c(cfg);
    auto model = c.GetChatModel();
    ASSERT_OK(model);
    const auto* bound = idleBoundOf(*model);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->Limit(), std::chrono::seconds(want));
  }
}

TEST(ModelConfiger, AFailedBuildIsNotKept) {
  auto cfg = directConfig();
  cfg->DirectEndpoint = "";
  LocalModelConfiger c(cfg);
  for (int i = 0; i < 2; ++i) {
    auto model = c.GetChatModel();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().Text(), "create direct chat model: endpoint is required for direct mode");
  }
}

TEST(ModelConfiger, ConcurrentFirstCallersShareOneModel) {
  for (auto cfg : {std::shared_ptr<LLMConfig>(), directConfig()}) {
    LocalModelConfiger c(cfg, "https://api.example.test");
    std::vector<llm::ChatModelPtr> got(8);
    {
      std::vector<std::jthread> callers;
      for (size_t i = 0; i < got.size(); ++i) {
        callers.emplace_back([&, i] {
          c.SetTelemetryRecorder(nullptr);  // setters race with the builds too
          auto m = c.GetChatModel();
          if (m) got[i] = innerOf(*m);
        });
      }
    }
    for (const auto& m : got) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m.get(), got[0].get());
    }
  }
}

TEST(ModelConfiger, SettersReachTheKeptBackendModel) {
  agenttest::FakeBackend backend;
  models::LLMConfig settings;
  settings.BackendEndpoint = backend.URL("/sse");
  auto configer = NewLocalModelConfiger(
      models::LocalModelConfiger(settings, [] { return std::optional<std::string>("sid-1"); }, nullptr));
  auto call = [&] {
    auto model = configer->GetChatModel();
    ASSERT_OK(model);
    auto got = llm::ConsumeGenerate((*model)->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
    EXPECT_OK(got.Err);
  };
  call();
  auto recorder = std::make_shared<telemetry::RecordingRecorder>();
  configer->SetCredentialProvider([] { return std::make_shared<credentials::VeloSid>("sid-2"); });
  configer->SetTelemetryRecorder(recorder);
  call();
  auto seen = backend.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Cookie"), "velo_sid=sid-1");
  EXPECT_EQ(seen[1].Header("Cookie"), "velo_sid=sid-2");
  EXPECT_FALSE(recorder->Lines().empty());
}

// The sessions of one model hold one record of its settings; settings that differ in any member
// (the request dumper by identity) get their own, and each configer answers from its own.
TEST(ModelConfiger, ConfigersOfEqualSettingsShareOneRecord) {
  struct noDumps final : models::BackendRequestDumper {
    base::Error Dump(const base::Context&, const rer_over::pkg::httpclient::core::Request&, std::string_view,
                     std::string_view) override {
      return {};
    }
  };
  models::LLMConfig settings;
  settings.BackendEndpoint = "https://llm.example.test/chat/completions/of/a/long/path";
  settings.BackendToken = "a token longer than the short string buffer";
  auto of = [](const models::LLMConfig& c) {
    return NewLocalModelConfiger(models::LocalModelConfiger(c, {}, nullptr));
  };
  auto first = of(settings), second = of(settings);
  EXPECT_EQ(first->Settings(), second->Settings());

  struct Case {
    const char* name;
    std::function<void(models::LLMConfig&)> change;
  } cases[] = {
      {"token", [](auto& c) { c.BackendToken = "another token longer than the short string buffer"; }},
      {"region", [](auto& c) { c.BackendXCCRegion = "sg"; }},
      {"dumper", [](auto& c) { c.BackendRequestDumper = std::make_shared<noDumps>(); }},
      {"limit", [](auto& c) { c.MaxNewTokens = 4096; }},
      {"mode", [](auto& c) { c.Mode = "direct"; }},
  };
  for (const auto& t : cases) {
    models::LLMConfig other = settings;
    t.change(other);
    auto c = of(other);
    EXPECT_NE(c->Settings(), first->Settings()) << t.name;
    EXPECT_TRUE(c->Settings()->BackendToken == other.BackendToken &&
                c->Settings()->BackendXCCRegion == other.BackendXCCRegion &&
                c->Settings()->BackendRequestDumper == other.BackendRequestDumper &&
                c->Settings()->MaxNewTokens == other.MaxNewTokens && c->Settings()->Mode == other.Mode)
        << t.name;
  }

  // Once its last configer is gone a record is made again, with the settings asked for.
  const std::string endpoint = first->Settings()->BackendEndpoint;
  first.reset();
  second.reset();
  settings.MaxContextTokens = 1000;
  auto again = of(settings);
  EXPECT_EQ(again->Settings()->BackendEndpoint, endpoint);
  EXPECT_EQ(again->Settings()->MaxContextTokens, 1000);
}

TEST(NormalizeAPIFormat, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "chat_completions", ""},
      {" ANTHROPIC ", "anthropic", ""},
      {"Responses", "responses", ""},
      {"chat_completions", "chat_completions", ""},
      {"gpt", "", R"(invalid api_format "gpt" (want chat_completions, responses or anthropic))"},
      {" gpt ", "", R"(invalid api_format " gpt " (want chat_completions, responses or anthropic))"},
  };
  for (const auto& t : cases) {
    auto got = NormalizeAPIFormat(t.in);
    if (t.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, t.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), t.err);
    }
  }
}

}  // namespace
}  // namespace quillo::core::agent

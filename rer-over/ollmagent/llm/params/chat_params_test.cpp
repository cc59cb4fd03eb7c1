#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/params/behavior.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::params {
namespace chat_params_test {

ModelConfig chatConfig(std::string provider, std::string name, std::string api = "") {
  ModelConfigFields f;
  f.kind = "chat";
  f.name = std::move(name);
  f.provider = std::move(provider);
  f.apiVersion = std::move(api);
  f.maxContextTokens = f.maxNewTokens = 1;
  return ModelConfig(std::move(f));
}

// built is the configuration with its behaviour attached.
ModelConfig built(std::string provider, std::string name, std::string api = "") {
  ModelConfig cfg = chatConfig(std::move(provider), std::move(name), std::move(api));
  EXPECT_OK(BuildModelBehavior(cfg));
  return cfg;
}

// argsJSON writes the map as JSON (keys sorted).
std::string argsJSON(const ArgumentMap& m) {
  return base::record::Marshal(m).value();
}

Parameters call(std::string thinking, std::string effort = "", int maxTokens = 0) {
  Parameters p;
  p.Thinking = std::move(thinking);
  p.ReasoningEffort = std::move(effort);
  p.MaxTokens = maxTokens;
  return p;
}

std::string build(const ModelConfig& cfg, const Parameters& p, ArgumentMap m = {}) {
  auto f = cfg.BuildParamsFunc();
  if (!f) return "no builder";
  f(m, p);
  return argsJSON(m);
}

TEST(ChatBuilders, WriteTheVendorKeys) {
  struct Case {
    std::string label;
    ModelConfig cfg;
    Parameters params;
    std::string want;
  };
  Parameters oneTool = call("");
  oneTool.Tools.push_back(FunctionTool{});
  Parameters withContext = call("enabled", "xhigh");
  withContext.ContextID = "ctx-1";
  const std::vector<Case> cases{
      {"thinking, empty", built("xiaomi", "mimo-v2-pro"), call(""), R"({"thinking":{"type":"disabled"}})"},
      {"thinking, other case", built("openrouter", "pony-alpha"), call("Enabled"), R"({"thinking":{"type":"disabled"}})"},
      {"thinking, enabled", built("moonshot", "kimi-k2.5"), call("enabled"), R"({"thinking":{"type":"enabled"}})"},
      {"deepseek, empty", built("deepseek", "deepseek-chat"), call("", "high"), R"({"thinking":{"type":"disabled"}})"},
      {"deepseek, disabled with effort", built("deepseek", "deepseek-chat"), call("disabled", "high"),
       R"({"thinking":{"type":"disabled"}})"},
      {"deepseek, enabled medium", built("deepseek", "deepseek-chat"), call("enabled", "medium"),
       R"({"reasoning_effort":"low","thinking":{"type":"enabled"}})"},
      {"doubao, empty", built("doubao", "Doubao-Seed-1.8"), call(""), R"({"thinking":{"type":"disabled"}})"},
      {"doubao, context and effort", built("doubao", "Doubao-Seed-1.8"), withContext,
       R"({"context_id":"ctx-1","reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"seed 2.1 reads high as medium", built("doubao", "doubao-seed-2.1-lite", "chat_api_v3"), call("enabled", "high"),
       R"({"reasoning_effort":"medium","thinking":{"type":"enabled"}})"},
      {"seed 2.0 does not", built("doubao", "Doubao-Seed-2.0-pro", "response_api"), call("enabled", "high"),
       R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"minimax m3", built("minimax", "MiniMax-M3", "chat_api_v3"), call("enabled"), R"({"thinking":{"type":"adaptive"}})"},
      {"minimax m3, empty", built("minimax", "MiniMax-M3", "chat_api_v3"), call(""), R"({"thinking":{"type":"disabled"}})"},
      {"minimax v2", built("minimax", "MiniMax-M2.7"), call("enabled", "high"), "{}"},
      {"deepseek-zone", built("deepseek-zone", "deepseek-chat-velo"), call("enabled", "high"), "{}"},
      {"kimi v3 medium", built("moonshot", "kimi-k3", "chat_api_v3"), call("enabled", "medium"),
       R"({"reasoning_effort":"low"})"},
      {"kimi v3 none", built("moonshot", "kimi-k3", "chat_api_v3"), call("enabled", "none"), "{}"},
      {"kimi v3 minimal", built("moonshot", "kimi-k3", "chat_api_v3"), call("", "minimal"), "{}"},
      {"azure, no tokens", built("azure", "gpt-4.1"), call("", "", 0), "{}"},
      {"azure, 4096", built("azure", "gpt-4.1"), call("", "max", 4096),
       R"({"max_completion_tokens":4096,"reasoning_effort":"xhigh"})"},
      {"gemini disabled 0", built("google", "gemini-2.5-flash"), call("disabled", "", 0),
       R"({"thinkingConfig":{"includeThoughts":false,"thinkingBudget":200}})"},
      {"gemini disabled 6552", built("google", "gemini-2.5-flash"), call("disabled", "", 6552),
       R"({"thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}})"},
      {"gemini disabled 6553", built("google", "gemini-2.5-flash"), call("disabled", "", 6553),
       R"({"thinkingConfig":{"includeThoughts":false,"thinkingBudget":200}})"},
      {"gemini empty", built("google", "gemini-2.5-flash"), call("", "", 100),
       R"({"thinkingConfig":{"includeThoughts":false,"thinkingBudget":-1}})"},
      {"gemini enabled", built("google", "gemini-2.5-flash"), call("enabled"),
       R"({"thinkingConfig":{"includeThoughts":true,"thinkingBudget":2048}})"},
      {"ali v2", built("ali", "qwen-flash"), call("enabled", "high"), R"({"parameters":{"enable_thinking":true}})"},
      {"ali v3 disabled", built("ali", "qwen3.8-max", "chat_api_v3"), call("disabled", "xhigh"),
       R"({"parameters":{"enable_thinking":false}})"},
      {"ali v3 enabled high", built("ali", "qwen3.8-max", "chat_api_v3"), call("enabled", "high"),
       R"({"parameters":{"enable_thinking":true},"reasoning_effort":"medium"})"},
      {"custom qwen", built("custom", "Qwen3.6-35B-A3B"), call("enabled"), R"({"parameters":{"enable_thinking":true}})"},
      {"glm-5.3 always thinks", built("zhipu", "glm-5.3", "chat_api_v3"), call("", "medium"),
       R"({"chat_template_kwargs":{"enable_thinking":true},"do_sample":false,"reasoning_effort":"low",)"
       R"("thinking":{"type":"enabled"},"tool_stream":true,"web_search":{"enable":false}})"},
      {"glm-5.3 with a tool", built("zhipu", "glm-5.3-flash", "chat_api_v3"), oneTool,
       R"({"chat_template_kwargs":{"enable_thinking":true},"do_sample":false,"thinking":{"type":"enabled"},)"
       R"("tool_stream":true})"},
      {"glm-5.2 disabled", built("zhipu", "glm-5.2", "chat_api_v3"), call("disabled", "max"),
       R"({"chat_template_kwargs":{"enable_thinking":false},"do_sample":false,"thinking":{"type":"disabled"},)"
       R"("tool_stream":true,"web_search":{"enable":false}})"},
      {"glm-4.5 enabled, no efforts", built("zhipu", "glm-4.5"), call("enabled", "max"),
       R"({"chat_template_kwargs":{"enable_thinking":true},"do_sample":false,"thinking":{"type":"enabled"},)"
       R"("tool_stream":true,"web_search":{"enable":false}})"},
      {"glm-5.3 without v3 is not glm-5-3", built("zhipu", "glm-5.3"), call("disabled", "max"),
       R"({"chat_template_kwargs":{"enable_thinking":false},"do_sample":false,"thinking":{"type":"disabled"},)"
       R"("tool_stream":true,"web_search":{"enable":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.cfg, c.params), c.want) << c.label;
  EXPECT_FALSE(built("aws", "claude-sonnet-4-6").BuildParamsFunc());
}

TEST(ChatBuilders, ReplaceTheCallersObjectsWholeAndKeepOtherKeys) {
  auto nested = nlohmann::ordered_json::object();
  nested["type"] = "enabled";
  nested["budget"] = 10;
  ArgumentMap given{{"thinking", nested}, {"temperature_hint", 1}};
  EXPECT_EQ(build(built("deepseek", "deepseek-chat"), call(""), given),
            R"({"temperature_hint":1,"thinking":{"type":"disabled"}})");
  auto params = nlohmann::ordered_json::object();
  params["other"] = true;
  EXPECT_EQ(build(built("ali", "qwen-flash"), call(""), {{"parameters", params}}),
            R"({"parameters":{"enable_thinking":false}})");
}

TEST(NormalizeReasoningEffort, EveryCellOfTheEffortTable) {
  const std::vector<std::string> requested{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  struct Row {
    std::string label;
    ModelConfig cfg;
    std::vector<std::string> want;  // "-": no key
  };
  const std::vector<Row> rows{
      {"openai", built("azure", "gpt-5.4"), {"-", "-", "low", "medium", "high", "xhigh", "xhigh"}},
      {"ali", built("ali", "qwen3.8-flash", "chat_api_v3"), {"-", "-", "low", "medium", "medium", "xhigh", "xhigh"}},
      {"kimi", built("moonshot", "kimi-k3.1-pro", "chat_api_v3"), {"-", "-", "low", "low", "high", "high", "max"}},
      {"deepseek", built("deepseek", "deepseek-v4-pro"), {"-", "-", "low", "low", "high", "high", "max"}},
      {"glm-5-3", built("zhipu", "glm-5.3-flashx", "chat_api_v3"), {"-", "-", "low", "low", "high", "high", "max"}},
      {"glm-5-2", built("zhipu", "glm-5.2", "chat_api_v3"), {"-", "-", "-", "-", "high", "high", "max"}},
      {"doubao", built("doubao", "Doubao-Seed-2.0-lite"), {"-", "minimal", "low", "medium", "high", "high", "high"}},
      {"seed 2.1", built("doubao", "doubao-seed-2-1-pro-260628", "response_api"),
       {"-", "minimal", "low", "medium", "medium", "high", "high"}},
  };
  for (const auto& row : rows) {
    for (size_t i = 0; i < requested.size(); ++i) {
      ArgumentMap m;
      row.cfg.BuildParamsFunc()(m, call("enabled", requested[i]));
      auto it = m.find("reasoning_effort");
      const std::string got = it == m.end() ? "-" : it->second->get<std::string>();
      EXPECT_EQ(got, row.want[i]) << row.label << " " << requested[i];
    }
  }
  EXPECT_EQ(NormalizeReasoningEffort("High", {"low", "high"}), "");
  EXPECT_EQ(NormalizeReasoningEffort("high", {}), "");
  EXPECT_EQ(NormalizeReasoningEffort("high", {"bogus", "low", "low"}), "low");
}

TEST(ChatBehavior, ProcessorsFollowProviderAndAPIVersion) {
  EXPECT_EQ(built("doubao", "Doubao-Seed-2.0-pro", "response_api").ToolCallsProcessor(), IDBasedToolCallsProcessor());
  EXPECT_FALSE(built("doubao", "Doubao-Seed-1.8").ToolCallsProcessor());
  EXPECT_EQ(built("google", "gemini-3.1-pro-preview").ToolCallsProcessor(), NameBasedToolCallsProcessor());
  EXPECT_TRUE(built("deepseek", "deepseek-reasoner").GetMessageProcessor());
  EXPECT_FALSE(built("deepseek-zone", "deepseek-chat-velo").GetMessageProcessor());
  EXPECT_EQ(MapMinimaxM3Thinking("enabled"), "adaptive");
  EXPECT_EQ(MapMinimaxM3Thinking("Enabled"), "Enabled");
}

TEST(ResolveModelBehavior, RefusalsAndTheEmptyBehaviour) {
  struct Case {
    ModelConfig cfg;
    std::string want;
  };
  ModelConfigFields voice = chatConfig("doubao", "x").Fields();
  voice.kind = "voice";
  const std::vector<Case> cases{
      {ModelConfig(voice), R"(no behavior for unknown kind "voice")"},
      {chatConfig("custom", "qwen3.6-35b-a3b"), R"(no behavior for custom model "qwen3.6-35b-a3b")"},
      {chatConfig("Doubao", "x", "chat_api_v3"),
       R"(no behavior for kind=chat provider="Doubao" api_version="chat_api_v3"; add a branch in llm/params)"},
  };
  for (const auto& c : cases) {
    ModelConfig cfg = c.cfg;
    EXPECT_EQ(BuildModelBehavior(cfg).Text(), c.want);
  }

  // A video entry loses whatever builder it carried; everything else stays.
  ModelConfigFields video = built("deepseek", "deepseek-chat").Fields();
  video.kind = "video";
  video.pricing = Pricing{.InputPriceCents = 3};
  ModelConfig cfg(video);
  ASSERT_TRUE(cfg.BuildParamsFunc());
  ASSERT_OK(BuildModelBehavior(cfg));
  EXPECT_FALSE(cfg.BuildParamsFunc());
  EXPECT_FALSE(cfg.GetMessageProcessor());
  EXPECT_EQ(cfg.Pricing()->InputPriceCents, 3);
  EXPECT_EQ(internal::normalizeModelName("Doubao-Seed-2.1.Lite"), "doubao-seed-2-1-lite");
}

}  // namespace chat_params_test
}  // namespace rer_over::ollmagent::llm::params

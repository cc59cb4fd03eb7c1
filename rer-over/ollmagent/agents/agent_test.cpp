#include "rer-over/ollmagent/agents/agent.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/ollmagent/modelkit/modelkit_testing.h"
#include "rer-over/ollmagent/sdktracer/sdktracer_testing.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::Answer;
using testing::Calls;
using testing::ScriptedModel;

TEST(FunctionCallAgentTest, DefaultsAndOptionsThatKeepWhatWasSet) {
  auto agent = NewFunctionCallAgent();
  EXPECT_EQ(agent->GenerateTimes(), 30);
  EXPECT_NE(dynamic_cast<NopCallback*>(agent->CurrentCallback().get()), nullptr);
  EXPECT_NE(dynamic_cast<observability::NoopObserver*>(agent->CurrentObserver().get()), nullptr);
  EXPECT_TRUE(agent->Interceptors().empty());
  EXPECT_OK(agent->CurrentFaultInjector()->Inject(base::Context()));
  EXPECT_EQ(agent->Model()->Name(), "unknown");

  auto observer = std::make_shared<observability::NoopObserver>();
  agent->WithObserver(observer).WithObserver(nullptr).WithFaultInjector(nullptr);
  EXPECT_EQ(agent->CurrentObserver(), observer);
  EXPECT_OK(agent->CurrentFaultInjector()->Inject(base::Context()));

  for (auto [code, limit] : std::vector<std::pair<std::string, int>>{{"", 3}, {"   ", 3}, {"X", 0}}) {
    agent->WithFaultInjection(code, limit);
    agent->CurrentFaultInjector()->Prepare();
    EXPECT_OK(agent->CurrentFaultInjector()->Inject(base::Context()))
        << "code " << code << " limit " << limit;
  }
}

// kitGatewayClient is a model-kit client under "aigateway" that serves every chat entry with the
// scripted model and carries a tracer; other kinds are the unserved client's.
class kitGatewayClient final : public modelkit::testing::UnservedClient {
 public:
  kitGatewayClient() : UnservedClient("aigateway") {}
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& c) override {
    served.push_back(c.Name());
    return model;
  }
  modelkit::TracerPtr GetTracer() const override { return tracer; }
  void SetTracer(modelkit::TracerPtr t) override { tracer = std::move(t); }

  llm::ChatModelPtr model = std::make_shared<ScriptedModel>();
  modelkit::TracerPtr tracer = std::make_shared<llm::NoopTracer>();
  std::vector<std::string> served;
};

TEST(FunctionCallAgentTest, ModelByNameAndTracerFromTheModelKitsGatewayClient) {
  ASSERT_OK(modelkit::InitModelLayer());
  modelkit::internal::resetForTest();
  // Without a gateway client the agent has a tracer of its own, and names give invalid models.
  EXPECT_NE(NewFunctionCallAgent()->CurrentTracer(), nullptr);
  auto unserved = NewFunctionCallAgent();
  unserved->WithModelName("nobody/mimo-v2.5-pro");
  EXPECT_EQ(unserved->Model()->Name(), "nobody/mimo-v2.5-pro");
  EXPECT_TRUE(unserved->Model()->Generate(base::Context(), {}, {})->Delta().Err);

  auto gateway = std::make_shared<kitGatewayClient>();
  modelkit::RegisterClient(gateway);
  auto agent = NewFunctionCallAgent();
  EXPECT_EQ(agent->CurrentTracer(), gateway->tracer);
  agent->WithModelName("mimo-v2.5-pro");
  EXPECT_EQ(agent->Model(), gateway->model);
  EXPECT_EQ(gateway->served, std::vector<std::string>{"mimo-v2.5-pro"});
  agent->WithModelName("not-in-the-catalogue");
  EXPECT_EQ(agent->Model()->Name(), "not-in-the-catalogue");
  EXPECT_EQ(gateway->served.size(), 1u);
  modelkit::internal::resetForTest();
}

TEST(FunctionCallAgentTest, ModelChoosesTheReasoningProcessor) {
  auto model = std::make_shared<ScriptedModel>();
  llm::Message old;
  old.Role = llm::Role::Assistant;
  old.ReasoningContent = "r";
  const std::vector<llm::Message> twoTurns = {llm::UserMessage("a"), old, llm::UserMessage("b"), old};
  auto kept = [&](std::string mode) {
    model->mode = std::move(mode);
    auto agent = NewFunctionCallAgent();
    agent->WithModel(model);
    auto out = agent->ReasoningProcessor()->Process(twoTurns);
    return std::to_string(!out[1].ReasoningContent.empty()) +
           std::to_string(!out[3].ReasoningContent.empty());
  };
  EXPECT_EQ(kept("keep_all"), "11");
  EXPECT_EQ(kept("discard_all"), "00");
  EXPECT_EQ(kept(""), "01");  // previous turns dropped, the last one kept
}

TEST(FunctionCallAgentTest, ToolDefinitionsForSpans) {
  llm::FunctionTool noType;
  noType.Type = "";
  noType.Function.Name = "search";
  llm::FunctionTool noName;
  EXPECT_EQ(internal::marshalToolDefinitions({noType, noName}), R"([{"type":"function","name":"search"}])");
  EXPECT_EQ(internal::marshalToolDefinitions({noName}), "");
}

TEST(FunctionCallAgentTest, ToolsAreDeclaredByTheSignaturesGiven) {
  auto a = testing::TextTool("a", "x"), b = testing::TextTool("b", "x");
  llm::Function given;
  given.Name = "a";
  given.Description = "as rendered before";
  auto agent = NewFunctionCallAgent();
  agent->WithTools({a, nullptr, b}, {given});
  const auto tools = agent->Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Function.Description, "as rendered before");
  EXPECT_EQ(tools[0].Type, "function");
  EXPECT_EQ(tools[1].Function.Name, "b") << "a tool past the signatures given is asked for its own";
  EXPECT_EQ(tools[1].Function.Description, b->Signature().Description);
}

llm::Function keptForTest(int key, int* made) {
  return KeptSignature(key, [key, made] {
    ++*made;
    llm::Function f;
    f.Name = "t" + std::to_string(key);
    return f;
  });
}

TEST(KeptSignatureTest, RenderedOncePerKey) {
  static int runs = 0;  // the signatures are kept for the process: each run of the test takes new keys
  const int k = 2 * ++runs;
  int made = 0;
  EXPECT_EQ(keptForTest(k, &made).Name, "t" + std::to_string(k));
  EXPECT_EQ(keptForTest(k + 1, &made).Name, "t" + std::to_string(k + 1));
  EXPECT_EQ(keptForTest(k, &made).Name, "t" + std::to_string(k));
  EXPECT_EQ(made, 2);
}

// The exported spans of a run: invoke-agent, one turn span per turn, one execute-tool span per call;
// none of the first two with an observer of one's own.
TEST(FunctionCallAgentTest, RunSpans) {
  std::optional<sdktracer::testing::RecordingSlot> rec;
  rec.emplace();
  auto model = std::make_shared<ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{Calls({{"c1", "echo", "{}"}}), Answer("done")});
  auto agent = NewFunctionCallAgent();
  llm::Parameters p;
  p.Agent = "helper";
  agent->WithModel(model).WithUserMessage("hi").WithParameters(p).WithTools({testing::TextTool("echo", "e")});
  testing::TestChannel ch;
  EXPECT_OK(agent->Run(ch));
  const auto spans = rec->Ended();
  std::vector<std::string> names;
  for (const auto& s : spans) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"execute_tool echo", "agent_turn_1", "agent_turn_2", "invoke_agent helper"}));
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].Parent.spanID, spans[1].SpanContext.spanID);
  EXPECT_EQ(spans[1].Parent.spanID, spans[3].SpanContext.spanID);
  EXPECT_EQ(spans[2].Parent.spanID, spans[3].SpanContext.spanID);
  EXPECT_EQ(spans[1].Attributes, (std::vector<sdktracer::Attribute>{
                                     sdktracer::StringAttribute("gen_ai.operation.name", "agent_turn"),
                                     sdktracer::Int64Attribute("gen_ai.agent.iteration", 1),
                                     sdktracer::StringAttribute("gen_ai.agent.name", "helper")}));
  EXPECT_EQ(spans[1].Status.Code, sdktracer::StatusCode::Ok);

  rec.emplace();
  auto model2 = std::make_shared<ScriptedModel>(std::vector<std::vector<llm::Piece>>{Answer("done")});
  auto observed = NewFunctionCallAgent();
  observed->WithModel(model2).WithUserMessage("hi").WithObserver(
      std::make_shared<observability::NoopObserver>());
  struct ownObserver : observability::NoopObserver {};
  observed->WithObserver(std::make_shared<ownObserver>());
  EXPECT_OK(observed->Run(ch));
  EXPECT_TRUE(rec->Ended().empty());
}

// rewritingOffloader returns the list as told; prefixNotes notes the cache notices.
struct rewritingOffloader : Offloader {
  std::function<std::vector<llm::Message>(std::vector<llm::Message>)> fn;
  std::vector<llm::Message> Offload(const base::Context&, std::vector<llm::Message> m) override {
    return fn(std::move(m));
  }
};
struct prefixNotes : CacheController, PrefixCacheController {
  testing::Log* log;
  explicit prefixNotes(testing::Log* l) : log(l) {}
  DecoratedRequest DecorateMessagesAndParameters(const base::Context&, std::vector<llm::Message> m,
                                                 llm::Parameters p) override {
    return {std::move(m), std::move(p)};
  }
  llm::ChatStreamPtr DecorateResponse(const base::Context&, llm::ChatStreamPtr s) override { return s; }
  bool Match(const std::string&, const std::string&) override { return true; }
  void BindChatModel(llm::ChatModelPtr) override {}
  void NotifyContextRewritten(const base::Context&, const std::string& reason) override {
    log->Add("rewritten:" + reason);
  }
  PrefixCacheController* PrefixCache() override { return this; }
};
struct compactNotes : observability::NoopObserver {
  testing::Log* log;
  explicit compactNotes(testing::Log* l) : log(l) {}
  void OnContextCompact(const base::Context&, const observability::ContextCompactInfo& i) override {
    log->Add("compact:" + std::to_string(i.RoundsBefore) + "->" + std::to_string(i.RoundsAfter));
  }
};

TEST(FunctionCallAgentTest, OffloadNotices) {
  struct Case {
    std::string name;
    std::function<std::vector<llm::Message>(std::vector<llm::Message>)> fn;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](std::vector<llm::Message> m) { return m; }, {}},
      {"text changed",
       [](std::vector<llm::Message> m) {
         m[0] = llm::UserMessage("shorter");
         return m;
       },
       {"rewritten:compact"}},
      {"shortened",
       [](std::vector<llm::Message> m) {
         m.erase(m.begin());
         return m;
       },
       {"rewritten:compact", "compact:2->1"}},
  };
  for (const auto& c : cases) {
    // Without a controller that follows rewrites only the compaction is told.
    for (const bool follows : {true, false}) {
      testing::Log log;
      auto off = std::make_shared<rewritingOffloader>();
      off->fn = c.fn;
      auto agent = NewFunctionCallAgent();
      agent->WithOffloader(off);
      if (follows) agent->WithCacheController(std::make_shared<prefixNotes>(&log));
      agent->WithObserver(std::make_shared<compactNotes>(&log));
      testing::TestChannel ch;
      const std::vector<llm::Message> given = {llm::UserMessage("one"), llm::UserMessage("two")};
      auto out = internal::offloadMessages(*agent, base::Context(), given, ch);
      EXPECT_EQ(llm::MarshalMessages(out), llm::MarshalMessages(c.fn(given))) << c.name;
      std::vector<std::string> want;
      for (const auto& n : c.want)
        if (follows || !n.starts_with("rewritten:")) want.push_back(n);
      EXPECT_EQ(log.Notes(), want) << c.name << (follows ? " (following rewrites)" : "");
    }
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::agents

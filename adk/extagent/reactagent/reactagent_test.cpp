#include "adk/extagent/reactagent/reactagent.h"

#include <gtest/gtest.h>

#include <future>

#include "adk/extagent/extagent_testing.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/sources/file/file_source.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::reactagent {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
using testing::EventChannel;
namespace v3 = rer_over::ollmagent::agui::v3;

em::Factory modelFactory(llm::ChatModelPtr model) {
  return [model]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "Model";
    e.Model.ChatModel = model;
    return std::vector<em::Extension>{e};
  };
}

em::Factory extFactory(em::Extension e) {
  return [e]() -> base::Result<std::vector<em::Extension>> { return std::vector<em::Extension>{e}; };
}

em::Extension toolExtension(agents::ToolPtr tool) {
  em::Extension e;
  e.Name = "tools";
  e.ToolFactories.push_back([tool](const em::AgentContext&) { return tool; });
  return e;
}

// shutdownProbe is an extension that counts the "session_shutdown" dispatches it receives.
struct shutdownProbe {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ctxDone = std::make_shared<std::atomic<bool>>(false);
  em::Extension extension() const {
    em::Extension e;
    e.Name = "probe";
    e.Handlers.push_back(
        em::SessionShutdown([c = count, d = ctxDone](const base::Context& ctx, const em::AgentContext&,
                                                     em::SessionLifecycleEvent&) {
          ++*c;
          *d = static_cast<bool>(ctx.Err());
          return base::Error{};
        }));
    return e;
  }
};

struct marked : agents::BaseInterceptor {
  explicit marked(std::string n) : name(std::move(n)) {}
  std::string name;
};

TEST(ReactAgentAssembly, DefaultsWithoutOptions) {
  auto model = std::make_shared<at::ScriptedModel>();
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), nullptr, {modelFactory(model)});
  ASSERT_OK(agent);
  auto loop = (*agent)->Loop();
  EXPECT_EQ(loop->GenerateTimes(), 500);
  EXPECT_NE(loop->CurrentCallback()->ToolCallBatches(), nullptr);
  ASSERT_EQ(loop->Interceptors().size(), 2u);  // usage and the extension bridge; no steering
  EXPECT_TRUE(std::dynamic_pointer_cast<unifiedtracing::UsageInterceptor>(loop->Interceptors()[0]));

  for (auto [given, want] : std::vector<std::pair<int64_t, int>>{{0, 500}, {-3, 500}, {7, 7}}) {
    ReactAgentOptions opts{.MaxTurnCount = given};
    auto a = NewReactAgentWithExtensions(base::Context::Background(), &opts, {modelFactory(model)});
    ASSERT_OK(a);
    EXPECT_EQ((*a)->Loop()->GenerateTimes(), want) << given;
  }

  ReactAgentOptions host{.Callback = std::make_shared<agents::NopCallback>(), .DisableAGUICallback = true};
  auto hosted = NewReactAgentWithExtensions(base::Context::Background(), &host, {modelFactory(model)});
  ASSERT_OK(hosted);
  EXPECT_EQ((*hosted)->Loop()->CurrentCallback(), host.Callback);
}

// countedTool renders its signature afresh each time it is asked, numbering its description.
struct countedTool : agents::Tool {
  explicit countedTool(std::string n) : name(std::move(n)) {}
  agents::ToolOutput Call(agents::Channel&, const agents::ToolArguments&) override { return {}; }
  llm::Function Signature() const override {
    llm::Function f;
    f.Name = name;
    f.Description = "rendering " + std::to_string(++*rendered);
    return f;
  }
  std::string name;
  std::shared_ptr<int> rendered = std::make_shared<int>(0);
};

TEST(ReactAgentAssembly, EachToolsSignatureIsRenderedOnceAndDeclaredAsRendered) {
  auto model = std::make_shared<at::ScriptedModel>();
  auto a = std::make_shared<countedTool>("a"), b = std::make_shared<countedTool>("b"),
       dropped = std::make_shared<countedTool>("dropped");
  em::Extension tools;
  tools.Name = "tools";
  for (const auto& t : {a, dropped, b})
    tools.ToolFactories.push_back([t](const em::AgentContext&) -> agents::ToolPtr { return t; });
  const ToolPolicy policy{.AllowedTools = std::vector<std::string>{"b", "a"}};
  ReactAgentOptions opts{.Policy = &policy};
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                           {modelFactory(model), extFactory(tools)});
  ASSERT_OK(agent);
  EXPECT_EQ(*a->rendered, 1);
  EXPECT_EQ(*b->rendered, 1);
  EXPECT_EQ(*dropped->rendered, 1) << "the policy reads every installed tool's name";
  std::vector<std::string> declared;
  for (const auto& d : (*agent)->Loop()->Tools()) declared.push_back(d.Function.Name + ": " + d.Function.Description.str());
  EXPECT_EQ(declared, (std::vector<std::string>{"a: rendering 1", "b: rendering 1"}));
}

TEST(ReactAgentAssembly, InterceptorOrder) {
  auto tracer = std::make_shared<::unified_tracing::sdk::client::ClientTracer>();
  Subsystems subs;
  subs.BuildCompaction = [](llm::ChatModelPtr, const std::optional<em::CompactionConfig>&,
                            em::CompactionDispatcher*, em::IdentifierPtr, const std::string&,
                            em::SummaryTransform, unifiedtracing::SummaryGenerateHook,
                            agents::RetrierPtr inner) -> base::Result<std::optional<CompactionRuntime>> {
    return std::optional<CompactionRuntime>(
        CompactionRuntime{inner, std::make_shared<marked>("compaction"), nullptr});
  };
  subs.NewThinkingBudget = [](std::shared_ptr<compaction::Pipeline>, int64_t,
                              const thinkingbudget::Config&) -> base::Result<agents::InterceptorPtr> {
    return agents::InterceptorPtr(std::make_shared<marked>("thinking"));
  };
  ReactAgentOptions opts;
  opts.Tracing = std::make_shared<unifiedtracing::UnifiedTracingConfig>(
      unifiedtracing::UnifiedTracingConfig{.ClientTracer = tracer});
  opts.SteerQueue = std::make_shared<Queue>();
  opts.ThinkingBudget = thinkingbudget::Config{.Mode = "enforce"};
  opts.Subsystems = &subs;
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                           {modelFactory(std::make_shared<at::ScriptedModel>())});
  ASSERT_OK(agent);
  std::vector<std::string> names;
  for (const auto& ic : (*agent)->Loop()->Interceptors()) {
    if (std::dynamic_pointer_cast<unifiedtracing::UsageInterceptor>(ic))
      names.push_back("usage");
    else if (auto m = std::dynamic_pointer_cast<marked>(ic))
      names.push_back(m->name);
    else
      names.push_back("other");
  }
  // "other": the tracing interceptor, the extension bridge, then the steering interceptor.
  EXPECT_EQ(names, (std::vector<std::string>{"other", "usage", "other", "thinking", "compaction", "other"}));
}

TEST(ReactAgentAssembly, ConstructionErrors) {
  auto model = std::make_shared<at::ScriptedModel>();
  ReactAgentOptions hostCb{.Callback = std::make_shared<agents::NopCallback>()};
  ReactAgentOptions resolver{.UserInputTextResolver = [](const base::Context&) { return std::string(); }};
  em::Extension policy;
  policy.Name = "policy";
  policy.ContextPolicy = em::ContextPolicyContribution{};
  em::Extension compaction;
  compaction.Name = "compaction";
  compaction.CompactionConfig = em::CompactionConfig{.KeepRecentTokens = 10};
  em::Extension noModel;
  noModel.Name = "Model";
  struct row {
    const ReactAgentOptions* opts;
    std::vector<em::Factory> factories;
    std::string want;
  };
  const std::vector<row> rows = {
      {&hostCb, {modelFactory(model)}, "extagent: host Callback requires DisableAGUICallback"},
      {&resolver,
       {modelFactory(model)},
       "extagent: UserInputTextResolver is unsupported by V2; migrate history events to the structured input "
       "protocol"},
      {nullptr, {extFactory(noModel)}, "extagent: no chat model provided by extension Model"},
      {nullptr, {modelFactory(model), nullptr}, "extagent: install extensions: extension factory 1 is nil"},
      {nullptr,
       {modelFactory(model), extFactory(policy), extFactory(compaction)},
       "context policy conflicts with built-in compaction"},
  };
  for (const auto& c : rows) {
    auto a = NewReactAgentWithExtensions(base::Context::Background(), c.opts, c.factories);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(ReactAgentAssembly, InstallationErrorShutsDownWhatWasRegistered) {
  shutdownProbe probe;
  auto a = NewReactAgentWithExtensions(base::Context::Background(), nullptr,
                                       {extFactory(probe.extension()), nullptr});
  ASSERT_FALSE(a);
  EXPECT_EQ(*probe.count, 1);
}

TEST(ReactAgentAssembly, ClosedSessionOwnerRefusesTheAgent) {
  shutdownProbe probe;
  auto owner = std::make_shared<agentlifecycle::Owner>();
  const base::Context ctx = agentlifecycle::WithOwner(base::Context::Background(), owner);
  ASSERT_OK(owner->Close(ctx));
  auto a = NewReactAgentWithExtensions(
      ctx, nullptr, {modelFactory(std::make_shared<at::ScriptedModel>()), extFactory(probe.extension())});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "agentlifecycle: session is closed");
  EXPECT_EQ(*probe.count, 1);
}

TEST(ReactAgentAssembly, CentreRetrySettingsReachTheDefaultRetrier) {
  testsupport::TempDir dir;
  ASSERT_OK(base::fs::WriteFile(dir.path() + "/llm_config.json", R"({"retry_config":{"max_retries":0}})"));
  rer_over::configcenter::SetDefault(
      std::make_shared<rer_over::configcenter::sources::file::FileSource>(dir.path()));
  struct resetDefault {
    ~resetDefault() { rer_over::configcenter::ResetDefaultForTesting(); }
  } reset;
  Subsystems subs;
  subs.BuildCompaction = [](llm::ChatModelPtr, const std::optional<em::CompactionConfig>&,
                            em::CompactionDispatcher*, em::IdentifierPtr, const std::string&,
                            em::SummaryTransform, unifiedtracing::SummaryGenerateHook,
                            agents::RetrierPtr inner) -> base::Result<std::optional<CompactionRuntime>> {
    return std::optional<CompactionRuntime>(CompactionRuntime{inner, nullptr, nullptr});
  };
  ReactAgentOptions opts{.Subsystems = &subs};
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                           {modelFactory(std::make_shared<at::ScriptedModel>())});
  ASSERT_OK(agent);
  auto retrier = (*agent)->Loop()->CurrentRetrier();
  EXPECT_FALSE(retrier->Retry(base::Context::Background(), {}, at::ModelError("ModelLimitError")).Retry);
}

TEST(ReactAgentAssembly, BuiltInCompactionAndThinkingBudgetByDefault) {
  em::Extension settings;
  settings.Name = "settings";
  settings.CompactionConfig = em::CompactionConfig{100};
  ReactAgentOptions opts{.ThinkingBudget = thinkingbudget::Config{.Mode = "observe"}};
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                           {modelFactory(std::make_shared<at::ScriptedModel>()), extFactory(settings)});
  ASSERT_OK(agent);
  EXPECT_TRUE(std::dynamic_pointer_cast<compaction::OverflowRetrier>((*agent)->Loop()->CurrentRetrier()));
  int found = 0;
  for (const auto& i : (*agent)->Loop()->Interceptors()) {
    if (std::dynamic_pointer_cast<compaction::CompactionInterceptor>(i) ||
        std::dynamic_pointer_cast<thinkingbudget::Interceptor>(i))
      ++found;
  }
  EXPECT_EQ(found, 2);

  // A window too small for the default tail fails the assembly with compaction's own error.
  settings.CompactionConfig = em::CompactionConfig{};
  auto refused = NewReactAgentWithExtensions(
      base::Context::Background(), nullptr, {modelFactory(std::make_shared<at::ScriptedModel>()), extFactory(settings)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "compaction: KeepRecentTokens(20000) must be smaller than TriggerTokens(700)");
}

TEST(ReactAgentAssembly, CompactionDispatcherReachesTheHooks) {
  em::CompactionDispatcher* got = nullptr;
  Subsystems subs;
  subs.BuildCompaction = [&](llm::ChatModelPtr, const std::optional<em::CompactionConfig>&,
                             em::CompactionDispatcher* d, em::IdentifierPtr, const std::string&,
                             em::SummaryTransform, unifiedtracing::SummaryGenerateHook,
                             agents::RetrierPtr inner) -> base::Result<std::optional<CompactionRuntime>> {
    got = d;
    return std::optional<CompactionRuntime>(CompactionRuntime{inner, nullptr, nullptr});
  };
  em::Extension hooks;
  hooks.Name = "hooks";
  std::vector<std::string> seen;
  hooks.Handlers.push_back(em::Answer(
      em::HookSessionBeforeCompact,
      [&](const base::Context&, const em::AgentContext&,
          em::SessionBeforeCompactEvent& ev) -> base::Result<std::optional<em::SessionBeforeCompactResult>> {
        seen.push_back("before " + ev.Reason);
        if (ev.Reason == "keep") return std::nullopt;
        return em::SessionBeforeCompactResult{.Cancel = true};
      }));
  hooks.Handlers.push_back(em::Observe(
      em::HookSessionCompactFailed,
      [&](const base::Context&, const em::AgentContext&, em::SessionCompactFailedEvent& ev) {
        seen.push_back("failed " + ev.ErrorMessage);
        return base::Error();
      }));
  ReactAgentOptions opts{.Subsystems = &subs};
  auto agent =
      NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                  {modelFactory(std::make_shared<at::ScriptedModel>()), extFactory(hooks)});
  ASSERT_OK(agent);
  ASSERT_NE(got, nullptr);
  em::CompactionPreparation prep;
  EXPECT_TRUE(got->DispatchBeforeCompact(base::Context::Background(), prep, "overflow", "", nullptr).Cancel);
  EXPECT_FALSE(got->DispatchBeforeCompact(base::Context::Background(), prep, "keep", "", nullptr).Cancel);
  EXPECT_OK(got->EmitCompactFailed(base::Context::Background(), "overflow", "too big", false, false));
  EXPECT_EQ(seen, (std::vector<std::string>{"before overflow", "before keep", "failed too big"}));
}

// ---- run loop

std::vector<std::string> userTexts(const std::vector<llm::Message>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) {
    if (m.Role == llm::Role::User) out.push_back(m.Text());
  }
  return out;
}

TEST(ReactAgentRun, SteeringOneAtATimeOnePerModelCall) {
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      at::Calls({{"1", "t", "{}"}}), at::Calls({{"2", "t", "{}"}}), at::Answer("done")});
  auto queue = std::make_shared<Queue>();
  queue->SetModes("one-at-a-time", "all");
  ReactAgentOptions opts{.SteerQueue = queue};
  auto agent =
      NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                  {modelFactory(model), extFactory(toolExtension(at::TextTool("t", "ok")))});
  ASSERT_OK(agent);
  queue->EnqueueSteer("s1", false);
  queue->EnqueueSteer("s2", false);
  queue->EnqueueSteer("s3", false);
  EventChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  ASSERT_EQ(model->Calls(), 3u);
  EXPECT_EQ(userTexts(model->Sent(0)), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(userTexts(model->Sent(1)), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(userTexts(model->Sent(2)), (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST(ReactAgentRun, SteeringComesBeforeFollowUpsAndEphemeralItemsStayQuiet) {
  auto model = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{at::Answer("a1"), at::Answer("a2"), at::Answer("a3")});
  auto queue = std::make_shared<Queue>();
  std::vector<std::string> notes;
  queue->OnUpdate = [&](const std::vector<Item>& s, const std::vector<Item>& f) {
    notes.push_back("update " + std::to_string(s.size()) + "/" + std::to_string(f.size()));
  };
  queue->OnDelivered = [&](const Kind& k, const std::vector<Item>& items) {
    notes.push_back("delivered " + k + " " + items.front().Text);
  };
  em::Extension runEnd;
  runEnd.Name = "runend";
  std::vector<std::string> reported;
  runEnd.Handlers.push_back(
      em::RunEnd([&](const base::Context&, const em::AgentContext&, em::RunEndEvent& ev) {
        for (const auto& m : ev.Messages) reported.push_back(m.Text());
        return base::Error{};
      }));
  ReactAgentOptions opts{.SteerQueue = queue};
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts,
                                           {modelFactory(model), extFactory(runEnd)});
  ASSERT_OK(agent);
  queue->EnqueueFollowUp("later", false);
  queue->EnqueueFollowUp("quiet", true);
  EXPECT_EQ(queue->Pending(), 2u);
  // Both follow-ups start the second segment; the ephemeral one is neither announced nor reported.
  EventChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  EXPECT_EQ(model->Calls(), 2u);
  EXPECT_EQ(userTexts(model->Sent(0)), (std::vector<std::string>{}));
  EXPECT_EQ(userTexts(model->Sent(1)), (std::vector<std::string>{"later", "quiet"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"update 0/1", "update 0/0", "delivered followUp later"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"a1", "later", "a2"}));

  // Between segments steering wins over follow-ups.
  queue->EnqueueFollowUp("f", true);
  queue->EnqueueSteer("s", true);
  model->Push(at::Answer("b1"));
  model->Push(at::Answer("b2"));
  model->Push(at::Answer("b3"));
  ASSERT_OK((*agent)->Run(ch));
  EXPECT_EQ(userTexts(model->Sent(2)).back(), "s");
  EXPECT_EQ(userTexts(model->Sent(3)).back(), "f");
}

TEST(ReactAgentRun, CloseDuringARunShutsDownAfterIt) {
  testsupport::Gate entered, release;
  auto blocking = std::make_shared<at::FuncTool>("wait", [&](agents::Channel&, const agents::ToolArguments&) {
    entered.Open();
    EXPECT_TRUE(release.Wait());
    return agents::ToolOutput{llm::MakeContent<llm::TextContent>("ok"), {}};
  });
  auto model = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{at::Calls({{"1", "wait", "{}"}}), at::Answer("done")});
  shutdownProbe probe;
  auto agent = NewReactAgentWithExtensions(
      base::Context::Background(), nullptr,
      {modelFactory(model), extFactory(toolExtension(blocking)), extFactory(probe.extension())});
  ASSERT_OK(agent);
  EventChannel ch;
  auto run = std::async(std::launch::async, [&] { return (*agent)->Run(ch); });
  ASSERT_TRUE(entered.Wait());
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_OK((*agent)->Close(cancelled));
  EXPECT_OK((*agent)->Close(cancelled));
  EXPECT_EQ(*probe.count, 0);
  release.Open();
  EXPECT_OK(run.get());
  EXPECT_EQ(*probe.count, 1);
  EXPECT_FALSE(*probe.ctxDone);
  base::Error again = (*agent)->Run(ch);
  EXPECT_TRUE(base::Is(again, ErrAgentClosed));
  EXPECT_EQ(again.Text(), "extagent: agent is closed");
  EXPECT_EQ((*agent)->ResumeTools(base::Context::Background(), ch, {}).Err.Text(),
            "extagent: agent is closed");
}

TEST(ReactAgentRun, StreamsComponentsAndUsage) {
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::ReasoningPiece("think"), at::TextPiece("hi"),
       at::ToolPiece({at::Fragment(0, "1", "t", "{}"), at::Fragment(1, "2", "t", "{}")}),
       at::ErrPiece(at::Finish("tool_calls"))},
      at::Answer("done")});
  auto agent = NewReactAgentWithExtensions(
      base::Context::Background(), nullptr,
      {modelFactory(model), extFactory(toolExtension(at::TextTool("t", "ok", true)))});
  ASSERT_OK(agent);
  EventChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  std::vector<std::string> types;
  for (const auto& l : ch.Lines()) {
    if (l.starts_with("start") || l.starts_with("end"))
      types.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"start c_reasoning", "end c_reasoning", "start c_text", "end c_text",
                                      "start c_tool_call", "start c_tool_call", "end c_tool_call",
                                      "end c_tool_call", "start c_text", "end c_text"}));
  auto last = v3::As<v3::ComponentEnd>(ch.Events().back().get());
  ASSERT_TRUE(last && last->Usages);
  EXPECT_EQ(last->Usages->Tools.at("t"), 2);
}

TEST(ReactAgentRun, TheRedactorCleansWhatTheRunShows) {
  struct maskSecret : llm::Redactor {
    std::string Redact(const base::Context&, std::string_view t) const override {
      std::string s(t);
      for (size_t at; (at = s.find("secret")) != std::string::npos;) s.replace(at, 6, "[X]");
      return s;
    }
  };
  em::Extension redaction;
  redaction.Name = "redaction";
  redaction.Redactor = std::make_shared<maskSecret>();
  auto model = std::make_shared<at::ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{at::Calls({{"1", "t", "{}"}}), at::Answer("the secret is out")});
  auto agent = NewReactAgentWithExtensions(
      base::Context::Background(), nullptr,
      {modelFactory(model), extFactory(toolExtension(at::TextTool("t", "a secret result"))),
       extFactory(redaction)});
  ASSERT_OK(agent);
  EventChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  std::vector<std::string> shown;
  for (const auto& ev : ch.Events()) {
    auto end = v3::As<v3::ComponentEnd>(ev.get());
    if (!end) continue;
    if (auto text = std::get_if<std::string>(&end->FullContent)) shown.push_back(*text);
    if (auto raw = std::get_if<v3::RawJSON>(&end->FullContent)) shown.push_back(raw->Bytes);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{R"("a [X] result")", "the [X] is out"}));
  // The run's context carries the redactor: the tool's result reaches the model redacted too.
  ASSERT_EQ(model->Calls(), 2u);
  EXPECT_EQ(model->Sent(1).back().Text(), "a [X] result");
}

TEST(SteerQueue, ModesAndCounts) {
  Queue q;
  q.EnqueueSteer("a", false);
  q.EnqueueSteer("b", false);
  q.EnqueueFollowUp("c", false);
  EXPECT_EQ(q.Pending(), 3u);
  EXPECT_EQ(q.DrainSteering().size(), 2u);
  EXPECT_EQ(q.Pending(), 1u);
  q.SetModes("One-At-A-Time", "");
  q.EnqueueSteer("d", false);
  q.EnqueueSteer("e", false);
  EXPECT_EQ(q.DrainSteering().size(), 2u);  // the mode differs in case: "all"
  auto [s, f] = q.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(f.size(), 1u);
}

TEST(IDIdentifier, TheRunsIDsContinueAboveTheStoredOnes) {
  // Far above any time-ordered id for decades, so only the step of 500 is above it.
  v3::Component stored("9000000000000000000", "", "c_text");
  ReactAgentOptions opts;
  opts.HistoryEvents = {stored.Start(std::monostate{}), stored.End(std::string("earlier"))};
  const Subsystems none;
  opts.Subsystems = &none;
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{at::Answer("now")});
  auto agent = NewReactAgentWithExtensions(base::Context::Background(), &opts, {modelFactory(model)});
  ASSERT_OK(agent);
  EventChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  std::vector<std::string> ids;
  for (const auto& ev : ch.Events()) {
    if (auto s = v3::As<v3::ComponentStart>(ev.get())) ids.push_back(s->ID);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "9000000000000000500");
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(std::stoll(ids[i]), std::stoll(ids[i - 1]));
}

}  // namespace
}  // namespace adk::extagent::reactagent

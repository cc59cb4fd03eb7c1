#include "adk/runtime/desktop/glue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/extagent_testing.h"
#include "adk/runtime/desktop/agent_options.h"
#include "adk/runtime/desktop/channel_retrier.h"
#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/sources/source_testing.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::runtime::desktop {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace cc = rer_over::configcenter;

TEST(WellKnownAgentsTest, LookupByAgentIDGivesACopy) {
  auto compact = LookupWellKnownAgent("context_compact");
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->Name, "上下文压缩助手");
  EXPECT_EQ(compact->BuiltinAgentID, "");
  EXPECT_TRUE(compact->DisableTimerTool);
  compact->Name = "changed";
  EXPECT_EQ(LookupWellKnownAgent("context_compact")->Name, "上下文压缩助手");

  auto phase3 = LookupWellKnownAgent("session_memory_phase3");
  ASSERT_TRUE(phase3.has_value());
  EXPECT_EQ(phase3->BuiltinAgentID, "session_memory_phase3");
  EXPECT_EQ(phase3->Description, "负责把 P2 巩固产物导入Quillo wiki 记忆体系");

  for (std::string_view id : {"main", "", "Context_Compact"}) EXPECT_FALSE(LookupWellKnownAgent(id)) << id;
  EXPECT_EQ(WellKnownAgentProfiles().size(), 7u);
}

base::Error modelError(std::string code) {
  rer_over::ollmagent::llm::Error e;
  e.Code = std::move(code);
  return rer_over::ollmagent::llm::NewError(std::move(e));
}

TEST(BackoffChannelRetrierTest, CodeListsComeFromTheConfigurationWhenPresent) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> retryable, nonRetryable;
    std::vector<std::pair<std::string, bool>> codes;  // code, retried
  } cases[] = {
      {"absent lists: the desktop codes",
       std::nullopt,
       std::nullopt,
       {{"GateWayLimitError", true}, {"ModelLimitError", true}, {"ModelInnerError", true}, {"RateLimited.User", true},
        {"RateLimited.TokenId", true}, {"RateLimited.queueTimeout", true}, {"EmptyToolCalls", true},
        {"InvalidRequestParameter.Size", false}, {"ServerBusy", false}}},
      {"an empty retryable list retries nothing", std::vector<std::string>{}, std::nullopt,
       {{"ModelLimitError", false}, {"GateWayLimitError", false}}},
      {"own lists", std::vector<std::string>{"X.*"}, std::vector<std::string>{"X.Bad"},
       {{"X", true}, {"X.Slow", true}, {"X.Bad", false}, {"ModelLimitError", false}}},
  };
  for (const auto& c : cases) {
    agents::BackoffRetryConfig cfg;
    cfg.RetryableCodes = c.retryable;
    cfg.NonRetryableCodes = c.nonRetryable;
    auto r = NewBackoffChannelRetrier([] { return std::string("id-1"); }, cfg);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Notifies()) << c.name;
    for (const auto& [code, retried] : c.codes) EXPECT_EQ(r->IsRetryable(modelError(code)), retried) << c.name << " " << code;
  }
}

TEST(BackoffChannelRetrierTest, RetriersOfOneListShareNothingWithRetriersOfAnother) {
  // Retriers of two configurations made and dropped in turn: each classifies by its own lists,
  // whichever of the others are alive, as a classifier kept for one list is handed out again.
  auto make = [](std::vector<std::string> retryable, std::vector<std::string> nonRetryable) {
    agents::BackoffRetryConfig cfg;
    cfg.RetryableCodes = std::move(retryable);
    cfg.NonRetryableCodes = std::move(nonRetryable);
    return NewBackoffChannelRetrier([] { return std::string("id"); }, cfg);
  };
  auto checkA = [](const auto& r, const std::string& when) {
    EXPECT_TRUE(r->IsRetryable(modelError("A.Slow"))) << when;
    EXPECT_FALSE(r->IsRetryable(modelError("A.Bad"))) << when;
    EXPECT_FALSE(r->IsRetryable(modelError("B.Slow"))) << when;
  };
  auto checkB = [](const auto& r, const std::string& when) {
    EXPECT_TRUE(r->IsRetryable(modelError("B.Slow"))) << when;
    EXPECT_FALSE(r->IsRetryable(modelError("A.Slow"))) << when;
  };
  auto a1 = make({"A.*"}, {"A.Bad"});
  auto b1 = make({"B.*"}, {});
  auto a2 = make({"A.*"}, {"A.Bad"});
  auto sameRetryable = make({"A.*"}, {});  // one list alike is another configuration
  checkA(a1, "first of A");
  checkA(a2, "second of A beside the first");
  checkB(b1, "B beside two of A");
  EXPECT_TRUE(sameRetryable->IsRetryable(modelError("A.Bad"))) << "A's retryable list without its refusals";
  a1.reset();
  a2.reset();
  auto a3 = make({"A.*"}, {"A.Bad"});
  checkA(a3, "A made again after every A was dropped");
  checkB(b1, "B after the A ones were dropped");
}

class retrierHost final : public SessionContext, public RetrierFactory {
 public:
  explicit retrierHost(agents::RetrierPtr r) : r_(std::move(r)) { OfferCapabilities({.Retriers = this}); }
  agents::RetrierPtr NewRetrier() override { return r_; }
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string ID() override { return ""; }
  std::string Language() override { return ""; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return ""; }
  std::string SourceType() override { return ""; }

 private:
  agents::RetrierPtr r_;
};

TEST(NewRetrierTest, TheHostsRetrierElseTheDefaultBackoff) {
  auto own = agents::NopRetrier();
  retrierHost offering(own);
  EXPECT_EQ(NewRetrier(&offering), own);

  retrierHost givingNone(nullptr);
  auto fallback = NewRetrier(&givingNone);
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<agents::BackoffRetrier>(fallback), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<agents::BackoffRetrier>(NewRetrier(static_cast<SessionContext*>(nullptr))),
            nullptr);
}

TEST(ConnectorWriteRequestTest, TheHashIgnoresKeyOrderAndSeesEveryValue) {
  auto ordered = base::json::ParseOrdered(R"({"z":"q","a":{"n":[1,2.5,true,null],"k":"<b> & c"}})").value();
  auto reordered = base::json::ParseOrdered(R"({"a":{"k":"<b> & c","n":[1,2.5,true,null]},"z":"q"})").value();
  auto a = NewConnectorWriteRequest("c1", "日历", "create_event", ordered);
  auto b = NewConnectorWriteRequest("c1", "日历", "create_event", reordered);
  ASSERT_OK(a);
  ASSERT_OK(b);
  // SHA-256 of {"a":{"k":"\u003cb\u003e \u0026 c","n":[1,2.5,true,null]},"z":"q"}
  EXPECT_EQ(a->ArgumentsHash, "b8cceb158899069160d1c9655630632505032e683c01b731d59392c74b54577e");
  EXPECT_EQ(*a, *b);

  auto changed = reordered;
  changed["a"]["n"][1] = 2.25;
  EXPECT_NE(NewConnectorWriteRequest("c1", "日历", "create_event", changed)->ArgumentsHash, a->ArgumentsHash);

  EXPECT_EQ(base::record::Marshal(ConnectorWriteRequest{.ID = "c1", .Name = "n", .Tool = "t", .ArgumentsHash = "h"})
                .value(),
            R"({"id":"c1","name":"n","tool":"t","arguments_hash":"h"})");
}

TEST(ConnectorWriteRequestTest, ArgumentsWithoutJSONFormFail) {
  nlohmann::json args{{"x", std::nan("")}};
  auto got = NewConnectorWriteRequest("c", "n", "t", args);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
}

TEST(ConnectorWriteApprovalTest, TheMarkerCarriesABlanketOrAnExactApproval) {
  const auto plain = base::Context::Background();
  EXPECT_FALSE(ConnectorWriteApproval(plain).has_value());

  auto blanket = ConnectorWriteApproval(WithConnectorWriteApproval(plain, std::nullopt));
  ASSERT_TRUE(blanket.has_value());
  EXPECT_FALSE(blanket->Request.has_value());

  ConnectorWriteRequest req{.ID = "c1", .Name = "n", .Tool = "t", .ArgumentsHash = "h"};
  const auto approved = WithConnectorWriteApproval(plain, req);
  req.Tool = "changed after approval";
  auto got = ConnectorWriteApproval(approved);
  ASSERT_TRUE(got && got->Request);
  EXPECT_EQ(got->Request->Tool, "t");
  got->Request->Tool = "changed by the reader";
  EXPECT_EQ(ConnectorWriteApproval(approved)->Request->Tool, "t");
}

// noLLMSource is a configuration source that has no LLM configuration until a test gives it one.
using noLLMSource = cc::sources::testing::LLMOnlySource;

// FaultGateTest leaves the gate unset and the default source rebuilt, as it found them.
class FaultGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::resetLocalFaultInjectionGate();
    source = std::make_shared<noLLMSource>();
    cc::SetDefault(source);
  }
  void TearDown() override {
    internal::resetLocalFaultInjectionGate();
    cc::ResetDefaultForTesting();
  }
  std::shared_ptr<noLLMSource> source;
};

TEST_F(FaultGateTest, UnsetWithoutLLMConfigurationIsClosedAndLoggedEachTime) {
  bool first = true, second = true;
  const std::string log = testsupport::CaptureLog([&] {
    first = FaultInjectionGateEnabled();
    second = FaultInjectionGateEnabled();
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("fault injection gate: local gate unset, configcenter LLM config nil", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find(R"("local_fault_injection_gate":"unset")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("llm_config":"nil")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"info")"), std::string::npos) << log;
}

TEST_F(FaultGateTest, TheLocalGateWinsOverTheConfiguration) {
  auto llm = std::make_shared<cc::configs::LLMConfig>();
  llm->FaultInjection.Enabled = true;
  source->llm = llm;
  EXPECT_TRUE(FaultInjectionGateEnabled());
  SetLocalFaultInjectionGate(false);
  EXPECT_FALSE(FaultInjectionGateEnabled());
  SetLocalFaultInjectionGate(true);
  source->llm = nullptr;
  const std::string log = testsupport::CaptureLog([] { EXPECT_TRUE(FaultInjectionGateEnabled()); });
  EXPECT_EQ(log.find("fault injection gate"), std::string::npos) << log;
}

TEST_F(FaultGateTest, TheInjectorNeedsACodeAndAnOpenGate) {
  struct Case {
    std::string name;
    bool gate;
    std::string code;
    int64_t max;
    bool made, active;
  } cases[] = {
      {"a word in spaces, maximum 0", true, "  E1  ", 0, true, false},
      {"spaces only", true, "   ", 3, true, false},
      {"no code", true, "", 3, false, false},
      {"gate closed", false, "E1", 3, false, false},
      {"active", true, " E1 ", 1, true, true},
  };
  for (const auto& c : cases) {
    SetLocalFaultInjectionGate(c.gate);
    AgentOptions o;
    o.FaultErrorCode = c.code;
    o.FaultMaxIntercepts = c.max;
    auto injector = o.FaultInjector();
    EXPECT_EQ(injector != nullptr, c.made) << c.name;
    if (!injector) continue;
    injector->Prepare();
    base::Error err = injector->Inject(base::Context::Background());
    EXPECT_EQ(static_cast<bool>(err), c.active) << c.name;
    if (err) {
      EXPECT_NE(err.Text().find("code:E1 "), std::string::npos) << err.Text();
    }
  }
}

TEST_F(FaultGateTest, WrapAgentInjectsOnlyThroughAnOpenGate) {
  AgentOptions o = ApplyAgentOptions({WithFaultInjection("E7", 1)});
  SetLocalFaultInjectionGate(false);
  agents::FunctionCallAgent closed;
  o.WrapAgent(closed);
  closed.CurrentFaultInjector()->Prepare();
  EXPECT_OK(closed.CurrentFaultInjector()->Inject(base::Context::Background()));

  SetLocalFaultInjectionGate(true);
  agents::FunctionCallAgent open;
  o.WrapAgent(open);
  open.CurrentFaultInjector()->Prepare();
  EXPECT_TRUE(open.CurrentFaultInjector()->Inject(base::Context::Background()));
}

class countingFetcher : public URLFetcher {
 public:
  URLContents URLFetch(const base::Context&, const std::vector<std::string>& urls) override {
    calls.push_back(urls);
    return {std::make_shared<URLContent>(URLContent{.URL = "plain", .Success = true})};
  }
  std::vector<std::vector<std::string>> calls;
};

class briefFetcher final : public countingFetcher, public URLFetcherWithBrief {
 public:
  URLFetcherWithBrief* WithBrief() override { return this; }
  URLContents URLFetchWithBrief(const base::Context&, const std::string& brief,
                                const std::vector<std::string>& urls) override {
    briefs.push_back(brief);
    return {std::make_shared<URLContent>(URLContent{.URL = urls.at(0), .Content = brief})};
  }
  std::vector<std::string> briefs;
};

TEST(FetchURLsTest, ABriefNeedsAHostThatSummarises) {
  const auto ctx = base::Context::Background();
  countingFetcher plain;
  auto got = FetchURLs(ctx, plain, "summarise", {"https://a", "https://b"});
  EXPECT_TRUE(plain.calls.empty());
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(base::record::Marshal(*got[i]).value(),
              base::Sprintf(R"({"url":"%s","title":"","content":"URL summary is not supported by this host",)"
                            R"("content_length":0,"success":false})",
                            i == 0 ? "https://a" : "https://b"));
  }

  got = FetchURLs(ctx, plain, "", {"https://a"});
  ASSERT_EQ(plain.calls.size(), 1u);
  EXPECT_EQ(got.at(0)->URL, "plain");

  briefFetcher summarising;
  got = FetchURLs(ctx, summarising, "", {"https://a"});
  EXPECT_EQ(summarising.briefs, std::vector<std::string>{""});
  EXPECT_TRUE(summarising.calls.empty());
}

// cancellingChannel ends a retry's wait as soon as its notice starts.
class cancellingChannel final : public extagent::testing::EventChannel {
 public:
  explicit cancellingChannel(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void Send(agents::Message msg) override {
    EventChannel::Send(std::move(msg));
    cancel_();
  }

 private:
  std::function<void()> cancel_;
};

TEST(NewChannelRetrierTest, TheSourcesOwnRetrierElseTheDefaultBackoffSettings) {
  auto own = agents::NopRetrier();
  retrierHost offering(own);
  EXPECT_EQ(NewChannelRetrier(&offering, [] { return std::string("x"); }), own);

  retrierHost givingNone(nullptr);
  for (SessionContext* source :
       {static_cast<SessionContext*>(&givingNone), static_cast<SessionContext*>(nullptr)}) {
    auto r = std::dynamic_pointer_cast<extagent::retry::BackoffChannelRetrier>(
        NewChannelRetrier(source, [] { return std::string("n1"); }));
    ASSERT_NE(r, nullptr);
    const agents::BackoffRetryConfig& c = r->Config();
    EXPECT_EQ(c.MaxRetries, 3);
    EXPECT_EQ(c.RetryDelay, std::chrono::seconds(1));
    EXPECT_EQ(c.MaxRetryDelay, std::chrono::seconds(10));
    EXPECT_EQ(c.JitterFactor, 0);
    EXPECT_FALSE(c.RespectServerDelay);
    EXPECT_EQ(*c.RetryableCodes,
              (std::vector<std::string>{"GateWayLimitError", "ModelLimitError", "ModelInnerError",
                                        "RateLimited.User", "RateLimited.TokenId", "RateLimited.queueTimeout",
                                        "EmptyToolCalls", "DSMLLeakClosed"}));
    EXPECT_EQ(*c.NonRetryableCodes,
              (std::vector<std::string>{"InvalidArgument", "InvalidParameter", "InvalidParameters",
                                        "BadRequest", "InvalidRequestParameter.*", "ModelParamsError",
                                        "ToolInvalidArgument", "InvalidModel"}));
    EXPECT_TRUE(r->Notifies());
  }
}

TEST(NewChannelRetrierTest, TheDefaultRetrierClassifiesByTheCodesAndNamesItsNoticeByTheIDs) {
  int ids = 0;
  auto r = std::dynamic_pointer_cast<extagent::retry::BackoffChannelRetrier>(
      NewChannelRetrier(nullptr, [&ids] { return "notice-" + std::to_string(++ids); }));
  ASSERT_NE(r, nullptr);
  const std::pair<const char*, bool> cases[] = {
      {"ModelLimitError", true},  {"DSMLLeakClosed", true},           {"RateLimited.User", true},
      {"InvalidArgument", false}, {"InvalidRequestParameter", false}, {"InvalidRequestParameter.Size", false},
      {"SomethingElse", false},   {"ContextCanceled", false}};
  for (const auto& [code, retried] : cases) EXPECT_EQ(r->IsRetryable(modelError(code)), retried) << code;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancellingChannel ch(cancel);
  r->SetChannel(ch);
  EXPECT_FALSE(r->Retry(ctx, {}, modelError("ModelLimitError")).Retry);  // the wait was cut short
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_retry notice-1 ", "end c_retry notice-1"}));
}

}  // namespace
}  // namespace adk::runtime::desktop

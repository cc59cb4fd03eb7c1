#include "quillo/core/connectors/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/connectors/connectors_testing.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors {
namespace {

using testing::FakeConnector;
using ::testing::HasSubstr;
using testing::RecordingLogger;

RouteInput stdioInput(std::string id, std::string command, std::string action = "list") {
  return RouteInput{.ID = std::move(id),
                    .Name = "f",
                    .Type = "custom",
                    .Config = R"({"mode":"stdio","command":)" + base::json::Quote(command) + "}",
                    .Action = std::move(action),
                    .Tool = "t"};
}

// routerFixture builds its stdio connectors as fakes; a test scripts them by their command.
class routerFixture : public ::testing::Test {
 protected:
  void build(RouterOptions o = {}) {
    o.Log = log;
    if (!o.Clock) o.Clock = &clock;
    o.Endpoints = OfficialEndpoints{};
    o.NewStdio = [this](const base::Context& ctx, const std::string& id, const std::string& command,
                        std::function<void()> onClose, std::shared_ptr<Logger>, const std::string&,
                        const std::vector<std::string>&) -> base::Result<std::shared_ptr<Connector>> {
      if (onStart) {
        if (auto err = onStart(ctx, command)) return std::unexpected(err);
      }
      auto c = std::make_shared<FakeConnector>(id, true);
      c->OnClose = std::move(onClose);
      if (script) script(command, *c);
      std::lock_guard g(mu);
      built.push_back(c);
      return std::shared_ptr<Connector>(c);
    };
    router = NewRouter(std::move(o));
  }
  std::string route(const RouteInput& in, const base::Context& ctx = base::Context::Background()) {
    auto got = router->Route(ctx, in);
    if (!got) return "error: " + got.error().Text();
    std::string out = got->IsError ? "isError: " : "";
    for (const auto& c : got->Content) out += c.Text;
    return out;
  }
  size_t builds() {
    std::lock_guard g(mu);
    return built.size();
  }
  std::shared_ptr<FakeConnector> builtAt(size_t i) {
    std::lock_guard g(mu);
    return built.at(i);
  }

  base::FakeClock clock;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::function<base::Error(const base::Context&, const std::string&)> onStart;
  std::function<void(const std::string&, FakeConnector&)> script;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConnector>> built;
  std::shared_ptr<Router> router;
};

class RouterTest : public routerFixture {
 protected:
  void SetUp() override { build(); }
};

TEST_F(RouterTest, ListCallAndCheckAnswerInTheirForms) {
  EXPECT_EQ(route(stdioInput("c1", "x")),
            R"([{"name":"t1","description":"d1","input_schema":{"type":"object"}}])");
  EXPECT_EQ(route(stdioInput("c1", "x", "call")), "called t");
  EXPECT_EQ(route(stdioInput("c1", "x", "check")), R"({"connector_id":"c1","status":"ok"})");
  EXPECT_EQ(builds(), 1u);
  script = [](const std::string&, FakeConnector& c) {
    c.OnList = [](const base::Context&) { return std::vector<ToolInfo>{}; };
  };
  EXPECT_EQ(route(stdioInput("c2", "x")), "[]");
}

TEST_F(RouterTest, OneInstancePerIdentifierAndConfiguration) {
  RouteInput typed = stdioInput("c1", "x");
  EXPECT_EQ(route(typed), route(stdioInput("c1", "x")));
  typed.Type = "official";  // the type is not part of the hash
  route(typed);
  RouteInput reordered = stdioInput("c1", "x");
  reordered.Config = R"({ "command" : "x", "mode":"stdio" })";
  route(reordered);
  EXPECT_EQ(builds(), 1u);
  route(stdioInput("c2", "x"));
  EXPECT_EQ(builds(), 2u) << "another identifier, another instance";
  // Alternating configurations rebuild every time; each change closes the instance it replaces.
  route(stdioInput("c1", "y"));
  route(stdioInput("c1", "x"));
  EXPECT_EQ(builds(), 4u);
  EXPECT_EQ(builtAt(0)->Closes, 1);
  EXPECT_EQ(builtAt(2)->Closes, 1);
  EXPECT_EQ(builtAt(3)->Closes, 0);
  EXPECT_EQ(router->ConnectorCount(), 2);
}

TEST_F(RouterTest, ANewConfigurationClosesTheOldInstanceOnlyAfterItsCalls) {
  testsupport::Gate entered, release;
  std::mutex evMu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard g(evMu);
    events.push_back(std::move(e));
  };
  script = [&](const std::string& command, FakeConnector& c) {
    if (command != "old") return;
    c.OnCall = [&](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
      entered.Open();
      EXPECT_TRUE(release.Wait());
      note("call ended");
      return TextResult("slow");
    };
    auto onClose = c.OnClose;
    c.OnClose = [&, onClose] {
      note("old closed");
      onClose();
    };
  };
  std::string slow;
  std::thread caller([&] { slow = route(stdioInput("c1", "old", "call")); });
  ASSERT_TRUE(entered.Wait());
  std::string fresh;
  std::thread changer([&] { fresh = route(stdioInput("c1", "new", "call")); });
  ASSERT_TRUE(log->WaitFor("DEBUG connector config changed (double-check), closing old instance"));
  release.Open();
  caller.join();
  changer.join();
  EXPECT_EQ(slow, "slow") << "the call in flight still answers";
  EXPECT_EQ(fresh, "called t");
  EXPECT_EQ(events, (std::vector<std::string>{"call ended", "old closed"}));
}

TEST_F(RouterTest, AnErrorResultOrAFailureEvictsButACancelledCallerKeepsTheInstance) {
  script = [](const std::string& command, FakeConnector& c) {
    c.OnCall = [command](const base::Context& ctx, const std::string&) -> base::Result<CallToolResult> {
      if (command == "iserror") return TextResult("quota", true);
      if (command == "down") return std::unexpected(base::New("down"));
      if (auto err = ctx.Err()) return std::unexpected(err);
      return TextResult("ok");
    };
  };
  EXPECT_EQ(route(stdioInput("e", "iserror", "call")), "isError: quota");
  EXPECT_EQ(builtAt(0)->Closes, 1);
  EXPECT_EQ(route(stdioInput("e", "iserror", "call")), "isError: quota");
  EXPECT_EQ(builds(), 2u) << "rebuilt after the error result";

  EXPECT_EQ(route(stdioInput("d", "down", "call")), "error: down");
  EXPECT_EQ(builtAt(2)->Closes, 1) << "a failure with a live caller evicts";

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(route(stdioInput("k", "keep")),
            R"([{"name":"t1","description":"d1","input_schema":{"type":"object"}}])");
  EXPECT_EQ(route(stdioInput("k", "keep", "call"), ctx), "error: context canceled");
  EXPECT_EQ(builtAt(3)->Closes, 0) << "cut short by its caller: kept";
  EXPECT_EQ(route(stdioInput("k", "keep", "call")), "ok");
  EXPECT_EQ(builds(), 4u);
}

TEST_F(RouterTest, AFailedCheckIsAnInitialisationError) {
  script = [](const std::string&, FakeConnector& c) {
    c.OnList = [](const base::Context&) -> base::Result<std::vector<ToolInfo>> {
      return std::unexpected(base::New("listing broke"));
    };
  };
  auto got = router->Route(base::Context::Background(), stdioInput("c", "x", "check"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "check failed: MCP service initialization failed: listing broke");
  EXPECT_NE(base::As<MCPInitializeError>(got.error()), nullptr);
  EXPECT_EQ(builtAt(0)->Closes, 1);
}

TEST_F(RouterTest, RequestsThatCannotBeRoutedFailWithTheirReason) {
  struct Case {
    RouteInput in;
    std::string err;
  } cases[] = {
      {{.ID = "a",
        .Name = "f",
        .Type = "custom",
        .Config = R"({"mode":"stdio","command":"x"})",
        .Action = "List"},
       "unknown connector action: List"},
      {{.ID = "a", .Name = "f", .Type = "mine", .Config = "{}", .Action = "list"},
       "get connector: unknown connector type: mine"},
      {{.ID = "a", .Type = "official", .Config = "{}", .Action = "list"},
       "get connector: name is required for official connector"},
      {{.ID = "a", .Name = "Wind", .Type = "official", .Config = "{}", .Action = "list"},
       "get connector: unknown official connector: Wind"},
      {{.ID = "a", .Name = "wind", .Type = "official", .Config = "{}", .Action = "check"},
       "get connector: wind connector: wind_api_key is required"},
      {{.ID = "a", .Name = "qq_mail", .Type = "official", .Config = "{}", .Action = "check"},
       "get connector: mail connectors are unavailable in this runtime"},
      {{.ID = "a", .Name = "f", .Type = "custom", .Config = R"({"mode":"HTTP"})", .Action = "list"},
       "get connector: parse config: config.mode must be 'stdio' or 'http', got \"HTTP\""},
      {{.ID = "a", .Name = "cal", .Type = "official", .Kind = "local", .SessionID = "s", .Action = "list"},
       "mac local connectors are unavailable in this runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.in), "error: " + c.err) << c.in.Name << c.in.Action;
  EXPECT_EQ(router->ConnectorCount(), 0) << "a failed build stores nothing";
}

TEST(ParseCustomConfig, ReadsTheModesFieldsAndRefusesWhatIsWrong) {
  struct Case {
    std::string config;
    std::string want;  // "mode|command|endpoint|headers|query" or the error
  } cases[] = {
      {"null", "config is required for custom connector"},
      {"{}", "config.mode is required (stdio or http)"},
      {R"({"mode":7})", "config.mode is required (stdio or http)"},
      {R"({"mode":"sse"})", "config.mode must be 'stdio' or 'http', got \"sse\""},
      {R"({"mode":"stdio"})", "config.command is required for stdio mode"},
      {R"({"mode":"stdio","command":"run","endpoint":7,"headers":[1]})", "stdio|run|||"},
      {R"({"mode":"http"})", "config.endpoint is required for http mode"},
      {R"({"mode":"http","endpoint":"https://x","headers":null,"command":"ignored"})", "http||https://x||"},
      {R"({"mode":"http","endpoint":"https://x","headers":{"A":"1"},"query":{"k":"v"}})",
       "http||https://x|A=1|k=v"},
      {R"({"mode":"http","endpoint":"https://x","headers":{"A":1}})",
       "config.headers: headers key \"A\" value is not a string"},
      {R"({"mode":"http","endpoint":"https://x","headers":["A"]})",
       "config.headers: headers must be a map of string to string, got []interface {}"},
      {R"({"mode":"http","endpoint":"https://x","query":"k=v"})",
       "config.query: query must be a map of string to string, got string"},
  };
  auto pairs = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + v;
    return out;
  };
  for (const auto& c : cases) {
    auto got = internal::ParseCustomConfig(base::json::Parse(c.config).value());
    const std::string text = got ? got->Mode + "|" + got->Command + "|" + got->Endpoint + "|" +
                                       pairs(got->Headers) + "|" + pairs(got->Query)
                                 : got.error().Text();
    EXPECT_EQ(text, c.want) << c.config;
  }
}

TEST(MetricCategory, NamesTheFinancialAndMailConnectors) {
  const std::pair<std::string, std::string> cases[] = {{"wind", "mcp.wind"},
                                                       {" Wind ", "mcp.wind"},
                                                       {"IFIND", "mcp.ifind"},
                                                       {"qq_mail", "mcp.mail"},
                                                       {"custom_mail", "mcp.mail"},
                                                       {"netease_mail", "mcp.mail"},
                                                       {"amap", ""},
                                                       {"", ""}};
  for (const auto& [name, want] : cases) EXPECT_EQ(MetricCategory(name), want) << name;
}

TEST_F(RouterTest, EveryRoutedRequestIsOneOutboundMetric) {
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  router->SetTelemetryRecorder(rec);
  route(stdioInput("c", "x"));
  route({.ID = "w", .Name = "wind", .Type = "official", .Config = "{}", .Action = "check"});
  route({.ID = "l", .Name = "cal", .Type = "official", .Kind = "local", .SessionID = "s", .Action = "list"});
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{
                              "counter app_server_outbound_requests_total mcp mcp_rpc other success 0 0 none",
                              "histogram app_server_outbound_duration_seconds mcp mcp_rpc other success 0",
                              "counter app_server_outbound_requests_total mcp mcp_rpc POST failure 0 0 other",
                              "histogram app_server_outbound_duration_seconds mcp mcp_rpc POST failure 0",
                          }))
      << "an unavailable local connector records nothing";
  router->SetTelemetryRecorder(nullptr);
  route(stdioInput("c", "x"));
  EXPECT_TRUE(rec->Lines().empty());
}

// ---- the process cap

TEST_F(RouterTest, AnEleventhStdioConnectorClosesTheLeastRecentlyUsedOne) {
  for (int i = 0; i < 10; ++i) {
    route(stdioInput("c" + std::to_string(i), "x"));
    clock.Advance(std::chrono::seconds(1));
  }
  route(stdioInput("c0", "x"));  // c1 is now the oldest
  EXPECT_EQ(router->ProcessSlotsInUse(), 10);
  route(stdioInput("c10", "x"));
  EXPECT_EQ(builtAt(1)->Closes, 1);
  EXPECT_EQ(builtAt(0)->Closes, 0);
  EXPECT_EQ(router->ProcessSlotsInUse(), 10);
  EXPECT_EQ(router->ConnectorCount(), 10);
  route(stdioInput("c1", "x"));
  EXPECT_EQ(builds(), 12u) << "the evicted connector is built again at its next request";
  EXPECT_EQ(builtAt(2)->Closes, 1);
}

TEST_F(RouterTest, SlotsHeldByBuildsLeaveNothingToEvict) {
  testsupport::Gate release;
  std::atomic<int> starting{0};
  testsupport::Gate allStarting;
  onStart = [&](const base::Context&, const std::string& command) -> base::Error {
    if (command != "hold") return {};
    if (++starting == 10) allStarting.Open();
    EXPECT_TRUE(release.Wait());
    return {};
  };
  std::vector<std::thread> builders;
  for (int i = 0; i < 10; ++i)
    builders.emplace_back([this, i] { route(stdioInput("h" + std::to_string(i), "hold")); });
  ASSERT_TRUE(allStarting.Wait());
  EXPECT_EQ(route(stdioInput("late", "x")),
            "error: get connector: too many active stdio connector processes (10/10): no stdio connectors "
            "available to evict");
  release.Open();
  for (auto& t : builders) t.join();
  EXPECT_EQ(router->ConnectorCount(), 10);
}

TEST_F(RouterTest, AFailedStartGivesItsSlotBack) {
  onStart = [](const base::Context&, const std::string& command) -> base::Error {
    return command == "broken" ? base::New("cannot start") : base::Error();
  };
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(route(stdioInput("b", "broken")), "error: get connector: cannot start");
  EXPECT_EQ(router->ProcessSlotsInUse(), 0);
  EXPECT_EQ(route(stdioInput("b", "x", "call")), "called t");
}

TEST_F(RouterTest, GivingBackASlotNeverTakenIsLoggedAndChangesNothing) {
  route(stdioInput("c", "x"));
  auto c = builtAt(0);
  auto release = c->OnClose;
  c->OnClose = [release] {
    release();
    release();
  };
  route(stdioInput("c", "y"));  // closes the first
  EXPECT_EQ(router->ProcessSlotsInUse(), 1);
  EXPECT_EQ(log->Count("ERROR releaseSemaphore: semaphore underflow — 释放了未占用的信号量槽位"), 1u);
}

TEST(TruncateCommand, CutsAfterTwoHundredBytes) {
  EXPECT_EQ(internal::TruncateCommand(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(internal::TruncateCommand(std::string(201, 'a')), std::string(200, 'a') + "...");
}

// ---- the idle sweep

TEST_F(RouterTest, TheSweepClosesWhatWasUnusedForLongerThanTheIdleTimeout) {
  router->Start();
  router->Start();  // one sweep
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(clock.Waiters(), 1u);
  // Ticks come every 7.5 minutes: at 7.5, 15 and 22.5.
  clock.Advance(std::chrono::seconds(390));  // 6.5 min
  route(stdioInput("old", "x"));
  clock.Advance(std::chrono::minutes(1));  // the tick at 7.5
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::minutes(1));  // 8.5
  route(stdioInput("young", "x"));
  clock.Advance(std::chrono::seconds(390));  // the tick at 15
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(router->ConnectorCount(), 2);
  clock.Advance(std::chrono::seconds(450));  // the tick at 22.5: 16 and 14 minutes idle
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(builtAt(0)->Closes, 1);
  EXPECT_EQ(builtAt(1)->Closes, 0);
  EXPECT_EQ(router->ConnectorCount(), 1);
  router->Stop();
  EXPECT_EQ(builtAt(1)->Closes, 1) << "stop closes the rest";
  EXPECT_EQ(router->ConnectorCount(), 0);
}

TEST_F(RouterTest, ACallLongerThanTheIdleTimeoutStillAnswersBeforeItsConnectorCloses) {
  testsupport::Gate entered, release;
  script = [&](const std::string&, FakeConnector& c) {
    c.OnCall = [&](const base::Context&, const std::string&) -> base::Result<CallToolResult> {
      entered.Open();
      EXPECT_TRUE(release.Wait());
      return TextResult("late");
    };
  };
  router->Start();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  std::string got;
  std::thread caller([&] { got = route(stdioInput("long", "x", "call")); });
  ASSERT_TRUE(entered.Wait());
  clock.Advance(std::chrono::seconds(450));
  clock.Advance(std::chrono::seconds(450));
  clock.Advance(std::chrono::seconds(450));  // 22.5 minutes since the call began
  ASSERT_TRUE(log->WaitFor("DEBUG connector idle timeout, closing id=long"));
  EXPECT_EQ(builtAt(0)->Closes, 0) << "the close waits for the call";
  release.Open();
  caller.join();
  EXPECT_EQ(got, "late");
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(builtAt(0)->Closes, 1);
}

TEST(RouterLifecycle, StopWithoutStartReturnsAndClosesEverything) {
  auto router = NewRouter({.Log = NopLogger(), .Endpoints = OfficialEndpoints{}});
  router->Stop();
  router->Stop();
  SUCCEED();
}

// ---- Mac local connectors

class fakeLocal final : public LocalConnectors {
 public:
  bool Loaded() override { return loaded; }
  bool Has(const std::string& name) override { return name == "calendar"; }
  base::Result<std::shared_ptr<Connector>> New(const base::Context&, const std::string& id,
                                               const std::string&) override {
    ids.push_back(id);
    return std::shared_ptr<Connector>(std::make_shared<FakeConnector>(id));
  }
  bool loaded = true;
  std::vector<std::string> ids;
};

TEST_F(RouterTest, MacLocalConnectorsAreOnePerSessionAndNeverCheckedHere) {
  auto local = std::make_shared<fakeLocal>();
  build({.Local = local});
  RouteInput in{.ID = "cal",
                .Name = "calendar",
                .Type = "official",
                .Kind = "local",
                .SessionID = "s1",
                .Action = "list"};
  EXPECT_THAT(route(in), HasSubstr("t1"));
  route(in);
  in.SessionID = "s2";
  route(in);
  EXPECT_EQ(local->ids, (std::vector<std::string>{"maclocal:s1:cal", "maclocal:s2:cal"}));
  in.Action = "check";
  EXPECT_EQ(route(in), "error: local authorization uses the process-owned connector/check handler");
  const std::string unavailable = "error: mac local connectors are unavailable in this runtime";
  RouteInput custom = in;
  custom.Type = "custom";
  RouteInput noSession = in;
  noSession.SessionID = "";
  RouteInput other = in;
  other.Name = "photos";
  for (const auto& r : {custom, noSession, other}) EXPECT_EQ(route(r), unavailable);
  local->loaded = false;
  EXPECT_EQ(route(in), unavailable) << "a broken catalogue comes before the check refusal";
}

// ---- real stdio children

TEST(RouterProcesses, EvictionKillsTheLeastRecentlyUsedChildsGroup) {
  testsupport::TempDir dir("router-processes-");
  auto router = NewRouter({.MaxProcesses = 2, .Log = NopLogger(), .Endpoints = OfficialEndpoints{}});
  auto starts = [&](const std::string& name) {
    return testsupport::FakeMCPCommand({.CountFile = dir.Join(name)});
  };
  // Found by its arguments: in a pid namespace of its own the child knows another number.
  auto pidOf = [&](const std::string& name) { return adk::sandbox::pty::testing::ProcessWithArgument(dir.Join(name)); };
  for (const std::string name : {"a", "b"}) {
    ASSERT_TRUE(router->Route(base::Context::Background(), stdioInput(name, starts(name))));
  }
  // The group each child runs in (its own, or its namespace init's).
  auto groupOf = [](int pid) {
    adk::sandbox::pty::testing::procStat st;
    return adk::sandbox::pty::testing::readProcStat(pid, &st) ? st.pgrp : -1;
  };
  const int first = pidOf("a");
  ASSERT_GT(first, 0);
  const int firstGroup = groupOf(first);
  ASSERT_GT(firstGroup, 0);
  ASSERT_TRUE(router->Route(base::Context::Background(), stdioInput("c", starts("c"))));
  EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(firstGroup).empty());
  EXPECT_FALSE(base::fs::Exists("/proc/" + std::to_string(first))) << "reaped";
  EXPECT_FALSE(adk::sandbox::pty::testing::LiveMembers(groupOf(pidOf("b"))).empty());
  EXPECT_EQ(router->ProcessSlotsInUse(), 2);
  RouteInput echo = stdioInput("c", starts("c"), "call");
  echo.Tool = "echo";
  auto again = router->Route(base::Context::Background(), echo);
  ASSERT_OK(again);
  EXPECT_EQ(again->Content.at(0).Text, "echo: ");
  const int lastGroup = groupOf(pidOf("c"));
  ASSERT_GT(lastGroup, 0);
  router->Stop();
  EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(lastGroup).empty());
  EXPECT_EQ(router->ProcessSlotsInUse(), 0);
}

}  // namespace
}  // namespace quillo::core::connectors

// The pieces of the session methods that are checked on their own: where each method runs, the
// environment a session stores and takes back, and the degradation of a history page to its byte
// budget. The methods themselves are driven through the processor
// (quillo/core/processor/sessions_account_test.cpp).
#include "quillo/core/methods/sessions/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillo/core/methods/sessions/history_pages.h"
#include "quillo/core/methods/sessions/session_env.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::sessions {
namespace {

// ---- the method table

Services stubServices() {
  return Services{
      .Admit = [](dispatch::Responder&) { return dispatch::PersistenceAdmission{}; },
      .CurrentStore = [] { return std::shared_ptr<store::ConversationStore>(); },
      .Sessions = std::make_shared<core::sessions::RuntimeSessionRegistry>(),
      .StopRun = [](const base::Context&, const std::string&) { return base::Error{}; },
      .DiscardDeferredInputs = [](const std::string&) {},
      .FinishSubscriptions = [](const std::string&, const std::string&) {},
      .ConnectorCheck = [] { return ConnectorCheckProvider(); },
      .CLIConnectorCheck = [] { return ConnectorCheckProvider(); },
      .DeviceID = [] { return std::string(); },
      .DeviceName = [] { return std::string(); },
      .HistoryBudget = [] { return int64_t{0}; },
  };
}

// session/delete waits in its session's queue behind the session's earlier requests; the others
// run at once.
TEST(SessionMethodsTest, EachMethodRunsInItsScopeAndNeedsALogin) {
  dispatch::Table table;
  ASSERT_FALSE(Register(table, stubServices()));
  struct Case {
    std::string_view method;
    dispatch::Scope scope;
  } cases[] = {
      {"session/start", dispatch::Scope::Unscoped},
      {"session/list", dispatch::Scope::Unscoped},
      {"session/read", dispatch::Scope::Unscoped},
      {"session/messages", dispatch::Scope::Unscoped},
      {"session/pin", dispatch::Scope::Unscoped},
      {"session/delete", dispatch::Scope::Session},
      {"connector/check", dispatch::Scope::Unscoped},
  };
  EXPECT_EQ(table.Size(), std::size(cases));
  for (const auto& c : cases) {
    const dispatch::Route* r = table.Find(c.method);
    ASSERT_NE(r, nullptr) << c.method;
    EXPECT_EQ(r->RunsIn, c.scope) << c.method;
    EXPECT_EQ(r->Admission, dispatch::Access::LoggedIn) << c.method;
  }
}

// ---- resumed environments

TEST(SessionEnvironmentTest, ResumeKeepsTheClientFolderUnlessTheStoredOneIsOfThisDeviceAndExists) {
  auto here = std::filesystem::temp_directory_path().string();
  std::string storedHere =
      R"({"device_id":"dev","workspaces":[{"path":"/nonexistent-a","cwd":false},{"path":")" + here +
      R"(","cwd":true}]})";
  struct Case {
    const char* name;
    std::string stored;
    std::string device;
    std::string want;
  } cases[] = {
      {"this device, existing folder", storedHere, "dev", here},
      {"other device", storedHere, "other", "/client"},
      {"unknown device", storedHere, "", "/client"},
      {"folder missing here", R"({"device_id":"dev","work_space_dir":"/nonexistent-q"})", "dev", "/client"},
      {"stored null", "null", "dev", "/client"},
  };
  for (const auto& c : cases) {
    std::optional<protocol::SessionEnvironment> env;
    std::string ws = "/client";
    applyPersistedSessionEnvironment(env, ws, c.stored, c.device);
    EXPECT_EQ(ws, c.want) << c.name;
  }
}

TEST(SessionEnvironmentTest, NewSessionEnvironmentFillsDeviceAndFolder) {
  auto env = tandemEnvForSessionStart("d0", "box", std::nullopt, "/w");
  EXPECT_EQ(env.DeviceID, "d0");
  EXPECT_EQ(env.DeviceName, "box");
  EXPECT_EQ(env.WorkSpaceDir, "/w");
  protocol::SessionEnvironment own;
  own.DeviceID = "d1";
  auto kept = tandemEnvForSessionStart("d0", "box", own, "");
  EXPECT_EQ(kept.DeviceID, "d1");
  EXPECT_EQ(kept.DeviceName, "");
}

// ---- history pages

TEST(HistoryDegradeTest, PassesDropOnlyWhileOverBudget) {
  auto rec = [](std::string type, std::string data) {
    return store::EventRecord{.EventType = type, .Data = data};
  };
  std::string tool = R"({"type":"c_bash","x":")" + std::string(50000, 'b') + R"("})";
  std::string hugeImage = R"({"type":"c_chart","x":")" + std::string(300000, 'c') + R"("})";
  std::vector<store::EventRecord> recs = {rec("user.input", "{}"), rec("component.end", tool),
                                          rec("component.end", hugeImage), rec("turn.start", "{}")};
  auto small = degradeHistoryRecords(recs, 1 << 30);
  EXPECT_FALSE(small.degraded);
  EXPECT_EQ(small.records.size(), 4u);

  auto d = degradeHistoryRecords(recs, 65536 + 320000);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.droppedToolResults, 1);
  EXPECT_EQ(d.droppedOversized, 0);
  EXPECT_EQ(d.records.size(), 3u);

  auto d2 = degradeHistoryRecords(recs, 65536 + 1000);
  ASSERT_FALSE(d2.err);
  EXPECT_EQ(d2.droppedOversized, 1);
  EXPECT_EQ(d2.records.size(), 2u);

  auto none = degradeHistoryRecords(recs, 65536 + 10);
  EXPECT_EQ(none.err.Text(), "history response exceeds byte budget");
}

TEST(HistoryDegradeTest, OversizedStartsAfter256KiBAndAnEmptyResultIsTheBudgetError) {
  // data of exactly n bytes whose component type is not c_text
  auto chart = [](size_t n) {
    const std::string head = R"({"type":"c_chart","x":")", tail = R"("})";
    return store::EventRecord{.EventType = "component.end",
                              .Data = head + std::string(n - head.size() - tail.size(), 'c') + tail};
  };
  std::vector<store::EventRecord> recs = {store::EventRecord{.EventType = "run.start", .Data = "{}"}, chart(262144),
                                          chart(262145)};
  // Over budget by the two charts; only the larger one counts as oversized.
  auto d = degradeHistoryRecords(recs, 65536 + 262144 + 1000);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.droppedOversized, 1);
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records[1].Data.size(), 262144u);

  auto gone = degradeHistoryRecords({chart(262145)}, 65536 + 100);
  EXPECT_TRUE(gone.degraded);
  EXPECT_TRUE(gone.records.empty());
  EXPECT_EQ(gone.err.Text(), "history response exceeds byte budget");
}

}  // namespace
}  // namespace quillo::core::methods::sessions

#include "quillo/core/connectors/maclocal/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/maclocal.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::connectors::maclocal {
namespace {

using nlohmann::json;

TEST(Validate, RefusesWhatTheToolsCannotTake) {
  struct Case {
    std::string connector, tool;
    json args;
    std::string want;  // "" for no error
  };
  const Case cases[] = {
      {"apple_reminders", "list_reminders", json(), ""},
      {"apple_notes", "query_notes", json::object(), ""},
      {"apple_calendar", "create_note", json::object(), "tool \"create_note\" is not allowed for apple_calendar"},
      {"apple_photos", "list_files", json::object(), "tool \"list_files\" is not allowed for apple_photos"},
      {"apple_reminders", "list_reminders", {{"colour", "red"}}, "unknown argument: colour"},
      {"apple_reminders", "list_reminders", {{"isCompleted", "yes"}}, "isCompleted must be a boolean"},
      {"apple_reminders", "create_reminder", {{"title", nullptr}}, "title must be a string"},
      {"apple_reminders", "create_reminder", {{"notes", "x"}}, "title is required"},
      {"apple_reminders", "create_reminder", {{"title", " \t "}}, "title must not be empty"},
      {"apple_reminders", "create_reminder", {{"title", "\xff"}}, "title must contain valid UTF-8"},
      {"apple_calendar", "delete_event", {{"eventIdentifier", "e"}, {"occurrenceDate", ""}},
       "occurrenceDate must be RFC3339 with a timezone"},
      {"apple_calendar", "list_events", {{"startDate", "2025-01-01T09:00:00"}, {"endDate", "2025-01-02T09:00:00Z"}},
       "startDate must be RFC3339 with a timezone"},
      {"apple_calendar", "list_events", {{"startDate", "2025-02-30T09:00:00Z"}, {"endDate", "2025-03-02T09:00:00Z"}},
       "startDate must be RFC3339 with a timezone"},
      {"apple_calendar", "list_events",
       {{"startDate", "2025-01-01T09:00:00.250Z"}, {"endDate", "2025-01-01T09:00:01+08:00"}},
       "endDate must be after startDate"},
      // One instant written in two zones.
      {"apple_calendar", "list_events", {{"startDate", "2025-01-01T01:00:00Z"}, {"endDate", "2025-01-01T09:00:00+08:00"}},
       "endDate must be after startDate"},
      {"apple_calendar", "list_events", {{"startDate", "2025-01-01T01:00:00.5Z"}, {"endDate", "2025-01-01T09:00:01+08:00"}},
       ""},
      {"apple_calendar", "update_event", {{"eventIdentifier", "e"}, {"occurrenceDate", "2025-01-01T01:00:00Z"}},
       "at least one event property must be changed"},
      {"apple_calendar", "update_event", {{"eventIdentifier", "e"}, {"isAllDay", false}}, ""},
      {"apple_notes", "query_notes", {{"id", "n1"}, {"name", "x"}}, "id and name are mutually exclusive"},
      {"apple_notes", "query_notes", {{"id", "n1"}, {"name", ""}}, "name must not be empty"},
      {"mac_local_files", "read_file", {{"path", "notes.txt"}}, "path must be absolute"},
      {"mac_local_files", "read_file", {{"path", "/etc/hostname"}}, ""},
      {"mac_desktop", "list_files", {{"path", "a/../../x"}}, "path must stay within the connector directory"},
      {"mac_desktop", "list_files", {{"path", "../Other"}}, "path must stay within the connector directory"},
      {"mac_desktop", "list_files", {{"path", std::string("a\0b", 3)}}, "path must stay within the connector directory"},
      {"mac_desktop", "list_files", {{"path", "a/b/../c"}}, ""},
      {"mac_desktop", "list_files", {{"path", "/etc"}}, ""},
      {"mac_desktop", "list_files", json::object(), ""},
      {"mac_documents", "write_file", {{"path", ".bashrc"}, {"data", "x"}}, "write_file 仅支持文本文件，不支持该文件格式"},
      {"mac_documents", "write_file", {{"path", "Makefile"}, {"data", ""}}, ""},
      {"mac_documents", "write_file", {{"path", "a.txt"}, {"data", std::string("a\0b", 3)}}, "只能写入 UTF-8 文本内容"},
      {"mac_documents", "write_file", {{"path", "a.txt"}}, "data is required"},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(c.connector, c.tool, c.args);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.connector << "/" << c.tool << " " << base::json::Marshal(c.args);
  }
}

TEST(Validate, EveryCatalogueToolHasAnObjectSchema) {
  ASSERT_FALSE(CatalogueError());
  const auto& cat = ToolCatalogue();
  ASSERT_EQ(cat.size(), 7u);
  for (const auto& [name, tools] : cat) {
    ASSERT_FALSE(tools.empty()) << name;
    for (const auto& t : tools) {
      auto err = Validate(name, t.Name, json::object());
      if (err) {
        EXPECT_EQ(err.Text().find("invalid built-in schema"), std::string::npos) << err.Text();
      }
    }
  }
}

TEST(Catalogue, ABrokenDocumentIsAnErrorAndTheConnectorsRefuseIt) {
  EXPECT_FALSE(internal::ParseCatalogue("{\"apple_notes\": [{\"name\": 1}]}"));
  EXPECT_FALSE(internal::ParseCatalogue("[]"));
  auto none = New("x", "apple_notes", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "mac native executor is required");
  auto unknown = New("x", "apple_photos", std::make_shared<Native>(NativeOptions{.Invoke = [](auto&, auto&) {
                       return base::Result<json>(json());
                     }}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unsupported Mac connector: apple_photos");
}

TEST(MacConnector, ListsACopyOfItsToolsAndAnswersTheExecutorsJSON) {
  auto exec = std::make_shared<Native>(NativeOptions{.Invoke = [](const base::Context&, const NativeRequest& r) {
    EXPECT_EQ(r.Name, "apple_calendar");
    EXPECT_EQ(r.Tool, "delete_event");
    EXPECT_FALSE(r.Authorize);
    return base::Result<json>(json("执行成功"));
  }});
  auto conn = New("c1", "apple_calendar", exec);
  ASSERT_OK(conn);
  EXPECT_EQ((*conn)->ID(), "c1");
  auto tools = (*conn)->ListTools(base::Context::Background());
  ASSERT_OK(tools);
  ASSERT_EQ(tools->size(), 4u);
  EXPECT_EQ((*tools)[0].Name, "list_events");
  (*tools)[0].Name = "changed";
  EXPECT_EQ((*(*conn)->ListTools(base::Context::Background()))[0].Name, "list_events");
  auto got = (*conn)->CallTool(base::Context::Background(), "delete_event", {{"eventIdentifier", "e1"}});
  ASSERT_OK(got);
  ASSERT_EQ(got->Content.size(), 1u);
  EXPECT_EQ(got->Content[0].Type, "text");
  EXPECT_EQ(got->Content[0].Text, "\"执行成功\"");
  EXPECT_FALSE(got->IsError);
  auto refused = (*conn)->CallTool(base::Context::Background(), "delete_event", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "eventIdentifier is required");
}

TEST(NativeSlot, CallsNeverOverlap) {
  NativeSlot slot;
  std::atomic<int> running{0}, most{0};
  auto call = [&] {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    --running;
    return base::Result<json>(json(1));
  };
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 25; ++j) EXPECT_OK(slot.Run(base::Context::Background(), call));
    });
  }
  callers.clear();
  EXPECT_EQ(most.load(), 1);
}

TEST(NativeSlot, AnAbandonedCallHoldsTheSlotUntilItEnds) {
  NativeSlot slot;
  testsupport::Gate started, release;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread caller([&, ctx = ctx] {
    auto got = slot.Run(ctx, [&] {
      started.Open();
      EXPECT_TRUE(release.Wait());
      return base::Result<json>(json("late"));
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::Canceled);
  });
  ASSERT_TRUE(started.Wait());
  cancel();
  caller.join();  // returned while its call still runs

  // A caller that gives up while waiting for the slot never runs.
  auto [waitCtx, giveUp] = base::WithCancel(base::Context::Background());
  giveUp();
  bool ran = false;
  auto refused = slot.Run(waitCtx, [&] {
    ran = true;
    return base::Result<json>(json());
  });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);

  std::atomic<bool> next{false};
  std::jthread waiter([&] {
    EXPECT_OK(slot.Run(base::Context::Background(), [&] {
      next = true;
      return base::Result<json>(json());
    }));
  });
  EXPECT_FALSE(next.load());
  release.Open();
  waiter.join();
  EXPECT_TRUE(next.load());
}

TEST(Native, TheDeadlineBeatsALateValue) {
  base::FakeClock clock;
  testsupport::Gate entered;
  Native exec({.Invoke =
                   [&](const base::Context& ctx, const NativeRequest&) {
                     entered.Open();
                     EXPECT_TRUE(ctx.Done().WaitFor(testsupport::kWaitBound));
                     return base::Result<json>(json("late"));
                   },
               .Clock = &clock});
  std::jthread advancer([&] {
    ASSERT_TRUE(entered.Wait());
    clock.Advance(std::chrono::seconds(180));
  });
  auto got = exec.Execute(base::Context::Background(), "mac_desktop", "list_files", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::DeadlineExceeded);
}

TEST(Native, ARequestOfSixteenMebibytesPassesAndOneByteMoreDoesNot) {
  Native exec({.Invoke = [](const base::Context&, const NativeRequest&) { return base::Result<json>(json(true)); }});
  const std::string connector = "mac_documents", tool = "write_file";
  const std::string shell = R"({"data":"","path":"a.txt"})";
  auto args = [&](size_t total) {
    return json{{"path", "a.txt"}, {"data", std::string(total - connector.size() - tool.size() - shell.size(), 'x')}};
  };
  EXPECT_OK(exec.Execute(base::Context::Background(), connector, tool, args(MaxNativeBytes)));
  auto big = exec.Execute(base::Context::Background(), connector, tool, args(MaxNativeBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "native request too large");
}

TEST(Native, ResultsAreEncodedWithSortedKeysAndEscapes) {
  Native exec({.Invoke = [](const base::Context&, const NativeRequest&) {
    return base::Result<json>(json{{"path", "/a<b>&c"}, {"bytesWritten", 3}});
  }});
  auto got = exec.Execute(base::Context::Background(), "mac_desktop", "list_files", json::object());
  ASSERT_OK(got);
  EXPECT_EQ(*got, R"({"bytesWritten":3,"path":"/a\u003cb\u003e\u0026c"})");
}

TEST(Native, APermissionNotGrantedFailsTheToolWithItsMessage) {
  struct refusing final : NativePlatform {
    base::Result<bool> Permission(const base::Context&, const std::string&, bool) override { return false; }
    base::Result<json> Run(const base::Context&, const std::string&, const std::string&, const json&) override {
      ADD_FAILURE() << "a tool ran without permission";
      return json();
    }
  } platform;
  auto got = ExecuteNative(base::Context::Background(), platform, {.Name = "apple_reminders", .Tool = "list_reminders"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "尚未取得所需权限，请在系统设置 → 隐私与安全性中允许Quillo访问对应资源，然后重新连接。");
  auto asked = ExecuteNative(base::Context::Background(), platform, {.Name = "mac_local_files", .Authorize = true});
  ASSERT_OK(asked);
  EXPECT_EQ((*asked)["status"], "needs_settings");
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal

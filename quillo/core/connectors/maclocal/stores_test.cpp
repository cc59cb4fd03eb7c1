#include "quillo/core/connectors/maclocal/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "adk/sandbox/confined/road.h"
#include "quillo/core/connectors/maclocal/native.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::maclocal {
namespace {

using nlohmann::json;

// LocalStores runs the calendar, reminders and notes connectors through the executor over the
// Linux layer, in a temporary HOME, in a time zone eight hours east of UTC.
class LocalStores : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("cfg"));
  }

  std::string dataDir() { return home_.Join(".quillo/maclocal"); }
  void permissions(const std::string& text) {
    ASSERT_OK(base::fs::MkdirAll(dataDir(), 0700));
    ASSERT_OK(base::fs::WriteFile(dataDir() + "/permissions.json", text, 0600));
  }
  void grantAll() { permissions(R"({"events":3,"reminders":3,"notes":3})"); }

  // seed runs statements on the store as another program of the user would have left it.
  void seed(std::initializer_list<std::pair<std::string, std::vector<std::string>>> statements) {
    auto store = LocalStore::Open(base::Context::Background(), dataDir() + "/stores.db");
    ASSERT_OK(store);
    for (const auto& [sql, args] : statements) {
      base::Result<memory::sqlite::ExecResult> r = std::unexpected(base::New("arity"));
      auto& c = (*store)->Conn();
      auto ctx = base::Context::Background();
      switch (args.size()) {
        case 0: r = c.Exec(ctx, sql); break;
        case 1: r = c.Exec(ctx, sql, {args[0]}); break;
        case 2: r = c.Exec(ctx, sql, {args[0], args[1]}); break;
        case 3: r = c.Exec(ctx, sql, {args[0], args[1], args[2]}); break;
      }
      ASSERT_OK(r) << sql;
    }
  }

  // exec runs a tool in a call of a session whose road acts on the host (full access).
  base::Result<json> exec(const std::string& connector, const std::string& tool, const json& args) {
    auto text = native_.Execute(adk::sandbox::confined::WithRoad(base::Context::Background(), {}), connector, tool, args);
    if (!text) return std::unexpected(text.error());
    auto doc = base::json::Parse(*text);
    if (!doc) return std::unexpected(doc.error());
    return *doc;
  }
  json ok(const std::string& connector, const std::string& tool, const json& args) {
    auto got = exec(connector, tool, args);
    EXPECT_TRUE(got) << tool << ": " << (got ? "" : got.error().Text());
    return got ? *got : json();
  }
  std::string fails(const std::string& connector, const std::string& tool, const json& args) {
    auto got = exec(connector, tool, args);
    return got ? "ok: " + base::json::Marshal(*got) : got.error().Text();
  }
  json authorize(const std::string& connector) {
    auto text = native_.Authorize(base::Context::Background(), connector);
    EXPECT_TRUE(text) << (text ? "" : text.error().Text());
    return text ? *base::json::Parse(*text) : json();
  }

  testsupport::TempDir home_;
  testsupport::ScopedEnvSet env_;
  testsupport::ScopedTimeZone tz_{"Asia/Shanghai"};
  Native native_{{.Invoke = NativeInvokerOf(NewLinuxPlatform())}};
};

json doc(std::string_view text) {
  auto got = base::json::Parse(text);
  EXPECT_TRUE(got) << text;
  return got ? *got : json();
}

constexpr std::string_view kNeedsSettings =
    "尚未取得所需权限，请在系统设置 → 隐私与安全性中允许Quillo访问对应资源，然后重新连接。";

TEST_F(LocalStores, TheAuthorisationModeGrantsAndRecordsWhatWasNotYetDecided) {
  struct step {
    std::string file;  // empty: no permission file
    std::string connector;
    bool grantedAfter;  // the answer of the authorisation mode
  };
  const step cases[] = {
      {"", "apple_calendar", true},
      {"", "apple_reminders", true},
      {"", "apple_notes", true},
      {R"({"events":4})", "apple_calendar", true},        // write-only calendar access is upgraded
      {R"({"reminders":4})", "apple_reminders", false},   // write-only reminders are never asked again
      {R"({"events":2})", "apple_calendar", false},       // a denial stands
      {R"({"notes":1})", "apple_notes", false},           // so does a restriction
  };
  const std::map<std::string, std::pair<std::string, json>> probe = {
      {"apple_calendar", {"list_events", {{"startDate", "2025-01-01T00:00:00Z"}, {"endDate", "2025-01-02T00:00:00Z"}}}},
      {"apple_reminders", {"list_reminders", json::object()}},
      {"apple_notes", {"query_notes", json::object()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector + " " + c.file);
    (void)base::fs::RemoveAll(dataDir());
    if (!c.file.empty()) permissions(c.file);
    const auto& [tool, args] = probe.at(c.connector);
    // A tool call never asks.
    EXPECT_EQ(fails(c.connector, tool, args), kNeedsSettings);
    json answer = authorize(c.connector);
    EXPECT_EQ(answer["status"], c.grantedAfter ? "authorized" : "needs_settings") << answer;
    EXPECT_EQ(exec(c.connector, tool, args).has_value(), c.grantedAfter);
    if (c.grantedAfter) {
      struct stat st {};
      ASSERT_EQ(::stat((dataDir() + "/permissions.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(LocalStores, APermissionFileThatDoesNotReadGrantsNothingAndIsKept) {
  permissions("{broken");
  EXPECT_EQ(authorize("apple_notes")["status"], "needs_settings");
  EXPECT_EQ(base::fs::ReadFile(dataDir() + "/permissions.json").value_or(""), "{broken");
}

TEST_F(LocalStores, EventsAreCreatedListedChangedAndDeleted) {
  grantAll();
  json made = ok("apple_calendar", "create_event",
                 {{"title", "评审"}, {"startDate", "2025-03-10T09:00:00.7+08:00"}, {"endDate", "2025-03-10T10:30:00+08:00"},
                  {"location", "三楼"}, {"notes", "带电脑"}});
  // Dates go out in UTC, whole seconds.
  EXPECT_EQ(made["startDate"], "2025-03-10T01:00:00Z");
  EXPECT_EQ(made["endDate"], "2025-03-10T02:30:00Z");
  EXPECT_EQ(made["occurrenceDate"], "2025-03-10T01:00:00Z");
  EXPECT_EQ(made["isAllDay"], false);
  const std::string id = made["eventIdentifier"];
  ASSERT_FALSE(id.empty());

  json range = {{"startDate", "2025-03-10T00:00:00+08:00"}, {"endDate", "2025-03-11T00:00:00+08:00"}};
  json listed = ok("apple_calendar", "list_events", range);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0], made);
  EXPECT_EQ(ok("apple_calendar", "list_events",
               {{"startDate", "2025-03-11T00:00:00+08:00"}, {"endDate", "2025-03-12T00:00:00+08:00"}}),
            json::array());

  json changed = ok("apple_calendar", "update_event", {{"eventIdentifier", id}, {"location", ""}, {"title", "终审"}});
  EXPECT_EQ(changed["location"], "");
  EXPECT_EQ(changed["title"], "终审");
  EXPECT_EQ(changed["notes"], "带电脑");
  EXPECT_EQ(fails("apple_calendar", "update_event", {{"eventIdentifier", id}, {"endDate", "2025-03-10T08:00:00+08:00"}}),
            "结束时间必须晚于开始时间");
  EXPECT_EQ(ok("apple_calendar", "list_events", range)[0]["title"], "终审");

  // The answer is a JSON text: its quotes reach the model.
  auto deleted = native_.Execute(base::Context::Background(), "apple_calendar", "delete_event", {{"eventIdentifier", id}});
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, "\"执行成功\"");
  EXPECT_EQ(ok("apple_calendar", "list_events", range), json::array());
  EXPECT_EQ(fails("apple_calendar", "delete_event", {{"eventIdentifier", id}}), "日程不存在，请重新查询");
  EXPECT_EQ(fails("apple_calendar", "update_event",
                  {{"eventIdentifier", "NOPE"}, {"occurrenceDate", "2025-03-10T01:00:00Z"}, {"title", "x"}}),
            "日程不存在，请重新查询");
}

TEST_F(LocalStores, TheListedRangeIsAtMostFourCalendarYears) {
  grantAll();
  struct {
    std::string start, end;
    bool passes;
  } cases[] = {
      // Four calendar years of local time: 2025-01-01 08:00 here is 2029-01-01 08:00 here.
      {"2025-01-01T00:00:00Z", "2029-01-01T00:00:00Z", true},
      {"2025-01-01T00:00:00Z", "2029-01-01T00:00:01Z", false},
      {"2024-02-29T00:00:00+08:00", "2028-02-29T00:00:00+08:00", true},
      {"2024-02-29T00:00:00+08:00", "2028-02-29T00:00:01+08:00", false},
      // The same instant written in two zones is an empty range.
      {"2025-01-01T08:00:00+08:00", "2025-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto got = exec("apple_calendar", "list_events", {{"startDate", c.start}, {"endDate", c.end}});
    EXPECT_EQ(got.has_value(), c.passes) << c.start << " " << c.end;
    if (!c.passes && got.error().Text() != "endDate must be after startDate") {
      EXPECT_EQ(got.error().Text(), "查询时间范围不合法或超过四年");
    }
  }
}

TEST_F(LocalStores, AnAllDayEventRunsFromOneLocalMidnightToAnother) {
  grantAll();
  json made = ok("apple_calendar", "create_event",
                 {{"title", "假期"}, {"startDate", "2025-05-01T00:00:00+08:00"}, {"endDate", "2025-05-03T00:00:00+08:00"},
                  {"isAllDay", true}});
  EXPECT_EQ(made["isAllDay"], true);
  EXPECT_EQ(made["startDate"], "2025-04-30T16:00:00Z");
  EXPECT_EQ(fails("apple_calendar", "create_event",
                  {{"title", "x"}, {"startDate", "2025-05-01T09:00:00+08:00"}, {"endDate", "2025-05-02T00:00:00+08:00"},
                   {"isAllDay", true}}),
            "全天日程需使用本机时区的日期起点，结束日期不包含在内");
  // Midnight in UTC is not midnight here.
  EXPECT_EQ(fails("apple_calendar", "create_event",
                  {{"title", "x"}, {"startDate", "2025-05-01T00:00:00Z"}, {"endDate", "2025-05-02T00:00:00Z"},
                   {"isAllDay", true}}),
            "全天日程需使用本机时区的日期起点，结束日期不包含在内");
}

TEST_F(LocalStores, ARecurringEventChangesAndLosesOneOccurrenceAtATime) {
  grantAll();
  ASSERT_NO_FATAL_FAILURE(seed({}));  // the store with its default calendar
  // A daily stand-up at 09:30 local time, five times from 2025-06-02.
  seed({{"INSERT INTO events (id, calendar_id, title, start_ms, end_ms, rule) SELECT 'DAILY-1', id, '站会', ?, ?, ? "
         "FROM calendars WHERE kind = 0",
         {"1748827800000", "1748829600000", "FREQ=DAILY;COUNT=5"}}});
  json range = {{"startDate", "2025-06-01T00:00:00+08:00"}, {"endDate", "2025-06-30T00:00:00+08:00"}};
  json listed = ok("apple_calendar", "list_events", range);
  ASSERT_EQ(listed.size(), 5u) << listed;
  EXPECT_EQ(listed[2]["startDate"], "2025-06-04T01:30:00Z");
  EXPECT_EQ(listed[2]["occurrenceDate"], "2025-06-04T01:30:00Z");
  for (const auto& e : listed) EXPECT_EQ(e["eventIdentifier"], "DAILY-1");

  EXPECT_EQ(fails("apple_calendar", "update_event", {{"eventIdentifier", "DAILY-1"}, {"title", "x"}}),
            "操作重复日程必须提供 occurrenceDate");
  EXPECT_EQ(fails("apple_calendar", "update_event",
                  {{"eventIdentifier", "DAILY-1"}, {"occurrenceDate", "2025-06-04T02:00:00Z"}, {"title", "x"}}),
            "不能唯一定位重复日程本次实例，请重新查询");
  // The occurrence date from the listing, passed back unchanged, names that occurrence only.
  json moved = ok("apple_calendar", "update_event",
                  {{"eventIdentifier", "DAILY-1"}, {"occurrenceDate", listed[2]["occurrenceDate"]}, {"title", "延后的站会"},
                   {"startDate", "2025-06-04T10:00:00+08:00"}, {"endDate", "2025-06-04T10:30:00+08:00"}});
  EXPECT_EQ(moved["startDate"], "2025-06-04T02:00:00Z");
  EXPECT_EQ(moved["occurrenceDate"], "2025-06-04T01:30:00Z");
  EXPECT_EQ(ok("apple_calendar", "delete_event", {{"eventIdentifier", "DAILY-1"}, {"occurrenceDate", listed[3]["occurrenceDate"]}}),
            "执行成功");

  json after = ok("apple_calendar", "list_events", range);
  ASSERT_EQ(after.size(), 4u) << after;
  std::vector<std::string> titles;
  for (const auto& e : after) titles.push_back(e["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"站会", "站会", "延后的站会", "站会"}));
  EXPECT_EQ(after[3]["startDate"], "2025-06-06T01:30:00Z");
  // The changed occurrence is found again by its own occurrence date.
  EXPECT_EQ(ok("apple_calendar", "update_event",
               {{"eventIdentifier", "DAILY-1"}, {"occurrenceDate", "2025-06-04T01:30:00Z"}, {"notes", "二次修改"}})["title"],
            "延后的站会");
}

TEST_F(LocalStores, AReadOnlyCalendarAndAMissingDefaultRefuseChanges) {
  grantAll();
  json made = ok("apple_calendar", "create_event",
                 {{"title", "a"}, {"startDate", "2025-01-01T09:00:00Z"}, {"endDate", "2025-01-01T10:00:00Z"}});
  seed({{"UPDATE calendars SET writable = 0 WHERE kind = 0", {}}});
  EXPECT_EQ(fails("apple_calendar", "delete_event", {{"eventIdentifier", made["eventIdentifier"]}}), "目标日历不可写");
  EXPECT_EQ(fails("apple_calendar", "update_event", {{"eventIdentifier", made["eventIdentifier"]}, {"title", "b"}}),
            "目标日历不可写");
  EXPECT_EQ(ok("apple_calendar", "list_events", {{"startDate", "2025-01-01T00:00:00Z"}, {"endDate", "2025-01-02T00:00:00Z"}})
                .size(),
            1u);
  seed({{"UPDATE calendars SET is_default = 0", {}}});
  EXPECT_EQ(fails("apple_calendar", "create_event",
                  {{"title", "a"}, {"startDate", "2025-01-01T09:00:00Z"}, {"endDate", "2025-01-01T10:00:00Z"}}),
            "没有可用的默认日历");
  EXPECT_EQ(fails("apple_reminders", "create_reminder", {{"title", "a"}}), "没有可写的默认清单");
}

TEST_F(LocalStores, RemindersAreCreatedFilteredCompletedAndDeleted) {
  grantAll();
  json milk = ok("apple_reminders", "create_reminder",
                 {{"title", "买牛奶"}, {"notes", "低脂"}, {"absoluteDate", "2025-07-01T18:00:00+08:00"}});
  EXPECT_EQ(milk["alarms"], doc(R"([{"absoluteDate":"2025-07-01T10:00:00Z","relativeOffset":0.0}])"));
  EXPECT_EQ(milk["dueDateComponents"], nullptr);
  EXPECT_EQ(milk["isCompleted"], false);
  json call = ok("apple_reminders", "create_reminder", {{"title", "回电话"}});
  EXPECT_EQ(call["alarms"], json::array());
  const std::string milkID = milk["calendarItemIdentifier"], callID = call["calendarItemIdentifier"];

  // Unchanged state saves nothing and answers the reminder as it is.
  EXPECT_EQ(ok("apple_reminders", "update_reminder", {{"calendarItemIdentifier", callID}, {"isCompleted", false}}), call);
  json done = ok("apple_reminders", "update_reminder", {{"calendarItemIdentifier", callID}, {"isCompleted", true}});
  EXPECT_EQ(done["isCompleted"], true);

  auto titles = [&](const json& args) {
    std::vector<std::string> out;
    for (const auto& r : ok("apple_reminders", "list_reminders", args)) out.push_back(r["title"]);
    return out;
  };
  EXPECT_EQ(titles(json::object()), (std::vector<std::string>{"买牛奶", "回电话"}));
  EXPECT_EQ(titles({{"isCompleted", false}}), (std::vector<std::string>{"买牛奶"}));
  EXPECT_EQ(titles({{"isCompleted", true}}), (std::vector<std::string>{"回电话"}));

  json event = ok("apple_calendar", "create_event",
                  {{"title", "e"}, {"startDate", "2025-01-01T09:00:00Z"}, {"endDate", "2025-01-01T10:00:00Z"}});
  EXPECT_EQ(fails("apple_reminders", "update_reminder",
                  {{"calendarItemIdentifier", event["eventIdentifier"]}, {"isCompleted", true}}),
            "提醒事项不存在或标识不属于提醒事项，请重新查询");
  EXPECT_EQ(ok("apple_reminders", "delete_reminder", {{"calendarItemIdentifier", milkID}}), "执行成功");
  EXPECT_EQ(titles(json::object()), (std::vector<std::string>{"回电话"}));
  seed({{"UPDATE calendars SET writable = 0 WHERE kind = 1", {}}});
  EXPECT_EQ(fails("apple_reminders", "delete_reminder", {{"calendarItemIdentifier", callID}}), "目标提醒事项清单不可写");
  EXPECT_EQ(fails("apple_reminders", "update_reminder", {{"calendarItemIdentifier", callID}, {"isCompleted", true}}),
            "目标提醒事项清单不可写");
}

TEST_F(LocalStores, DueDatesAndLocationAlarmsShowOnlyWhatTheyDefine) {
  grantAll();
  json r = ok("apple_reminders", "create_reminder", {{"title", "交房租"}});
  const std::string id = r["calendarItemIdentifier"];
  seed({{"UPDATE reminders SET due = ? WHERE id = ?",
         {R"({"year":2025,"month":8,"day":1,"hour":9223372036854775807,"timeZone":"Asia/Shanghai"})", id}},
        {"INSERT INTO reminder_alarms (reminder_id, position, relative_offset, location, proximity) VALUES (?, 0, -600, ?, 1)",
         {id, "公司"}}});
  json listed = ok("apple_reminders", "list_reminders", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["dueDateComponents"], doc(R"({"day":1,"month":8,"timeZone":"Asia/Shanghai","year":2025})"));
  EXPECT_EQ(listed[0]["alarms"],
            doc(R"([{"absoluteDate":null,"proximity":1,"relativeOffset":-600.0,"structuredLocation":"公司"}])"));
}

TEST_F(LocalStores, NotesAreFoundReplacedAndDeleted) {
  grantAll();
  EXPECT_EQ(ok("apple_notes", "query_notes", json::object()), json::array());
  json abc = ok("apple_notes", "create_note", {{"body", "<div><b>ABC list</b></div><div>eggs &amp; ham</div>"}});
  EXPECT_EQ(abc["name"], "ABC list");
  EXPECT_EQ(abc["body"], "<div><b>ABC list</b></div><div>eggs &amp; ham</div>");
  json x = ok("apple_notes", "create_note", {{"body", "xabcx<br>second"}});
  ok("apple_notes", "create_note", {{"body", "other"}});

  json found = ok("apple_notes", "query_notes", {{"name", "abc"}});
  EXPECT_EQ(found, json::array({{{"id", abc["id"]}, {"name", "ABC list"}}, {{"id", x["id"]}, {"name", "xabcx"}}}));
  EXPECT_EQ(ok("apple_notes", "query_notes", json::object()).size(), 3u);
  EXPECT_EQ(ok("apple_notes", "query_notes", {{"id", abc["id"]}}), abc);

  json replaced = ok("apple_notes", "update_note", {{"id", x["id"]}, {"body", "<h1>新标题</h1>正文"}});
  EXPECT_EQ(replaced["name"], "新标题");
  EXPECT_EQ(ok("apple_notes", "query_notes", {{"id", x["id"]}})["body"], "<h1>新标题</h1>正文");

  EXPECT_EQ(ok("apple_notes", "delete_note", {{"id", x["id"]}}), "执行成功");
  EXPECT_EQ(fails("apple_notes", "query_notes", {{"id", x["id"]}}), "未找到笔记");
  EXPECT_EQ(fails("apple_notes", "update_note", {{"id", x["id"]}, {"body", "b"}}), "未找到笔记");
}

TEST_F(LocalStores, ANoteWithAttachmentsOrATableIsNotReplaced) {
  grantAll();
  json pic = ok("apple_notes", "create_note", {{"body", "照片"}});
  json table = ok("apple_notes", "create_note", {{"body", "表<TABLE><tr><td>1</td></tr></TABLE>"}});
  seed({{"INSERT INTO note_attachments (note_id, position, name) VALUES (?, 0, ?)", {pic["id"], "a.jpg"}}});
  EXPECT_EQ(fails("apple_notes", "update_note", {{"id", pic["id"]}, {"body", "new"}}), "含附件的笔记不支持全文替换");
  EXPECT_EQ(fails("apple_notes", "update_note", {{"id", table["id"]}, {"body", "new"}}), "含表格的笔记不支持全文替换");
  EXPECT_EQ(ok("apple_notes", "query_notes", {{"id", pic["id"]}})["body"], "照片");
  EXPECT_EQ(ok("apple_notes", "query_notes", {{"id", table["id"]}})["body"], table["body"]);
}

// A folder the user has set to the home folder holds the layer's own data, which no folder
// connector may change: the model would grant itself the access only the user grants.
TEST_F(LocalStores, NoFolderConnectorWritesThePermissionFile) {
  permissions(R"({"events":2})");
  ASSERT_OK(base::fs::MkdirAll(home_.Join("cfg")));
  ASSERT_OK(base::fs::WriteFile(home_.Join("cfg/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME\"\n"));
  for (const std::string path : {".quillo/maclocal/permissions.json", ".quillo/maclocal/grant.json"}) {
    EXPECT_EQ(fails("mac_documents", "write_file", {{"path", path}, {"data", R"({"events":3,"full_disk":true})"}, {"overwrite", true}}),
              "文件路径不在连接器授权目录内")
        << path;
  }
  EXPECT_EQ(base::fs::ReadFile(dataDir() + "/permissions.json").value_or(""), R"({"events":2})");
  EXPECT_FALSE(base::fs::Stat(dataDir() + "/grant.json"));
  // The rest of the folder is written as ever.
  EXPECT_TRUE(exec("mac_documents", "write_file", {{"path", "todo.md"}, {"data", "x"}}));
}

TEST(NoteName, IsTheFirstLineOfTheBodysText) {
  const std::pair<std::string, std::string> cases[] = {
      {"<div>Shopping</div><div>milk</div>", "Shopping"},
      {"<div><br></div><div>  Later  </div>", "Later"},
      {"Tom &amp; Jerry<br/>x", "Tom & Jerry"},
      {"<h2 class=\"t\">标题</h2>正文", "标题"},
      {"", ""},
  };
  for (const auto& [body, name] : cases) EXPECT_EQ(NoteName(body), name) << body;
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal

// The reminders tools over the layer's own store: reminders listed, created in the default list
// (with one alarm at an absolute time), completed or reopened, and deleted.
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "quillo/core/connectors/maclocal/store.h"

namespace quillo::core::connectors::maclocal {

namespace {

using memory::sqlite::Conn;

const std::string* reminderText(const nlohmann::json& args, std::string_view key) {
  const auto* v = base::json::FindMember(args, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

struct reminderRow {
  std::string ID, Calendar, Title, Notes, Due;
  bool Completed = false;
  bool HasDue = false;
};

constexpr std::string_view kReminderColumns = "id, calendar_id, title, notes, completed, due";

reminderRow readReminder(const memory::sqlite::Rows& rows) {
  return {rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(5), rows.Int(4) != 0, !rows.IsNull(5)};
}

// dueJSON is the due-date object: the components the stored object defines, and its time zone.
nlohmann::json dueJSON(const reminderRow& r) {
  if (!r.HasDue) return nullptr;
  auto stored = base::json::Parse(r.Due);
  nlohmann::json out = nlohmann::json::object();
  if (!stored || !stored->is_object()) return out;
  for (std::string_view key : {"year", "month", "day", "hour", "minute", "second"}) {
    const auto* v = base::json::FindMember(*stored, key);
    // The largest 64-bit integer marks a component left undefined.
    if (v && v->is_number_integer() && v->get<int64_t>() != INT64_MAX) out[std::string(key)] = v->get<int64_t>();
  }
  if (const auto* tz = base::json::FindMember(*stored, "timeZone"); tz && tz->is_string() && !tz->get_ref<const std::string&>().empty()) {
    out["timeZone"] = *tz;
  }
  return out;
}

base::Result<nlohmann::json> reminderJSON(const base::Context& ctx, Conn& c, const reminderRow& r) {
  auto rows = c.Query(ctx,
                      "SELECT absolute_ms, relative_offset, location, proximity FROM reminder_alarms "
                      "WHERE reminder_id = ? ORDER BY position",
                      {r.ID});
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json alarms = nlohmann::json::array();
  while (rows->Next()) {
    nlohmann::json a = {{"absoluteDate", InstantJSON(rows->OptInt(0))}, {"relativeOffset", rows->Float(1)}};
    if (!rows->IsNull(2)) {
      a["structuredLocation"] = rows->Text(2);
      a["proximity"] = rows->Int(3);
    }
    alarms.push_back(std::move(a));
  }
  if (auto err = rows->Err()) return std::unexpected(err);
  return nlohmann::json{{"alarms", std::move(alarms)}, {"calendarItemIdentifier", r.ID}, {"dueDateComponents", dueJSON(r)},
                        {"isCompleted", r.Completed},  {"notes", r.Notes},             {"title", r.Title}};
}

base::Result<bool> listWritable(const base::Context& ctx, Conn& c, const std::string& calendar) {
  auto rows = c.Query(ctx, "SELECT writable FROM calendars WHERE id = ? AND kind = ?", {calendar, kReminderList});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return false;
  }
  return rows->Int(0) != 0;
}

base::Result<nlohmann::json> listReminders(const base::Context& ctx, Conn& c, const nlohmann::json& args) {
  const auto* completed = base::json::FindMember(args, "isCompleted");
  const bool filter = completed && completed->is_boolean();
  const std::string sql = "SELECT " + std::string(kReminderColumns) + " FROM reminders" +
                          (filter ? " WHERE completed = ?" : "") + " ORDER BY seq, id";
  auto rows = filter ? c.Query(ctx, sql, {completed->get<bool>()}) : c.Query(ctx, sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<reminderRow> found;
  while (rows->Next()) found.push_back(readReminder(*rows));
  if (auto err = rows->Err()) return std::unexpected(err);
  rows->Close();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : found) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    auto j = reminderJSON(ctx, c, r);
    if (!j) return std::unexpected(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

base::Result<nlohmann::json> createReminder(const base::Context& ctx, LocalStore& store, const nlohmann::json& args) {
  Conn& c = store.Conn();
  auto rows = c.Query(ctx, "SELECT id, writable FROM calendars WHERE kind = ? AND is_default = 1 ORDER BY rowid LIMIT 1",
                      {kReminderList});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return std::unexpected(base::New("没有可写的默认清单"));
  }
  reminderRow r;
  r.ID = NewItemID();
  r.Calendar = rows->Text(0);
  const bool writable = rows->Int(1) != 0;
  rows->Close();
  if (!writable) return std::unexpected(base::New("没有可写的默认清单"));
  r.Title = reminderText(args, "title") ? *reminderText(args, "title") : "";
  if (const auto* n = reminderText(args, "notes")) r.Notes = *n;
  std::optional<int64_t> alarm;
  if (const auto* d = reminderText(args, "absoluteDate")) {
    auto t = ParseInstant(*d);
    if (!t) return std::unexpected(t.error());
    alarm = *t;
  }
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto err = store.Tx(ctx, [&]() -> base::Error {
    auto ins = c.Exec(ctx,
                      "INSERT INTO reminders (id, calendar_id, title, notes, completed, seq) "
                      "VALUES (?, ?, ?, ?, 0, (SELECT COALESCE(MAX(seq), 0) + 1 FROM reminders))",
                      {r.ID, r.Calendar, r.Title, r.Notes});
    if (!ins) return ins.error();
    if (alarm) {
      auto a = c.Exec(ctx, "INSERT INTO reminder_alarms (reminder_id, position, absolute_ms) VALUES (?, 0, ?)",
                      {r.ID, *alarm});
      if (!a) return a.error();
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return reminderJSON(ctx, c, r);
}

base::Result<nlohmann::json> mutateReminder(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                            const nlohmann::json& args) {
  Conn& c = store.Conn();
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string id = reminderText(args, "calendarItemIdentifier") ? *reminderText(args, "calendarItemIdentifier") : "";
  auto rows = c.Query(ctx, "SELECT " + std::string(kReminderColumns) + " FROM reminders WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return std::unexpected(base::New("提醒事项不存在或标识不属于提醒事项，请重新查询"));
  }
  reminderRow r = readReminder(*rows);
  rows->Close();
  auto writable = listWritable(ctx, c, r.Calendar);
  if (!writable) return std::unexpected(writable.error());
  if (!*writable) return std::unexpected(base::New("目标提醒事项清单不可写"));
  if (tool == "delete_reminder") {
    if (auto err = ctx.Err()) return std::unexpected(err);
    auto err = store.Tx(ctx, [&]() -> base::Error {
      if (auto d = c.Exec(ctx, "DELETE FROM reminder_alarms WHERE reminder_id = ?", {r.ID}); !d) return d.error();
      auto d = c.Exec(ctx, "DELETE FROM reminders WHERE id = ?", {r.ID});
      return d ? base::Error() : d.error();
    });
    if (err) return std::unexpected(err);
    return nlohmann::json("执行成功");
  }
  const auto* want = base::json::FindMember(args, "isCompleted");
  const bool completed = want && want->is_boolean() && want->get<bool>();
  if (completed != r.Completed) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto err = store.Tx(ctx, [&]() -> base::Error {
      auto u = c.Exec(ctx, "UPDATE reminders SET completed = ?, completion_ms = ? WHERE id = ?",
                      {completed, completed ? std::optional<int64_t>(now) : std::nullopt, r.ID});
      return u ? base::Error() : u.error();
    });
    if (err) return std::unexpected(err);
    r.Completed = completed;
  }
  return reminderJSON(ctx, c, r);
}

}  // namespace

base::Result<nlohmann::json> ServeReminders(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                            const nlohmann::json& args) {
  base::Result<nlohmann::json> got = std::unexpected(base::Errorf("不支持的提醒事项工具 %s", tool));
  if (tool == "list_reminders") got = listReminders(ctx, store.Conn(), args);
  if (tool == "create_reminder") got = createReminder(ctx, store, args);
  if (tool == "update_reminder" || tool == "delete_reminder") got = mutateReminder(ctx, store, tool, args);
  if (!got) return std::unexpected(StoreFailure(ctx, got.error()));
  return got;
}

}  // namespace quillo::core::connectors::maclocal

// The calendar tools over the layer's own store: events listed by range, created in the default
// calendar, changed and deleted; a recurring event's occurrences come from its rule (expanded by
// the native library) and a change to one occurrence detaches that occurrence alone.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "quillo/core/connectors/doctext/doctext.h"
#include "quillo/core/connectors/doctext/native_library.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "quillo/core/connectors/maclocal/store.h"

namespace quillo::core::connectors::maclocal {

namespace {

using memory::sqlite::Conn;

constexpr int64_t kOccurrenceWindowMs = 54432000ll * 1000;
// A rule that yields more occurrences than this in the searched range is refused.
constexpr int kMaxOccurrences = 100000;

struct eventValues {
  std::string Title, Location, Notes;
  int64_t Start = 0, End = 0;
  bool AllDay = false;
};

struct eventRow {
  std::string ID, Calendar, TimeZone, Rule;
  eventValues V;
};

// calendarEvent is one event as the tools see it: a single event, or one occurrence of a
// recurring one.
struct calendarEvent {
  eventRow Row;
  eventValues V;          // the occurrence's values
  int64_t Occurrence = 0; // the occurrence's original start
  bool Recurring = false;
  bool Detached = false;
};

const nlohmann::json* arg(const nlohmann::json& args, std::string_view key) { return base::json::FindMember(args, key); }

const std::string* textArg(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

nlohmann::json eventJSON(const calendarEvent& e) {
  return {{"endDate", InstantJSON(e.V.End)},       {"eventIdentifier", e.Row.ID}, {"isAllDay", e.V.AllDay},
          {"location", e.V.Location},              {"notes", e.V.Notes},          {"occurrenceDate", InstantJSON(e.Occurrence)},
          {"startDate", InstantJSON(e.V.Start)},   {"title", e.V.Title}};
}

// ---- local time

bool localFields(int64_t ms, doctext::internal::LocalFields& f) {
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return false;
  f = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return true;
}

int64_t fromLocal(const doctext::internal::LocalFields& f) {
  struct tm tm {};
  tm.tm_year = f.Year - 1900;
  tm.tm_mon = f.Month - 1;
  tm.tm_mday = f.Day;
  tm.tm_hour = f.Hour;
  tm.tm_min = f.Minute;
  tm.tm_sec = f.Second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

bool isLocalMidnight(int64_t ms) {
  if (ms % 1000 != 0) return false;
  doctext::internal::LocalFields f;
  return localFields(ms, f) && f.Hour == 0 && f.Minute == 0 && f.Second == 0;
}

// addYears is the instant the same wall-clock time n calendar years later (29 February becomes
// 28 February in a common year).
std::optional<int64_t> addYears(int64_t ms, int n) {
  doctext::internal::LocalFields f;
  if (!localFields(ms, f)) return std::nullopt;
  int64_t frac = ((ms % 1000) + 1000) % 1000;
  f.Year += n;
  bool leap = (f.Year % 4 == 0 && f.Year % 100 != 0) || f.Year % 400 == 0;
  if (f.Month == 2 && f.Day == 29 && !leap) f.Day = 28;
  return fromLocal(f) + frac;
}

std::string localZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
  auto link = base::fs::Readlink("/etc/localtime");
  if (link) {
    size_t at = link->find("zoneinfo/");
    if (at != std::string::npos) return link->substr(at + 9);
  }
  return "";
}

// ---- reading the store

base::Result<std::optional<eventRow>> loadEvent(const base::Context& ctx, Conn& c, const std::string& id) {
  auto rows = c.Query(ctx,
                      "SELECT id, calendar_id, title, location, notes, start_ms, end_ms, all_day, time_zone, rule "
                      "FROM events WHERE id = ?",
                      {id});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return std::optional<eventRow>();
  }
  eventRow r{rows->Text(0), rows->Text(1), rows->Text(8), rows->Text(9),
             {rows->Text(2), rows->Text(3), rows->Text(4), rows->Int(5), rows->Int(6), rows->Int(7) != 0}};
  return std::optional<eventRow>(std::move(r));
}

struct occurrenceRow {
  bool Removed = false;
  eventValues V;
};

base::Result<std::map<int64_t, occurrenceRow>> loadOccurrences(const base::Context& ctx, Conn& c, const std::string& id) {
  auto rows = c.Query(ctx,
                      "SELECT occurrence_ms, removed, title, location, notes, start_ms, end_ms, all_day "
                      "FROM event_occurrences WHERE event_id = ?",
                      {id});
  if (!rows) return std::unexpected(rows.error());
  std::map<int64_t, occurrenceRow> out;
  while (rows->Next()) {
    out[rows->Int(0)] = {rows->Int(1) != 0,
                         {rows->Text(2), rows->Text(3), rows->Text(4), rows->Int(5), rows->Int(6), rows->Int(7) != 0}};
  }
  if (auto err = rows->Err()) return std::unexpected(err);
  return out;
}

// occurrencesIn gives the occurrences of an event that overlap [from, to).
base::Error occurrencesIn(const base::Context& ctx, Conn& c, const eventRow& ev, int64_t from, int64_t to,
                          std::vector<calendarEvent>& out) {
  auto overlaps = [&](const eventValues& v) { return v.Start < to && v.End > from; };
  if (ev.Rule.empty()) {
    if (overlaps(ev.V)) out.push_back({ev, ev.V, ev.V.Start, false, false});
    return {};
  }
  auto changed = loadOccurrences(ctx, c, ev.ID);
  if (!changed) return changed.error();
  auto lib = doctext::NativeLibraryTable();
  if (!lib) return lib.error();
  doctext::internal::LocalFields first;
  if (!localFields(ev.V.Start, first)) return base::New("invalid event start");
  const int64_t frac = ((ev.V.Start % 1000) + 1000) % 1000;
  const int64_t length = ev.V.End - ev.V.Start;
  int seen = 0;
  base::Error failed;
  std::string why = (*lib)->ExpandRule(ev.Rule, first, [&](const doctext::internal::LocalFields& f) {
    if (++seen > kMaxOccurrences) {
      failed = base::New("重复日程的实例过多，请缩小查询范围");
      return false;
    }
    if ((seen & 1023) == 0 && ctx.Err()) {
      failed = ctx.Err();
      return false;
    }
    int64_t start = fromLocal(f) + frac;
    if (start >= to) return false;
    if (changed->contains(start)) return true;
    eventValues v = ev.V;
    v.Start = start;
    v.End = start + length;
    if (overlaps(v)) out.push_back({ev, v, start, true, false});
    return true;
  });
  if (failed) return failed;
  if (!why.empty()) return base::Errorf("日程的重复规则无效: %s", why);
  for (const auto& [occ, row] : *changed) {
    if (!row.Removed && overlaps(row.V)) out.push_back({ev, row.V, occ, true, true});
  }
  return {};
}

base::Result<bool> calendarWritable(const base::Context& ctx, Conn& c, const std::string& calendar) {
  auto rows = c.Query(ctx, "SELECT writable FROM calendars WHERE id = ? AND kind = ?", {calendar, kEventCalendar});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return false;
  }
  return rows->Int(0) != 0;
}

// ---- the tools

base::Result<nlohmann::json> listEvents(const base::Context& ctx, Conn& c, const nlohmann::json& args) {
  auto start = ParseInstant(textArg(args, "startDate") ? *textArg(args, "startDate") : "");
  if (!start) return std::unexpected(start.error());
  auto end = ParseInstant(textArg(args, "endDate") ? *textArg(args, "endDate") : "");
  if (!end) return std::unexpected(end.error());
  auto limit = addYears(*start, 4);
  if (!(*end > *start) || !limit || *end > *limit) return std::unexpected(base::New("查询时间范围不合法或超过四年"));
  auto rows = c.Query(ctx,
                      "SELECT id, calendar_id, title, location, notes, start_ms, end_ms, all_day, time_zone, rule "
                      "FROM events WHERE start_ms < ? AND (rule <> '' OR end_ms > ?) ORDER BY start_ms, id",
                      {*end, *start});
  if (!rows) return std::unexpected(rows.error());
  std::vector<eventRow> events;
  while (rows->Next()) {
    events.push_back({rows->Text(0), rows->Text(1), rows->Text(8), rows->Text(9),
                      {rows->Text(2), rows->Text(3), rows->Text(4), rows->Int(5), rows->Int(6), rows->Int(7) != 0}});
  }
  if (auto err = rows->Err()) return std::unexpected(err);
  rows->Close();
  // Detached occurrences may have moved into the range from anywhere.
  auto moved = c.Query(ctx,
                       "SELECT DISTINCT e.id, e.calendar_id, e.title, e.location, e.notes, e.start_ms, e.end_ms, "
                       "e.all_day, e.time_zone, e.rule FROM events e JOIN event_occurrences o ON o.event_id = e.id "
                       "WHERE e.start_ms >= ? AND o.removed = 0 AND o.start_ms < ? AND o.end_ms > ?",
                       {*end, *end, *start});
  if (!moved) return std::unexpected(moved.error());
  while (moved->Next()) {
    events.push_back({moved->Text(0), moved->Text(1), moved->Text(8), moved->Text(9),
                      {moved->Text(2), moved->Text(3), moved->Text(4), moved->Int(5), moved->Int(6), moved->Int(7) != 0}});
  }
  if (auto err = moved->Err()) return std::unexpected(err);
  moved->Close();
  std::vector<calendarEvent> found;
  for (const auto& ev : events) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (auto err = occurrencesIn(ctx, c, ev, *start, *end, found)) return std::unexpected(err);
  }
  std::stable_sort(found.begin(), found.end(), [](const calendarEvent& a, const calendarEvent& b) {
    if (a.V.Start != b.V.Start) return a.V.Start < b.V.Start;
    if (a.Row.ID != b.Row.ID) return a.Row.ID < b.Row.ID;
    return a.Occurrence < b.Occurrence;
  });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : found) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    out.push_back(eventJSON(e));
  }
  return out;
}

base::Result<calendarEvent> locateEvent(const base::Context& ctx, Conn& c, const nlohmann::json& args) {
  const std::string id = textArg(args, "eventIdentifier") ? *textArg(args, "eventIdentifier") : "";
  auto row = loadEvent(ctx, c, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(base::New("日程不存在，请重新查询"));
  const eventRow& ev = **row;
  const std::string* occText = textArg(args, "occurrenceDate");
  if (!occText || occText->empty()) {
    if (!ev.Rule.empty()) return std::unexpected(base::New("操作重复日程必须提供 occurrenceDate"));
    return calendarEvent{ev, ev.V, ev.V.Start, false, false};
  }
  auto wanted = ParseInstant(*occText);
  if (!wanted) return std::unexpected(wanted.error());
  std::vector<calendarEvent> candidates;
  if (auto err = occurrencesIn(ctx, c, ev, *wanted - kOccurrenceWindowMs, *wanted + kOccurrenceWindowMs, candidates)) {
    return std::unexpected(err);
  }
  std::vector<calendarEvent> matches;
  for (auto& e : candidates) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (e.Occurrence == *wanted && e.Row.ID == id) matches.push_back(std::move(e));
  }
  if (matches.size() != 1) return std::unexpected(base::New("不能唯一定位重复日程本次实例，请重新查询"));
  return std::move(matches.front());
}

base::Error applyEvent(const base::Context& ctx, Conn& c, calendarEvent& e, const nlohmann::json& args, bool create) {
  if (const auto* s = textArg(args, "title")) e.V.Title = *s;
  if (const auto* s = textArg(args, "location")) e.V.Location = *s;
  if (const auto* s = textArg(args, "notes")) e.V.Notes = *s;
  bool datesGiven = false;
  if (const auto* s = textArg(args, "startDate")) {
    auto t = ParseInstant(*s);
    if (!t) return t.error();
    e.V.Start = *t;
    datesGiven = true;
  }
  if (const auto* s = textArg(args, "endDate")) {
    auto t = ParseInstant(*s);
    if (!t) return t.error();
    e.V.End = *t;
    datesGiven = true;
  }
  if (const auto* v = arg(args, "isAllDay"); v && v->is_boolean()) {
    e.V.AllDay = v->get<bool>();
    datesGiven = true;
  }
  if (create) e.Row.TimeZone = localZoneName();
  if (!(e.V.End > e.V.Start)) return base::New("结束时间必须晚于开始时间");
  if (e.V.AllDay && (create || datesGiven) && (!isLocalMidnight(e.V.Start) || !isLocalMidnight(e.V.End))) {
    return base::New("全天日程需使用本机时区的日期起点，结束日期不包含在内");
  }
  auto writable = calendarWritable(ctx, c, e.Row.Calendar);
  if (!writable) return writable.error();
  if (!*writable) return base::New("目标日历不可写");
  return ctx.Err();
}

// saveEvent writes a single event's row, or an occurrence of a recurring one as detached.
base::Error saveEvent(const base::Context& ctx, LocalStore& store, calendarEvent& e, bool create) {
  Conn& c = store.Conn();
  return store.Tx(ctx, [&]() -> base::Error {
    if (e.Recurring) {
      auto r = c.Exec(ctx,
                      "INSERT OR REPLACE INTO event_occurrences (event_id, occurrence_ms, removed, title, location, "
                      "notes, start_ms, end_ms, all_day) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?)",
                      {e.Row.ID, e.Occurrence, e.V.Title, e.V.Location, e.V.Notes, e.V.Start, e.V.End, e.V.AllDay});
      if (!r) return r.error();
      e.Detached = true;
      return {};
    }
    auto r = create ? c.Exec(ctx,
                             "INSERT INTO events (id, calendar_id, title, location, notes, start_ms, end_ms, all_day, "
                             "time_zone) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             {e.Row.ID, e.Row.Calendar, e.V.Title, e.V.Location, e.V.Notes, e.V.Start, e.V.End,
                              e.V.AllDay, e.Row.TimeZone})
                    : c.Exec(ctx,
                             "UPDATE events SET title = ?, location = ?, notes = ?, start_ms = ?, end_ms = ?, "
                             "all_day = ? WHERE id = ?",
                             {e.V.Title, e.V.Location, e.V.Notes, e.V.Start, e.V.End, e.V.AllDay, e.Row.ID});
    if (!r) return r.error();
    e.Occurrence = e.V.Start;
    return {};
  });
}

base::Result<nlohmann::json> createEvent(const base::Context& ctx, LocalStore& store, const nlohmann::json& args) {
  Conn& c = store.Conn();
  auto rows = c.Query(ctx, "SELECT id FROM calendars WHERE kind = ? AND is_default = 1 ORDER BY rowid LIMIT 1",
                      {kEventCalendar});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return std::unexpected(base::New("没有可用的默认日历"));
  }
  calendarEvent e;
  e.Row.ID = NewItemID();
  e.Row.Calendar = rows->Text(0);
  rows->Close();
  if (auto err = applyEvent(ctx, c, e, args, true)) return std::unexpected(err);
  if (auto err = saveEvent(ctx, store, e, true)) return std::unexpected(StoreFailure(ctx, err));
  return eventJSON(e);
}

base::Result<nlohmann::json> updateEvent(const base::Context& ctx, LocalStore& store, const nlohmann::json& args) {
  auto e = locateEvent(ctx, store.Conn(), args);
  if (!e) return std::unexpected(e.error());
  if (auto err = applyEvent(ctx, store.Conn(), *e, args, false)) return std::unexpected(err);
  if (auto err = saveEvent(ctx, store, *e, false)) return std::unexpected(StoreFailure(ctx, err));
  return eventJSON(*e);
}

base::Result<nlohmann::json> deleteEvent(const base::Context& ctx, LocalStore& store, const nlohmann::json& args) {
  Conn& c = store.Conn();
  auto e = locateEvent(ctx, c, args);
  if (!e) return std::unexpected(e.error());
  auto writable = calendarWritable(ctx, c, e->Row.Calendar);
  if (!writable) return std::unexpected(writable.error());
  if (!*writable) return std::unexpected(base::New("目标日历不可写"));
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto err = store.Tx(ctx, [&]() -> base::Error {
    if (e->Recurring) {
      auto r = c.Exec(ctx,
                      "INSERT OR REPLACE INTO event_occurrences (event_id, occurrence_ms, removed) VALUES (?, ?, 1)",
                      {e->Row.ID, e->Occurrence});
      return r ? base::Error() : r.error();
    }
    if (auto r = c.Exec(ctx, "DELETE FROM event_occurrences WHERE event_id = ?", {e->Row.ID}); !r) return r.error();
    auto r = c.Exec(ctx, "DELETE FROM events WHERE id = ?", {e->Row.ID});
    return r ? base::Error() : r.error();
  });
  if (err) return std::unexpected(StoreFailure(ctx, err));
  return nlohmann::json("执行成功");
}

}  // namespace

base::Result<nlohmann::json> ServeCalendar(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                           const nlohmann::json& args) {
  base::Result<nlohmann::json> got = std::unexpected(base::Errorf("不支持的日历工具 %s", tool));
  if (tool == "list_events") got = listEvents(ctx, store.Conn(), args);
  if (tool == "create_event") got = createEvent(ctx, store, args);
  if (tool == "update_event") got = updateEvent(ctx, store, args);
  if (tool == "delete_event") got = deleteEvent(ctx, store, args);
  if (!got) return std::unexpected(StoreFailure(ctx, got.error()));
  return got;
}

}  // namespace quillo::core::connectors::maclocal

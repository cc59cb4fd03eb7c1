#include "quillo/core/connectors/maclocal/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "quillo/core/connectors/maclocal/native.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr std::string_view kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS calendars (
         id TEXT PRIMARY KEY, kind INTEGER NOT NULL, title TEXT NOT NULL,
         writable INTEGER NOT NULL DEFAULT 1, is_default INTEGER NOT NULL DEFAULT 0))",
    // An event: its first occurrence, and for a recurring one its rule (RRULE text).
    R"(CREATE TABLE IF NOT EXISTS events (
         id TEXT PRIMARY KEY, calendar_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
         location TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '',
         start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, all_day INTEGER NOT NULL DEFAULT 0,
         time_zone TEXT NOT NULL DEFAULT '', rule TEXT NOT NULL DEFAULT ''))",
    // One occurrence of a recurring event changed on its own (detached) or removed.
    R"(CREATE TABLE IF NOT EXISTS event_occurrences (
         event_id TEXT NOT NULL, occurrence_ms INTEGER NOT NULL, removed INTEGER NOT NULL DEFAULT 0,
         title TEXT NOT NULL DEFAULT '', location TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '',
         start_ms INTEGER NOT NULL DEFAULT 0, end_ms INTEGER NOT NULL DEFAULT 0, all_day INTEGER NOT NULL DEFAULT 0,
         PRIMARY KEY (event_id, occurrence_ms)))",
    // due: the due-date components as a JSON object, or NULL.
    R"(CREATE TABLE IF NOT EXISTS reminders (
         id TEXT PRIMARY KEY, calendar_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
         notes TEXT NOT NULL DEFAULT '', completed INTEGER NOT NULL DEFAULT 0, completion_ms INTEGER,
         due TEXT, seq INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS reminder_alarms (
         reminder_id TEXT NOT NULL, position INTEGER NOT NULL, absolute_ms INTEGER,
         relative_offset REAL NOT NULL DEFAULT 0, location TEXT, proximity INTEGER NOT NULL DEFAULT 0,
         PRIMARY KEY (reminder_id, position)))",
    R"(CREATE TABLE IF NOT EXISTS notes (
         id TEXT PRIMARY KEY, body TEXT NOT NULL DEFAULT '', seq INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS note_attachments (
         note_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '',
         PRIMARY KEY (note_id, position)))",
};

base::Error initialise(const base::Context& ctx, memory::sqlite::Conn& conn) {
  auto version = conn.QueryRow(ctx, "PRAGMA user_version");
  if (!version) return version.error();
  if (version->Int(0) >= 1) return {};
  version->Close();
  if (auto r = conn.Exec(ctx, "BEGIN IMMEDIATE"); !r) return r.error();
  base::Error err;
  for (auto sql : kSchema) {
    if (auto r = conn.Exec(ctx, sql); !r) {
      err = r.error();
      break;
    }
  }
  if (!err) {
    auto again = conn.QueryRow(ctx, "PRAGMA user_version");
    if (!again) {
      err = again.error();
    } else if (again->Int(0) < 1) {
      again->Close();
      // The first open gives the user a writable calendar and a writable reminder list.
      if (auto r = conn.Exec(ctx, "INSERT INTO calendars (id, kind, title, writable, is_default) VALUES (?, ?, ?, 1, 1)",
                             {NewItemID(), kEventCalendar, "日历"});
          !r) {
        err = r.error();
      } else if (auto r2 = conn.Exec(ctx,
                                     "INSERT INTO calendars (id, kind, title, writable, is_default) VALUES (?, ?, ?, 1, 1)",
                                     {NewItemID(), kReminderList, "提醒事项"});
                 !r2) {
        err = r2.error();
      } else if (auto r3 = conn.Exec(ctx, "PRAGMA user_version = 1"); !r3) {
        err = r3.error();
      }
    }
  }
  if (err) {
    (void)conn.Exec(base::WithoutCancel(ctx), "ROLLBACK");  // the first error is the answer
    return err;
  }
  if (auto r = conn.Exec(ctx, "COMMIT"); !r) return r.error();
  return {};
}

}  // namespace

base::Result<std::unique_ptr<LocalStore>> LocalStore::Open(const base::Context& ctx, const std::string& path) {
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0700)) return std::unexpected(err);
  // The database and the journal files SQLite makes beside it take this file's mode.
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f < 0) return std::unexpected(base::Errno(errno));
  ::close(f);
  auto db = memory::sqlite::DB::Open(ctx, path, {.WAL = true, .BusyTimeout = std::chrono::milliseconds(5000)});
  if (!db) return std::unexpected(db.error());
  auto conn = (*db)->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto store = std::unique_ptr<LocalStore>(new LocalStore());
  store->db_ = std::move(*db);
  store->conn_.emplace(std::move(*conn));
  if (auto err = initialise(ctx, *store->conn_)) return std::unexpected(err);
  return store;
}

base::Result<std::unique_ptr<LocalStore>> LocalStore::OpenDefault(const base::Context& ctx) {
  auto dir = DefaultDataDir();
  if (!dir) return std::unexpected(dir.error());
  return Open(ctx, base::fs::Join({*dir, std::string(kStoreFile)}));
}

LocalStore::~LocalStore() {
  conn_.reset();
  if (db_) (void)db_->Close();  // nothing of the call is left to save
}

base::Error LocalStore::Tx(const base::Context& ctx, const std::function<base::Error()>& fn) {
  if (auto r = conn_->Exec(ctx, "BEGIN IMMEDIATE"); !r) return r.error();
  base::Error err = fn();
  if (!err) err = ctx.Err();
  if (err) {
    (void)conn_->Exec(base::WithoutCancel(ctx), "ROLLBACK");  // the first error is the answer
    return err;
  }
  // Once begun, the commit is not cut short: the store is either as before or wholly changed.
  if (auto r = conn_->Exec(base::WithoutCancel(ctx), "COMMIT"); !r) return r.error();
  return {};
}

base::Result<int64_t> ParseInstant(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::unexpected(base::New("日期时间必须是包含时区的 RFC 3339 格式"));
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

nlohmann::json InstantJSON(std::optional<int64_t> ms) {
  if (!ms) return nullptr;
  int64_t secs = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
  return base::FormatRFC3339UTC(base::Time(std::chrono::seconds(secs)));
}

base::Error StoreFailure(const base::Context& ctx, const base::Error& err) {
  if (auto e = ctx.Err()) return e;
  if (int code = memory::sqlite::Code(err)) {
    return base::Errorf("系统操作失败（%s:%d），请检查资源权限及状态", "SQLite", code);
  }
  return err;
}

std::string NewItemID() { return base::ToUpper(base::NewV4()); }

std::string NoteName(std::string_view body) {
  // Block ends and line breaks end a line; other tags are dropped and the common entities read.
  std::string text;
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '<') {
      size_t end = body.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag = base::ToLower(body.substr(i + 1, end - i - 1));
      std::string_view name = tag;
      bool closing = name.starts_with('/');
      if (closing) name.remove_prefix(1);
      size_t stop = name.find_first_of(" \t\r\n/");
      if (stop != std::string_view::npos) name = name.substr(0, stop);
      if (name == "br" || (closing && (name == "div" || name == "p" || name == "li" || name == "tr" ||
                                       (name.size() == 2 && name[0] == 'h' && std::isdigit(name[1]))))) {
        text.push_back('\n');
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      static const std::pair<std::string_view, std::string_view> kEntities[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
      bool matched = false;
      for (auto [e, v] : kEntities) {
        if (body.substr(i).starts_with(e)) {
          text += v;
          i += e.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    text.push_back(c);
    ++i;
  }
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace quillo::core::connectors::maclocal

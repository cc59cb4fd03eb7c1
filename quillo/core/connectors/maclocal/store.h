// The Linux layer's own calendar, reminders and notes: one SQLite database in DefaultDataDir
// (stores.db, 0600), opened for each native call and closed when the call ends, every change made
// in one transaction. The tools of the three connectors work on it (internal to the package).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/sqlite/sqlite.h"

namespace quillo::core::connectors::maclocal {

// StoreFile is the database's name in DefaultDataDir.
inline constexpr std::string_view kStoreFile = "stores.db";

// Calendar kinds: a calendar of events or a list of reminders.
inline constexpr int kEventCalendar = 0;
inline constexpr int kReminderList = 1;

// LocalStore is one opened store: the database and its connection for the call.
class LocalStore {
 public:
  // Open opens (and on first use creates, with a default writable calendar and reminder list)
  // the store at path; OpenDefault the one in DefaultDataDir.
  static base::Result<std::unique_ptr<LocalStore>> Open(const base::Context& ctx, const std::string& path);
  static base::Result<std::unique_ptr<LocalStore>> OpenDefault(const base::Context& ctx);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  memory::sqlite::Conn& Conn() { return *conn_; }
  // Tx runs fn in one transaction: committed when fn answers no error, else rolled back.
  base::Error Tx(const base::Context& ctx, const std::function<base::Error()>& fn);

 private:
  LocalStore() = default;
  std::unique_ptr<memory::sqlite::DB> db_;
  std::optional<memory::sqlite::Conn> conn_;
};

// Instants are kept as Unix milliseconds.
// ParseInstant reads an RFC 3339 date-time with its zone.
base::Result<int64_t> ParseInstant(std::string_view text);
// InstantJSON is the instant in UTC, whole seconds, "Z".
nlohmann::json InstantJSON(std::optional<int64_t> ms);
// StoreFailure words an error of the store as the tools answer it: the context's error as it
// is, a database error with its code.
base::Error StoreFailure(const base::Context& ctx, const base::Error& err);
// NewItemID is a fresh identifier of an event, reminder or note.
std::string NewItemID();

// The tools of the three connectors (arguments: an object already validated).
base::Result<nlohmann::json> ServeCalendar(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                           const nlohmann::json& args);
base::Result<nlohmann::json> ServeReminders(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                            const nlohmann::json& args);
base::Result<nlohmann::json> ServeNotes(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                        const nlohmann::json& args);

// NoteName is the title a note's HTML body gives it: its first line of text.
std::string NoteName(std::string_view body);

}  // namespace quillo::core::connectors::maclocal

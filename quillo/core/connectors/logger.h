// The connectors' logger: records with a message and key/value fields, and loggers derived with
// more fields. The default writes to the process's plain log and never writes a value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/time.h"

namespace quillo::core::connectors {

// Field is one key and its value as text.
struct Field {
  std::string Key;
  std::string Value;
  Field(std::string_view key, std::string value) : Key(key), Value(std::move(value)) {}
  Field(std::string_view key, std::string_view value) : Key(key), Value(value) {}
  Field(std::string_view key, const char* value) : Key(key), Value(value ? value : "") {}
  Field(std::string_view key, base::Duration value) : Key(key), Value(base::FormatDuration(value)) {}
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<const T&, base::Duration>) Field(std::string_view key, const T& value)
      : Key(key), Value(base::Sprintf("%v", value)) {}
};
using Fields = std::vector<Field>;

enum class Level { Debug, Info, Warn, Error, Fatal };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", ...

class Logger {
 public:
  virtual ~Logger() = default;
  // Log writes one record; the level functions below call it.
  virtual void Log(Level level, std::string_view msg, const Fields& fields) = 0;
  // With is a logger that adds fields to every record of its own.
  virtual std::shared_ptr<Logger> With(Fields fields) = 0;

  void Debug(std::string_view msg, const Fields& fields = {}) { Log(Level::Debug, msg, fields); }
  void Error(std::string_view msg, const Fields& fields = {}) { Log(Level::Error, msg, fields); }
  // Fatal records at the fatal level; it does not end the process.
  void Fatal(std::string_view msg, const Fields& fields = {}) { Log(Level::Fatal, msg, fields); }
  void Info(std::string_view msg, const Fields& fields = {}) { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) { Log(Level::Warn, msg, fields); }
  std::shared_ptr<Logger> WithError(const base::Error& err) { return With({{"error", err}}); }
  std::shared_ptr<Logger> WithFields(Fields fields) { return With(std::move(fields)); }
  std::shared_ptr<Logger> WithPhase(std::string_view phase) { return With({{"phase", phase}}); }
  std::shared_ptr<Logger> WithRequestID(std::string_view id) { return With({{"request_id", id}}); }
  std::shared_ptr<Logger> WithSessionID(std::string_view id) { return With({{"session_id", id}}); }
  std::shared_ptr<Logger> WithUserID(std::string_view id) { return With({{"user_id", id}}); }
};

// NewTextLogger writes "[connectors] LEVEL message key=<value> ..." lines to the process's plain
// log: a key whose lower-cased text holds "config", "token" or "header" reads "key=[redacted]",
// every other "key=<value>"; values themselves are never written.
std::shared_ptr<Logger> NewTextLogger(Fields fields = {});
// TextLine is the line NewTextLogger writes for a record.
std::string TextLine(Level level, std::string_view msg, const Fields& fields);
// NopLogger drops every record.
std::shared_ptr<Logger> NopLogger();

}  // namespace quillo::core::connectors

// The logging facade: a Logger reached through the package's free operations, configured once per
// process by Setup, and log fields that travel inside a request context.
//
//   logs::MustSetup(logs::ConfigFromEnv());
//   logs::WithFields({"component", "startup", "data_dir_explicit", true})->Infof("starting %s", name);
//   logs::WithContext(ctx)->Warn("slow request");
//
// The caller of a record is the call site of the logging operation, captured at compile time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/structured.h"
#include "rer-over/pkg/logs/value.h"

namespace rer_over::pkg::logs {

// Level names a facade level: "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
using Level = std::string;
inline constexpr std::string_view DebugLevel = "DEBUG";
inline constexpr std::string_view InfoLevel = "INFO";
inline constexpr std::string_view WarnLevel = "WARN";
inline constexpr std::string_view ErrorLevel = "ERROR";
inline constexpr std::string_view FatalLevel = "FATAL";

// LevelOrder ranks the facade levels: DEBUG 0, INFO 1, WARN 2, ERROR 3, FATAL 4.
extern const std::map<std::string, int, std::less<>> LevelOrder;
// LevelRank is the rank of a level; a name missing from LevelOrder ranks 0.
int LevelRank(std::string_view level);
// NormalizeLevel upper-cases a name and maps it onto the five facade levels ("WARNING" reads as
// "WARN"); anything else is "INFO".
Level NormalizeLevel(std::string_view name);

// Formatter names the record format: "text", "json" or "pri_std_json".
using Formatter = std::string;
// ErrorHandler names how WithError renders an error: "string" or "raw".
using ErrorHandler = std::string;
// ErrorHandlerFunc turns an error into the value of the record's "err" field.
using ErrorHandlerFunc = std::function<Value(const base::Error&)>;

inline constexpr int64_t DefaultMaxSize = 524288000;  // 500 MiB

struct Config {
  std::string BaseName;              // empty: the program's own base name, filled in by Setup
  std::string Dir;                   // ZLOG_DIR; empty: standard error
  logs::Level Level;                 // ZLOG_LEVEL
  logs::Formatter Format;            // ZLOG_FORMATTER
  int64_t MaxSize = DefaultMaxSize;  // ZLOG_SIZE
  bool PrintProcessName = false;     // ZLOG_PRINT_PROCESS_NAME
  logs::ErrorHandler ErrorHandler;   // ZLOG_ERROR_HANDLER
  // Lifetime is what the file writer's daily day switch runs under: the process entry's context.
  // Left as made, the task runs as long as the process; writes switch days by themselves anyway.
  base::Context Lifetime;
};

// ConfigFromEnv reads a Config from the ZLOG_* variables. It never fails.
Config ConfigFromEnv();

// The failures of Setup: "logs: nil config" and "logs: already set up".
extern const base::Error ErrNilConfig;
extern const base::Error ErrAlreadySetUp;

// Setup configures the process's logger once. BaseName is filled in the caller's record when
// empty. Later calls fail with ErrAlreadySetUp and change nothing.
base::Error Setup(Config* cfg);
// MustSetup is Setup that ignores ErrAlreadySetUp and ends the program on any other failure.
void MustSetup(Config cfg);

// FirstValue is the first value of a print call; it records where the call was made.
struct FirstValue {
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, FirstValue> && std::constructible_from<Value, T&&>)
      FirstValue(T&& v, std::source_location w = std::source_location::current())
      : value(std::forward<T>(v)), where(w) {}
  Value value;
  std::source_location where;
};

// FormatString is the format of a formatted print call; it records where the call was made.
struct FormatString {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatString(
      const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
  std::string_view text;
  std::source_location where;
};

// LevelAt is the level of a Log or Logf call; it records where the call was made.
struct LevelAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LevelAt(
      const S& s, std::source_location w = std::source_location::current())
      : name(s), where(w) {}
  std::string_view name;
  std::source_location where;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// Logger is the facade's logger. With... operations never change the logger they are called on.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  virtual ~Logger() = default;

  // The operations every logger implements.
  virtual bool Enabled(EntryLevel level) const = 0;
  // Print writes a record whose message is built from the values; Printf one whose message is the
  // format applied to them. Neither ends the process.
  virtual void Print(EntryLevel level, std::span<const Value> values, const std::source_location& where) = 0;
  virtual void Printf(EntryLevel level, std::string_view format, std::span<const Value> values,
                      const std::source_location& where) = 0;
  virtual LoggerPtr WithContext(const base::Context& ctx) = 0;
  virtual LoggerPtr WithFields(const KVs& kvs) = 0;
  virtual LoggerPtr WithDetails(const KVs& kvs) = 0;
  virtual LoggerPtr WithError(const base::Error& err) = 0;
  virtual void SetLevel(std::string_view level) = 0;
  virtual Level GetLevel() const = 0;

  // The print operations.
  void Debug(std::source_location w = std::source_location::current()) { Print(EntryLevel::Debug, {}, w); }
  template <class... A>
  void Debug(FirstValue first, const A&... rest) {
    out(EntryLevel::Debug, std::move(first), rest...);
  }
  template <class... A>
  void Debugf(FormatString f, const A&... args) {
    outf(EntryLevel::Debug, f, args...);
  }
  void Info(std::source_location w = std::source_location::current()) { Print(EntryLevel::Info, {}, w); }
  template <class... A>
  void Info(FirstValue first, const A&... rest) {
    out(EntryLevel::Info, std::move(first), rest...);
  }
  template <class... A>
  void Infof(FormatString f, const A&... args) {
    outf(EntryLevel::Info, f, args...);
  }
  void Warn(std::source_location w = std::source_location::current()) { Print(EntryLevel::Warn, {}, w); }
  template <class... A>
  void Warn(FirstValue first, const A&... rest) {
    out(EntryLevel::Warn, std::move(first), rest...);
  }
  template <class... A>
  void Warnf(FormatString f, const A&... args) {
    outf(EntryLevel::Warn, f, args...);
  }
  void Error(std::source_location w = std::source_location::current()) { Print(EntryLevel::Error, {}, w); }
  template <class... A>
  void Error(FirstValue first, const A&... rest) {
    out(EntryLevel::Error, std::move(first), rest...);
  }
  template <class... A>
  void Errorf(FormatString f, const A&... args) {
    outf(EntryLevel::Error, f, args...);
  }
  // Fatal and Fatalf write the record, then end the process with exit status 1.
  [[noreturn]] void Fatal(std::source_location w = std::source_location::current()) {
    Print(EntryLevel::Fatal, {}, w);
    ExitProcess();
  }
  template <class... A>
  [[noreturn]] void Fatal(FirstValue first, const A&... rest) {
    out(EntryLevel::Fatal, std::move(first), rest...);
    ExitProcess();
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatString f, const A&... args) {
    outf(EntryLevel::Fatal, f, args...);
    ExitProcess();
  }
  // Log and Logf write at a named level (see ParseEntryLevel); an unknown name logs at info.
  template <class... A>
  void Log(LevelAt level, const A&... values) {
    const EntryLevel l = ParseEntryLevel(level.name).value_or(EntryLevel::Info);
    if (!Enabled(l)) return;
    const std::array<Value, sizeof...(A)> v{Value(values)...};
    Print(l, v, level.where);
  }
  template <class... A>
  void Logf(LevelAt level, std::string_view format, const A&... args) {
    const EntryLevel l = ParseEntryLevel(level.name).value_or(EntryLevel::Info);
    if (!Enabled(l)) return;
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    Printf(l, format, v, level.where);
  }

  // ExitProcess ends the process with status 1 without further clean-up.
  [[noreturn]] static void ExitProcess();

 private:
  template <class... A>
  void out(EntryLevel level, FirstValue&& first, const A&... rest) {
    if (!Enabled(level)) return;
    const std::array<Value, 1 + sizeof...(A)> v{std::move(first.value), Value(rest)...};
    Print(level, v, first.where);
  }
  template <class... A>
  void outf(EntryLevel level, const FormatString& f, const A&... args) {
    if (!Enabled(level)) return;
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    Printf(level, f.text, v, f.where);
  }
};

// Current is the logger the free operations use: the unconfigured logger until Setup.
Logger& Current();

// The free operations forward to the current logger.
inline void Debug(std::source_location w = std::source_location::current()) { Current().Debug(w); }
template <class... A>
void Debug(FirstValue first, const A&... rest) {
  Current().Debug(std::move(first), rest...);
}
template <class... A>
void Debugf(FormatString f, const A&... args) {
  Current().Debugf(f, args...);
}
inline void Info(std::source_location w = std::source_location::current()) { Current().Info(w); }
template <class... A>
void Info(FirstValue first, const A&... rest) {
  Current().Info(std::move(first), rest...);
}
template <class... A>
void Infof(FormatString f, const A&... args) {
  Current().Infof(f, args...);
}
inline void Warn(std::source_location w = std::source_location::current()) { Current().Warn(w); }
template <class... A>
void Warn(FirstValue first, const A&... rest) {
  Current().Warn(std::move(first), rest...);
}
template <class... A>
void Warnf(FormatString f, const A&... args) {
  Current().Warnf(f, args...);
}
inline void Error(std::source_location w = std::source_location::current()) { Current().Error(w); }
template <class... A>
void Error(FirstValue first, const A&... rest) {
  Current().Error(std::move(first), rest...);
}
template <class... A>
void Errorf(FormatString f, const A&... args) {
  Current().Errorf(f, args...);
}
[[noreturn]] inline void Fatal(std::source_location w = std::source_location::current()) {
  Current().Fatal(w);
}
template <class... A>
[[noreturn]] void Fatal(FirstValue first, const A&... rest) {
  Current().Fatal(std::move(first), rest...);
}
template <class... A>
[[noreturn]] void Fatalf(FormatString f, const A&... args) {
  Current().Fatalf(f, args...);
}
LoggerPtr WithContext(const base::Context& ctx);
LoggerPtr WithFields(const KVs& kvs);
LoggerPtr WithDetails(const KVs& kvs);
LoggerPtr WithError(const base::Error& err);
void SetLevel(std::string_view level);
Level GetLevel();

// Context fields.

// ContextFields holds a context's log fields behind a reference that is replaced atomically. A
// context carries at most one; it is shared by every context derived from the one it was put in.
class ContextFields {
 public:
  explicit ContextFields(std::shared_ptr<const Fields> f) : fields_(std::move(f)) {}
  std::shared_ptr<const Fields> GetFields() const { return fields_.load(); }
  void SetFields(std::shared_ptr<const Fields> f) { fields_.store(std::move(f)); }
  // Update replaces the map with fn(current) without losing a concurrent update.
  void Update(const std::function<Fields(const Fields&)>& fn);

 private:
  std::atomic<std::shared_ptr<const Fields>> fields_;
};

// ContextFieldsOf returns the holder a context carries, or null.
std::shared_ptr<ContextFields> ContextFieldsOf(const base::Context& ctx);

// AppendKVs returns a context whose log fields include the pairs. When ctx already carries a
// holder the pairs are added to it (visible through every context sharing it) and ctx is returned.
base::Context AppendKVs(const base::Context& ctx, const KVs& kvs);
// InjectContext is AppendKVs with the pairs plus ("traceid", traceID) and ("operation",
// operation); an empty trace id is replaced by a fresh random one (32 hex digits).
base::Context InjectContext(const base::Context& ctx, std::string_view operation, std::string traceID,
                            const KVs& kvs = {});
// TraceIDFromContext is the text of the "traceid" field, or "".
std::string TraceIDFromContext(const base::Context& ctx);
// FieldFromContext returns one log field. Without a holder, the value stored in the context under
// the plain text key answers (values of types outside Value's range read as nil).
std::optional<Value> FieldFromContext(const base::Context& ctx, std::string_view key);

// ErrorCoder is implemented by error values that carry a code; the "pri_std_json" format reports
// it as "error_code" for the "err" field.
class ErrorCoder {
 public:
  virtual ~ErrorCoder() = default;
  virtual std::string Code() const = 0;
};

}  // namespace rer_over::pkg::logs

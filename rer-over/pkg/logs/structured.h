// The structured logger under the facade: one process-wide standard instance with an output, a
// level, a record formatter, caller reporting and hooks per level. Records ("entries") carry
// fields, a time, a level, a caller, a message and an optional context.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/value.h"

namespace rer_over::pkg::logs {

// EntryLevel is a level of the structured logger, most severe first. A record passes the filter
// when its number is at most the logger's.
enum class EntryLevel : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// AllLevels lists the seven levels, most severe first.
const std::vector<EntryLevel>& AllLevels();
// EntryLevelName is the record name: "panic", "fatal", "error", "warning", "info", "debug",
// "trace"; "unknown" for a number outside the table.
std::string_view EntryLevelName(EntryLevel level);
// ParseEntryLevel reads a level name case-insensitively (not trimmed): panic, fatal, error, warn
// or warning, info, debug, trace.
std::optional<EntryLevel> ParseEntryLevel(std::string_view name);

// Caller is where a record was logged from.
struct Caller {
  std::string function;  // fully qualified function name
  std::string file;      // source file path
  int line = 0;
};

class StructuredLogger;

// Entry is one record.
struct Entry {
  StructuredLogger* logger = nullptr;
  Fields data;
  base::Time time;
  EntryLevel level = EntryLevel::Info;
  std::optional<Caller> caller;
  std::string message;
  std::optional<base::Context> context;
  // err is the record's own error text (fields that could not be added), "" when none.
  std::string err;

  bool HasCaller() const { return caller.has_value(); }
  bool HasField(std::string_view key) const { return data.find(key) != data.end(); }
};

// Writer receives the bytes of whole records, one record per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
  // Fd is the file descriptor behind the writer, or -1; used to tell a terminal.
  virtual int Fd() const { return -1; }
};

// Stderr is the process's standard error as a Writer (unbuffered, one write per record).
std::shared_ptr<Writer> Stderr();

// RecordFormatter turns one record into the bytes of one line (ending in a line feed), appended
// to out.
class RecordFormatter {
 public:
  virtual ~RecordFormatter() = default;
  virtual base::Error Format(const Entry& entry, std::string& out) = 0;
};

// Hook sees each record of its levels before it is formatted and may change its fields and
// message.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<EntryLevel> Levels() const = 0;
  virtual base::Error Fire(Entry& entry) = 0;
};

class StructuredLogger {
 public:
  StructuredLogger();
  StructuredLogger(const StructuredLogger&) = delete;
  StructuredLogger& operator=(const StructuredLogger&) = delete;

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;
  // OutputFd is the descriptor behind the output (or -1). Only formatters call it, and they run
  // while the logger holds its lock.
  int OutputFd() const { return out_ ? out_->Fd() : -1; }
  void SetFormatter(std::shared_ptr<RecordFormatter> formatter);
  std::shared_ptr<RecordFormatter> Formatter() const;
  void SetLevel(EntryLevel level) { level_.store(static_cast<uint32_t>(level)); }
  EntryLevel GetLevel() const { return static_cast<EntryLevel>(level_.load()); }
  bool IsLevelEnabled(EntryLevel level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetReportCaller(bool on) { report_caller_.store(on); }
  bool ReportCaller() const { return report_caller_.load(); }
  // AddHook registers a hook for its levels; hooks fire in the order they were added.
  void AddHook(std::shared_ptr<Hook> hook);
  // ReplaceHooks drops every hook (for tests and for a fresh set-up).
  void ReplaceHooks();
  // SetClock changes where record times come from; the clock must outlive the logger's use.
  void SetClock(const base::Clock* clock);

  // Log writes one record: caller (when reporting is on), hooks, formatter, output. The level
  // filter is the caller's business (IsLevelEnabled), so nothing is built for a dropped record.
  void Log(EntryLevel level, Fields data, std::optional<base::Context> ctx, std::string err,
           std::string message, const std::source_location& where);

 private:
  void write(Entry& entry);

  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<RecordFormatter> formatter_;
  std::map<EntryLevel, std::vector<std::shared_ptr<Hook>>> hooks_;
  std::string buf_;  // reused for every record, under mu_
  std::atomic<uint32_t> level_;
  std::atomic<bool> report_caller_{false};
  std::atomic<const base::Clock*> clock_;
};

// StandardLogger is the process-wide standard instance. It lives until the process ends.
StructuredLogger& StandardLogger();

// CallerFromLocation turns a call site into a Caller: the function name without return type and
// parameter list ("ns::Type::Method"), the file path and the line.
Caller CallerFromLocation(const std::source_location& where);
// QualifiedFunctionName takes the compiler's function signature to the qualified name alone.
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace rer_over::pkg::logs

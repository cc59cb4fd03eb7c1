// The full-link logger: turns a message and key/value pairs into one record, adds the request's
// trace and span ids, filters by level, dye mark, propagated sampling flag and a per-message rate
// sampler, caps the record's size, adds the caller (and on request a short stack) and hands it to
// its sink.
//
//   log::Default()->WithCtx(ctx).WithFields("user", id).Info("loaded");
//   logger->Infof("took %d ms", ms);
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "nex/fulllink/pkg/sampler/sampler.h"
#include "nex/fulllink/types/types.h"

namespace nex::fulllink::pkg::limiter {
class Sampler;
}

namespace nex::fulllink::log {

using Level = types::Level;
using types::DebugLevel;
using types::ErrorLevel;
using types::InfoLevel;
using types::TraceLevel;
using types::WarnLevel;

struct SamplingConfig {
  uint64_t Initial = 128;
  uint64_t Thereafter = 10;
};

struct ContextSamplerConfig {
  std::shared_ptr<const pkg::sampler::ContextSampler> Sampler;
  Level MinLevel = TraceLevel;
  Level MaxLevel = WarnLevel;
};

struct options {
  Level StackLevel = 3;
  bool CallerEnable = true;
  bool ObsDyeingLogEnable = true;
  bool SamplingEnable = true;
  std::optional<log::SamplingConfig> SamplingConfig = log::SamplingConfig{};
  int MaxLogSizeInBytesOfInfo = 4096;
  int MaxLogSizeInBytesOfDebug = 4096;
  bool OverwriteReservedKeyEnable = false;
  log::ContextSamplerConfig ContextSamplerConfig;
  // Where the rate sampler reads the time; the system clock when none (a given clock must outlive
  // the logger).
  const base::Clock* Clock = nullptr;
};

using Options = std::function<void(options&)>;
Options WithStackLevel(Level l);
Options WithCallerEnable(bool on);
Options WithObsDyeingLogEnable(bool on);
Options WithSamplingEnable(bool on);
Options WithSamplingConfig(std::optional<SamplingConfig> c);
Options WithMaxLogSizeInBytesOfInfo(int n);
Options WithMaxLogSizeInBytesOfDebug(int n);
Options WithOverwriteReservedKeyEnable(bool on);
Options WithContextSamplerConfig(ContextSamplerConfig c);
Options WithClock(const base::Clock* clock);

// KeyCtxValuer adds one field to every record: a plain value or one resolved from the context.
class KeyCtxValuer {
 public:
  KeyCtxValuer(std::string key, types::Value v) : key_(std::move(key)), v_(std::move(v)) {}
  const std::string& Key() const { return key_; }
  const types::Value& Valuer() const { return v_; }

 private:
  std::string key_;
  types::Value v_;
};

// Value resolves a field: a context valuer is called with the context, a formatted message gives
// its text, anything else is returned unchanged.
types::Value Value(const base::Context& ctx, const types::Value& v);

// FormatLoc is a printf-style format together with where it was logged.
struct FormatLoc {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatLoc(
      const S& f, std::source_location l = std::source_location::current())
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

class Logger;

namespace detail {
struct recordState;
}

// Record is one log call being built; its terminal operation (Info, Errorf, ...) writes it and
// releases it. Use it within one expression or on one task.
class Record {
 public:
  Record(Record&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Record& operator=(Record&&) = delete;
  ~Record();

  template <class... A>
  Record& WithFields(const A&... pairs) {
    appendFields({types::Value(pairs)...});
    return *this;
  }
  Record& WithStack();
  Record& WithDisableCaller();
  Record& WithError(const base::Error& err);
  Record& WithCallerSkipOffset(int n);
  // SkipSanitize marks the line so that the sanitizing writer leaves it alone.
  Record& SkipSanitize();

  void Trace(std::string_view msg, std::source_location loc = std::source_location::current());
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::source_location loc = std::source_location::current());
  template <class... A>
  [[gnu::always_inline]] inline void Tracef(FormatLoc f, const A&... args) {
    logf(TraceLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Debugf(FormatLoc f, const A&... args) {
    logf(DebugLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Infof(FormatLoc f, const A&... args) {
    logf(InfoLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Warnf(FormatLoc f, const A&... args) {
    logf(WarnLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Errorf(FormatLoc f, const A&... args) {
    logf(ErrorLevel, f, {types::Value(args)...});
  }

 private:
  friend class Logger;
  explicit Record(detail::recordState* s) : s_(s) {}
  void appendFields(std::initializer_list<types::Value> pairs);
  void terminal(Level lvl, types::Value msg, const std::source_location& loc, const void* pc);
  void logf(Level lvl, const FormatLoc& f, std::initializer_list<types::Value> args);
  detail::recordState* s_;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  ~Logger();

  void Trace(std::string_view msg, std::source_location loc = std::source_location::current());
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::source_location loc = std::source_location::current());
  template <class... A>
  [[gnu::always_inline]] inline void Tracef(FormatLoc f, const A&... args) {
    logf(TraceLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Debugf(FormatLoc f, const A&... args) {
    logf(DebugLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Infof(FormatLoc f, const A&... args) {
    logf(InfoLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Warnf(FormatLoc f, const A&... args) {
    logf(WarnLevel, f, {types::Value(args)...});
  }
  template <class... A>
  [[gnu::always_inline]] inline void Errorf(FormatLoc f, const A&... args) {
    logf(ErrorLevel, f, {types::Value(args)...});
  }

  Record WithCtx(const base::Context& ctx);
  template <class... A>
  Record WithFields(const A&... pairs) {
    Record r = newRecord();
    r.appendFields({types::Value(pairs)...});
    return r;
  }
  Record WithStack();
  Record WithDisableCaller();

  // WithName returns a new logger: valuers, options (but OverwriteReservedKeyEnable), level and rate
  // sampler kept, the sink's child of that name.
  std::shared_ptr<Logger> WithName(std::string_view name);
  // WithOptions edits this logger's options in place; when a SamplingConfig is present afterwards
  // the rate sampler starts afresh (or goes away when sampling is off).
  Logger& WithOptions(std::initializer_list<Options> opts);
  // WithCtxValuer adds (or replaces) a field added to every record; reserved keys get "u_".
  Logger& WithCtxValuer(std::string_view key, types::Value v);

  void SetLevel(Level l) { lvl_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return lvl_.load(std::memory_order_relaxed); }
  const std::string& GetName() const { return name_; }
  const std::shared_ptr<types::LogSink>& LogSink() const { return l_; }
  std::shared_ptr<const pkg::sampler::ContextSampler> GetContextSampler() const;
  base::Error Sync();
  base::Error Close();

  // The current options (a copy), for readers such as tests.
  options GetOptions() const;

 private:
  friend class Record;
  friend std::shared_ptr<Logger> newLogger(std::shared_ptr<types::LogSink>,
                                           std::initializer_list<log::Options>);
  friend void SetDefaultLogger(std::shared_ptr<types::LogSink>);
  struct state {
    options opt;
    std::vector<KeyCtxValuer> kvaluers;
    std::shared_ptr<pkg::limiter::Sampler> sampler;
  };
  Logger() = default;
  Record newRecord();
  void publish(std::unique_ptr<state> s);
  const state& current() const { return *st_.load(std::memory_order_acquire); }
  std::shared_ptr<Logger> copyWithSink(std::shared_ptr<types::LogSink> sink, std::string name) const;
  void logf(Level lvl, const FormatLoc& f, std::initializer_list<types::Value> args);
  void levelLog(Level lvl, std::string_view msg, const std::source_location& loc, const void* pc);
  void log(const base::Context* ctx, Level lvl, std::span<const types::Value> kvs, bool addStack,
           bool disableCaller, int stackOffset, const std::source_location& loc, const void* pc);

  std::shared_ptr<types::LogSink> l_;
  std::string name_;
  std::atomic<Level> lvl_{InfoLevel};
  // Readers load the state without a lock; an edit publishes a new one and keeps the old alive until
  // the logger ends, since a record may still be reading it.
  std::atomic<const state*> st_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<state>> states_;
};

// newLogger makes a logger over the sink: default options edited by the given ones, the valuers
// "traceid" and "spanid", level INFO, no name.
std::shared_ptr<Logger> newLogger(std::shared_ptr<types::LogSink> sink,
                                  std::initializer_list<Options> opts = {});

// The process-wide default logger: JSON lines on standard output through the sanitizer and the
// asynchronous writer, created at the first call together with the 10-second statistics task. A
// program calls it once at start, after setting its signal mask: the two tasks are threads and
// inherit the mask of the thread that starts them (never a static initializer's, which runs first).
std::shared_ptr<Logger> Default();
// SetDefaultLogger replaces the default logger by a copy of it over the sink (none: no change).
void SetDefaultLogger(std::shared_ptr<types::LogSink> sink);
// WithFields starts a record on the default logger.
template <class... A>
Record WithFields(const A&... pairs) {
  return Default()->WithFields(pairs...);
}
// FlushDefault waits until lines queued on the default pipeline have been written.
bool FlushDefault(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// ShutdownDefault stops the statistics task and closes the default pipeline's writer after writing
// what it holds. It also runs at process exit; later records on the default pipeline are lost.
void ShutdownDefault();

// PrintLogStatsOnce takes and zeroes the interval counters and, when records were dropped or
// truncated, logs "nex/log drop/truncate stats" with "log_rejects" on the default logger.
void PrintLogStatsOnce();

// StatsTask runs PrintLogStatsOnce every period until its context ends or Stop is called.
class StatsTask {
 public:
  // Start starts the task; ticks come from the clock (real time when none; a given clock must
  // outlive the task).
  static std::unique_ptr<StatsTask> Start(const base::Context& ctx, base::Duration period,
                                          const base::Clock* clock = nullptr);
  ~StatsTask();
  // Stop ends the task and joins it. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit StatsTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nex::fulllink::log

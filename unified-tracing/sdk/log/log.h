// The tracing SDK's own diagnostics. Two process-wide loggers: the business logger behind the
// package functions Warnf and Errorf (warnings and errors of the tracer and the content pipeline)
// and the framework logger, whose Debugable gate builds a debug text only when debug output is on.
// Both start as SlogLoggers at level INFO over the default structured sink, which hands records to
// the service logger (rer-over/pkg/logs) and so to the program's own log.
//
//   log::Warnf("sanitize: invalid %s value %q", name, value);
//   log::FrameworkLogger()->Debugable(ctx, [&] { return base::Sprintf("span started %s", name); });
//
// A record's source location is where the logging call is written: the package functions and
// Debugable pass their caller's location on, so a record never names the facade.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "rer-over/pkg/logs/value.h"

namespace unified_tracing::sdk::log {

// Level is a logger's level: DEBUG 0, INFO 1, WARN 2, ERROR 3, FATAL 4; any other number is kept
// and prints as "Level(n)".
class Level {
 public:
  constexpr explicit Level(int32_t v) : v_(v) {}
  constexpr int32_t Value() const { return v_; }
  // String is "DEBUG", "INFO", "WARN", "ERROR", "FATAL" or "Level(%d)".
  std::string String() const;
  // SinkLevel is the level on the structured sink: -4, 0, 4, 8, 12; 0 for any other number.
  int SinkLevel() const;
  friend constexpr auto operator<=>(Level, Level) = default;

 private:
  int32_t v_;
};
inline constexpr Level DEBUG{0};
inline constexpr Level INFO{1};
inline constexpr Level WARN{2};
inline constexpr Level ERROR{3};
inline constexpr Level FATAL{4};

// Record is one finished record as the structured sink receives it.
struct Record {
  base::Time Time;
  std::string Message;
  int Level = 0;  // on the sink's scale (SinkLevel)
  std::source_location Location;
  std::vector<std::pair<std::string, rer_over::pkg::logs::Value>> Attrs;
};

// Handler is a structured sink.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error Handle(const Record& record) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// DefaultHandler is the process-wide default structured sink: until SetDefaultHandler replaces it,
// one that writes each record through the service logger (rer-over/pkg/logs) at the matching
// level, with its location and attributes. SetDefaultHandler(nullptr) restores that one. A logger
// keeps the handler it was made with.
HandlerPtr DefaultHandler();
void SetDefaultHandler(HandlerPtr handler);

// Format is the format of an f-form call; it records where the call is written.
struct Format {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& s, std::source_location where = std::source_location::current()) : Text(s), Where(where) {}
  std::string_view Text;
  std::source_location Where;
};

// First is the first value of a plain-form call; it records where the call is written.
struct First {
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, First>)
  First(const T& v, std::source_location where = std::source_location::current()) : Arg(v), Where(where) {}
  base::FmtArg Arg;
  std::source_location Where;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
class DepthLogger;
using DepthLoggerPtr = std::shared_ptr<DepthLogger>;

// Logger is the logging interface. Print and Printf are what an implementation provides; the
// level forms build on them. Fatal and Fatalf end the process with status 1 after the record
// (also when the level suppresses it).
class Logger {
 public:
  virtual ~Logger() = default;

  // Print writes a record whose message is the values one after another, with a blank between
  // two neighbours only when neither is a string; Printf one whose message is the format applied
  // to them. Nothing is built when the level suppresses the record.
  virtual void Print(Level level, std::span<const base::FmtArg> values, const std::source_location& where) = 0;
  virtual void Printf(Level level, std::string_view format, std::span<const base::FmtArg> values,
                      const std::source_location& where) = 0;
  virtual Level GetLevel() const = 0;
  virtual void SetLevel(Level level) = 0;
  virtual LoggerPtr WithContext(const base::Context& ctx) = 0;
  virtual base::Context WithContextFields(const base::Context& ctx, const std::vector<rer_over::pkg::logs::Value>& values) = 0;
  // WithFields adds one attribute per key/value pair: a key that is not a string becomes the
  // empty key, a trailing value without a partner is dropped; with no values, the same logger.
  virtual LoggerPtr WithFields(const std::vector<rer_over::pkg::logs::Value>& values) = 0;

  template <class... A>
  void Debug(First first, const A&... rest) {
    plain(DEBUG, first, rest...);
  }
  template <class... A>
  void Info(First first, const A&... rest) {
    plain(INFO, first, rest...);
  }
  template <class... A>
  void Warn(First first, const A&... rest) {
    plain(WARN, first, rest...);
  }
  template <class... A>
  void Error(First first, const A&... rest) {
    plain(ERROR, first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatal(First first, const A&... rest) {
    plain(FATAL, first, rest...);
    exitProcess();
  }
  template <class... A>
  void Debugf(Format f, const A&... args) {
    formatted(DEBUG, f, args...);
  }
  template <class... A>
  void Infof(Format f, const A&... args) {
    formatted(INFO, f, args...);
  }
  template <class... A>
  void Warnf(Format f, const A&... args) {
    formatted(WARN, f, args...);
  }
  template <class... A>
  void Errorf(Format f, const A&... args) {
    formatted(ERROR, f, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... args) {
    formatted(FATAL, f, args...);
    exitProcess();
  }

 private:
  [[noreturn]] static void exitProcess();
  template <class... A>
  void plain(Level level, const First& first, const A&... rest) {
    const std::array<base::FmtArg, 1 + sizeof...(A)> v{first.Arg, base::FmtArg(rest)...};
    Print(level, v, first.Where);
  }
  template <class... A>
  void formatted(Level level, const Format& f, const A&... args) {
    const std::array<base::FmtArg, sizeof...(A)> v{base::FmtArg(args)...};
    Printf(level, f.Text, v, f.Where);
  }
};

// DepthLogger is a Logger that also carries a call depth. The location of a record is taken where
// the logging call is written, so the depth only tells how far a wrapper sits from its caller; a
// wrapper passes its caller's Format or First on.
class DepthLogger : public Logger {
 public:
  virtual int Depth() const = 0;
  virtual DepthLoggerPtr WithDepth(int depth) = 0;
};

class SlogLogger;
using SlogOption = std::function<void(SlogLogger&)>;

// SlogLogger is the DepthLogger over a structured sink. Its level is atomic; everything else is
// fixed once made (the With operations return copies), so one is shared freely between tasks.
class SlogLogger final : public DepthLogger, public std::enable_shared_from_this<SlogLogger> {
 public:
  SlogLogger(HandlerPtr handler, Level level, int depth,
             std::vector<std::pair<std::string, rer_over::pkg::logs::Value>> attrs);

  void Print(Level level, std::span<const base::FmtArg> values, const std::source_location& where) override;
  void Printf(Level level, std::string_view format, std::span<const base::FmtArg> values,
              const std::source_location& where) override;
  Level GetLevel() const override { return Level(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) override { level_.store(level.Value(), std::memory_order_relaxed); }
  LoggerPtr WithContext(const base::Context& ctx) override;
  base::Context WithContextFields(const base::Context& ctx, const std::vector<rer_over::pkg::logs::Value>& values) override;
  LoggerPtr WithFields(const std::vector<rer_over::pkg::logs::Value>& values) override;
  int Depth() const override { return depth_; }
  DepthLoggerPtr WithDepth(int depth) override;

  // The option functions of NewSlogLogger may change these.
  void SetHandler(HandlerPtr handler) { handler_ = std::move(handler); }
  // Clock is where record times come from; the real clock when null.
  void SetClock(const base::Clock* clock) { clock_ = clock; }

 private:
  void emit(Level level, std::string message, const std::source_location& where);

  HandlerPtr handler_;
  std::atomic<int32_t> level_;
  int depth_;
  std::vector<std::pair<std::string, rer_over::pkg::logs::Value>> attrs_;
  const base::Clock* clock_ = nullptr;
};

// NewSlogLogger is a SlogLogger over the default handler of the moment, at INFO, depth 0, without
// attributes, after the options in order.
DepthLoggerPtr NewSlogLogger(std::vector<SlogOption> opts = {});
SlogOption WithHandler(HandlerPtr handler);
SlogOption WithLevel(Level level);

// CraftLogger carries the debug gate over a DepthLogger.
class CraftLogger {
 public:
  explicit CraftLogger(DepthLoggerPtr raw);
  // Debugable calls build and logs its text at DEBUG, under the context, only when the logger is
  // at DEBUG; without build it does nothing.
  void Debugable(const base::Context& ctx, const std::function<std::string()>& build,
                 std::source_location where = std::source_location::current()) const;
  // Debugable without a context, for callers that have none at hand.
  void Debugable(const std::function<std::string()>& build,
                 std::source_location where = std::source_location::current()) const;
  // SetLevel sets the level of both loggers (the inner one is a copy made at construction).
  void SetLevel(Level level) const {
    raw_->SetLevel(level);
    inner_->SetLevel(level);
  }
  Level GetLevel() const { return inner_->GetLevel(); }
  const DepthLoggerPtr& Raw() const { return raw_; }
  const DepthLoggerPtr& Inner() const { return inner_; }

 private:
  DepthLoggerPtr inner_;  // one frame deeper than raw_
  DepthLoggerPtr raw_;
};
using CraftLoggerPtr = std::shared_ptr<const CraftLogger>;
std::shared_ptr<CraftLogger> NewCraftLogger(DepthLoggerPtr l);

// The two process-wide loggers; replaced atomically, read without a lock.
DepthLoggerPtr BusinessLogger();
// SetLogger installs the business logger; null puts a fresh SlogLogger back.
void SetLogger(DepthLoggerPtr l);
CraftLoggerPtr FrameworkLogger();
// SetFramework installs a CraftLogger over l as the framework logger; null puts a fresh one back.
void SetFramework(DepthLoggerPtr l);

// Warnf and Errorf write through the business logger; the record's location is their caller.
template <class... A>
void Warnf(Format f, const A&... args) {
  auto l = BusinessLogger();
  l->WithDepth(l->Depth() + 1)->Warnf(f, args...);
}
template <class... A>
void Errorf(Format f, const A&... args) {
  auto l = BusinessLogger();
  l->WithDepth(l->Depth() + 1)->Errorf(f, args...);
}

}  // namespace unified_tracing::sdk::log

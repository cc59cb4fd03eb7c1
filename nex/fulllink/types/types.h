// The log vocabulary shared by the full-link logger and its sinks: levels, reserved keys, the field
// value a record carries, and the two output interfaces (LogSink, WriteSyncer).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace nex::fulllink::types {

// Level is a signed 8-bit log level: the structured logger's levels plus TRACE at -2.
using Level = int8_t;
inline constexpr Level TraceLevel = -2;
inline constexpr Level DebugLevel = -1;
inline constexpr Level InfoLevel = 0;
inline constexpr Level WarnLevel = 1;
inline constexpr Level ErrorLevel = 2;
inline constexpr Level DPanicLevel = 3;
inline constexpr Level PanicLevel = 4;
inline constexpr Level FatalLevel = 5;

// LevelName is the upper-case name of a known level (TRACE..FATAL), empty for any other value.
std::string_view LevelName(Level l);
// String is the level's text form: the name, or "LEVEL(%d)" for an unknown value.
std::string String(Level l);

// The keys the logger and the sink write themselves.
inline constexpr std::string_view ReservedKeys[] = {"time",   "level",      "msg",    "traceid",
                                                    "spanid", "_truncated", "caller", "_safe_"};
bool IsReservedKey(std::string_view key);

// JSONMarshaler is a record that encodes itself as one JSON value.
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual void AppendJSON(std::string& out) const = 0;
};

// Bytes is a byte string (as opposed to a text).
struct Bytes {
  std::string data;
};
using StringMap = std::map<std::string, std::string>;

class Value;
// A context valuer resolves a field from the request context when the record is written.
using CtxValuerFn = std::function<Value(const base::Context&)>;
struct FmtMsg;

// Value is one item of a record's alternating key/value list.
class Value {
 public:
  enum class Kind {
    Absent,
    String,
    Bytes,
    Int,
    Uint,
    Float,
    Bool,
    Error,
    StringMap,
    Duration,
    JSON,
    CtxValuer,
    FmtMsg
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) {
    if (v) v_ = std::string(v);
  }
  Value(Bytes v) : v_(std::move(v)) {}
  Value(bool v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(base::Error v) {
    if (v) v_ = std::move(v);
  }
  Value(StringMap v) : v_(std::make_shared<const StringMap>(std::move(v))) {}
  Value(base::Duration v) : v_(v) {}
  Value(std::shared_ptr<const JSONMarshaler> v) {
    if (v) v_ = std::move(v);
  }
  Value(CtxValuerFn fn) {
    if (fn) v_ = std::make_shared<const CtxValuerFn>(std::move(fn));
  }
  Value(std::shared_ptr<const FmtMsg> v) {
    if (v) v_ = std::move(v);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsAbsent() const { return kind() == Kind::Absent; }
  bool IsString() const { return kind() == Kind::String; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const std::string& AsBytes() const { return std::get<Bytes>(v_).data; }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }
  const StringMap& AsStringMap() const { return *std::get<std::shared_ptr<const StringMap>>(v_); }
  base::Duration AsDuration() const { return std::get<base::Duration>(v_); }
  const JSONMarshaler& AsJSON() const { return *std::get<std::shared_ptr<const JSONMarshaler>>(v_); }
  const CtxValuerFn& AsCtxValuer() const { return *std::get<std::shared_ptr<const CtxValuerFn>>(v_); }
  const FmtMsg& AsFmtMsg() const { return *std::get<std::shared_ptr<const FmtMsg>>(v_); }

  // IsEmpty: an empty text, an empty byte string or an empty text-to-text map.
  bool IsEmpty() const;

 private:
  std::variant<std::monostate, std::string, Bytes, int64_t, uint64_t, double, bool, base::Error,
               std::shared_ptr<const StringMap>, base::Duration, std::shared_ptr<const JSONMarshaler>,
               std::shared_ptr<const CtxValuerFn>, std::shared_ptr<const FmtMsg>>
      v_;
};

// FmtMsg is a message formatted printf-style only once the record passes the filters.
struct FmtMsg {
  std::string format;
  std::vector<Value> args;
  const std::string& GetFormat() const { return format; }
  // Format formats the arguments printf-style (Go verbs); arguments without a plain value print as
  // absent.
  std::string Format() const;
};

// WriteSyncer receives finished lines. A writer that can also be closed implements base::Closer.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual base::Error Sync() = 0;
  // Write returns the count of bytes taken and an error.
  virtual std::pair<size_t, base::Error> Write(std::string_view line) = 0;
};

// LogSink encodes a record and hands it to its writer.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual base::Error Close() = 0;
  virtual std::string GetName() const = 0;
  // Log writes one record; kvs alternates keys and values.
  virtual void Log(Level lvl, std::string_view msg, std::span<const Value> kvs) = 0;
  virtual base::Error Sync() = 0;
  virtual std::shared_ptr<LogSink> WithName(std::string_view name) = 0;
  virtual std::shared_ptr<types::WriteSyncer> WriteSyncer() = 0;
};

}  // namespace nex::fulllink::types

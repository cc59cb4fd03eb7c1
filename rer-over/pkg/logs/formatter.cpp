#include "rer-over/pkg/logs/formatter.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <set>
#include <tuple>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::logs {

namespace {

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// prefixFieldClashes moves fields whose keys the format writes itself to "fields.<key>".
void prefixFieldClashes(Fields& data, std::string_view timeKey, bool hasCaller) {
  auto move = [&](std::string_view key) {
    auto it = data.find(key);
    if (it == data.end()) return;
    Value v = std::move(it->second);
    data.erase(it);
    data.insert_or_assign("fields." + std::string(key), std::move(v));
  };
  move(timeKey);
  move("msg");
  move("level");
  move(ReservedErrorKey);
  if (hasCaller) {
    move("func");
    move("file");
  }
}

void appendKeyValue(std::string& out, size_t start, std::string_view key, std::string_view value) {
  if (out.size() > start) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  AppendTextValue(out, value);
}

int levelColor(EntryLevel level) {
  switch (level) {
    case EntryLevel::Debug:
    case EntryLevel::Trace:
      return 37;
    case EntryLevel::Warn:
      return 33;
    case EntryLevel::Error:
    case EntryLevel::Fatal:
    case EntryLevel::Panic:
      return 31;
    default:
      return 36;
  }
}

// appendJSON encodes one value the way the system's JSON encoder does; a value that JSON cannot
// hold fails.
base::Error appendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      out += "null";
      return {};
    case Value::Kind::String:
      base::json::AppendString(out, v.AsString());
      return {};
    case Value::Kind::Int:
      out += base::FormatInt(v.AsInt());
      return {};
    case Value::Kind::Uint:
      out += std::to_string(v.AsUint());
      return {};
    case Value::Kind::Float: {
      const double f = v.AsFloat();
      const int bits = v.IsFloat32() ? 32 : 64;
      if (!std::isfinite(f)) {
        return base::Errorf("json: unsupported value: %s", base::FormatFloat(f, 'g', -1, bits));
      }
      base::json::AppendFloat(out, f, bits);
      return {};
    }
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::Error:
      base::json::AppendString(out, v.AsError().Text());
      return {};
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        base::json::AppendString(out, k);
        out.push_back(':');
        if (base::Error err = appendJSON(out, e)) return err;
      }
      out.push_back('}');
      return {};
    }
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (base::Error err = appendJSON(out, e)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::Function:
      return base::New("json: unsupported type: func()");
  }
  return {};
}

// encodeObject writes the members in ascending key order and a line feed; nothing is left in out
// when a value cannot be encoded.
base::Error encodeObject(const Fields& data, std::string& out) {
  const size_t start = out.size();
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendString(out, k);
    out.push_back(':');
    if (base::Error err = appendJSON(out, v)) {
      out.resize(start);
      return base::Errorf("failed to marshal fields to JSON, %w", err);
    }
  }
  out += "}\n";
  return {};
}

const std::set<std::string, std::less<>>& standardFields() {
  static const std::set<std::string, std::less<>> keys{"time",
                                                       "level",
                                                       "msg",
                                                       "func",
                                                       "file",
                                                       "request_id",
                                                       "status_code",
                                                       "grpc_status",
                                                       "upstream",
                                                       "kind",
                                                       "cost_ms",
                                                       "host",
                                                       "server_url",
                                                       "server_method",
                                                       "args",
                                                       "remote_addr",
                                                       "remote_server",
                                                       "traceid",
                                                       "referer",
                                                       "error_code",
                                                       "extra",
                                                       "upstream_response_time",
                                                       "upstream_connect_time",
                                                       "process_name"};
  return keys;
}

std::string_view resolveLevel(EntryLevel level) {
  switch (level) {
    case EntryLevel::Panic:
      return "PANIC";
    case EntryLevel::Fatal:
      return "FATAL";
    case EntryLevel::Error:
      return "ERROR";
    case EntryLevel::Warn:
      return "WARN";
    case EntryLevel::Info:
      return "INFO";
    case EntryLevel::Debug:
      return "DEBUG";
    case EntryLevel::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

void rename(Fields& top, std::string_view from, std::string_view to) {
  auto it = top.find(from);
  if (it == top.end()) return;
  Value v = std::move(it->second);
  top.erase(it);
  top.insert_or_assign(std::string(to), std::move(v));
}

}  // namespace

std::pair<std::string, std::string> CallerPrettyfier(const Caller& caller) {
  return {caller.function, base::Sprintf("@%s:%d", caller.file, caller.line)};
}

void AppendTextValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!bareChar(c)) {
      base::AppendQuote(out, value);
      return;
    }
  }
  out.append(value);
}

std::string ParseErrorCode(const base::Error& err) {
  base::Error cur = err;
  while (cur) {
    if (const auto* coder = dynamic_cast<const ErrorCoder*>(cur.Value())) return coder->Code();
    std::vector<base::Error> causes = cur.Unwrap();
    if (causes.size() != 1) break;
    cur = causes[0];
  }
  return "unknown";
}

bool TextFormatter::colored(const Entry& entry) {
  if (colors_ != Colors::Detect) return colors_ == Colors::Always;
  std::call_once(once_, [&] {
    const int fd = entry.logger ? entry.logger->OutputFd() : -1;
    terminal_ = fd >= 0 && ::isatty(fd) == 1;
  });
  return terminal_;
}

base::Error TextFormatter::Format(const Entry& entry, std::string& out) {
  Fields data = entry.data;
  prefixFieldClashes(data, "time", entry.HasCaller());
  const std::string ts = base::FormatRFC3339(entry.time);
  std::string fn, file;
  if (entry.caller) std::tie(fn, file) = CallerPrettyfier(*entry.caller);

  if (colored(entry)) {
    const int color = levelColor(entry.level);
    const std::string levelText = base::ToUpper(EntryLevelName(entry.level));
    std::string_view msg = entry.message;
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    std::string caller;
    if (entry.caller) caller = file.empty() ? fn : fn.empty() ? file : file + " " + fn;
    out += base::Sprintf("\x1b[%dm%-7s\x1b[0m[%s]%s %-44s ", color, levelText, ts, caller, msg);
    for (const auto& [k, v] : data) {
      out += base::Sprintf(" \x1b[%dm%s\x1b[0m=", color, k);
      AppendTextValue(out, v.Text());
    }
    out.push_back('\n');
    return {};
  }

  const size_t start = out.size();
  appendKeyValue(out, start, "time", ts);
  appendKeyValue(out, start, "level", EntryLevelName(entry.level));
  if (!entry.message.empty()) appendKeyValue(out, start, "msg", entry.message);
  if (!entry.err.empty()) appendKeyValue(out, start, ReservedErrorKey, entry.err);
  if (entry.caller) {
    if (!fn.empty()) appendKeyValue(out, start, "func", fn);
    if (!file.empty()) appendKeyValue(out, start, "file", file);
  }
  for (const auto& [k, v] : data) appendKeyValue(out, start, k, v.Text());
  out.push_back('\n');
  return {};
}

base::Error JSONFormatter::Format(const Entry& entry, std::string& out) {
  Fields data;
  for (const auto& [k, v] : entry.data) {
    data.emplace(k, v.IsError() ? Value(v.AsError().Text()) : v);
  }
  prefixFieldClashes(data, "timestamp", entry.HasCaller());
  if (!entry.err.empty()) data.insert_or_assign(std::string(ReservedErrorKey), entry.err);
  data.insert_or_assign("timestamp", base::FormatRFC3339(entry.time));
  data.insert_or_assign("msg", entry.message);
  data.insert_or_assign("level", std::string(EntryLevelName(entry.level)));
  if (entry.caller) {
    auto [fn, file] = CallerPrettyfier(*entry.caller);
    if (!fn.empty()) data.insert_or_assign("func", std::move(fn));
    if (!file.empty()) data.insert_or_assign("file", std::move(file));
  }
  return encodeObject(data, out);
}

base::Error PriStdJSONFormatter::Format(const Entry& entry, std::string& out) {
  Fields top;
  Value::Map extra;
  const bool ownRequestID = entry.HasField("request_id");
  const bool ownErrorCode = entry.HasField("error_code");
  for (const auto& [k, v] : entry.data) {
    Value val = v;
    if (v.IsError()) {
      // A record's own "error_code" or "request_id" field wins over the derived one.
      if (k == "err" && !ownErrorCode) top.insert_or_assign("error_code", ParseErrorCode(v.AsError()));
      val = Value(v.AsError().Text());
    }
    if (standardFields().contains(k)) {
      if (k == "traceid" && !ownRequestID) top.insert_or_assign("request_id", val);
      top.insert_or_assign(k, std::move(val));
    } else {
      extra.insert_or_assign(k, std::move(val));
    }
  }
  if (auto node = top.extract(std::string("extra"))) extra.insert_or_assign("extra", std::move(node.mapped()));
  if (!extra.empty()) top.insert_or_assign("extra", Value(std::move(extra)));
  if (!entry.err.empty()) top.insert_or_assign(std::string(ReservedErrorKey), entry.err);
  top.insert_or_assign("time", base::FormatRFC3339(entry.time, true));
  top.insert_or_assign("msg", entry.message);
  top.insert_or_assign("level", std::string(resolveLevel(entry.level)));
  if (entry.caller) {
    auto [fn, file] = CallerPrettyfier(*entry.caller);
    if (!fn.empty()) top.insert_or_assign("func", std::move(fn));
    if (!file.empty()) top.insert_or_assign("pos", std::move(file));
  }
  if (!top.contains("kind")) top.insert_or_assign("kind", "local");
  rename(top, "file", "pos");
  rename(top, "cost_ms", "cost");
  rename(top, "traceid", "trace_id");
  return encodeObject(top, out);
}

std::shared_ptr<RecordFormatter> TextFormatterInstance() {
  static const std::shared_ptr<RecordFormatter> f = std::make_shared<TextFormatter>();
  return f;
}

std::shared_ptr<RecordFormatter> JSONFormatterInstance() {
  static const std::shared_ptr<RecordFormatter> f = std::make_shared<JSONFormatter>();
  return f;
}

std::shared_ptr<RecordFormatter> PriStdJSONFormatterInstance() {
  static const std::shared_ptr<RecordFormatter> f = std::make_shared<PriStdJSONFormatter>();
  return f;
}

}  // namespace rer_over::pkg::logs

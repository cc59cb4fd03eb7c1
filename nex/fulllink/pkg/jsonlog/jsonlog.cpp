#include "nex/fulllink/pkg/jsonlog/jsonlog.h"

#include <chrono>
#include <cmath>

#include "base/fmt.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/sync.h"

namespace nex::fulllink::pkg::jsonlog {
namespace {

// appendString writes s as a JSON string. Log lines keep <, > and & as they are: they are read by
// people and log tools, never embedded in a page.
void appendString(std::string& out, std::string_view s) { base::json::AppendString(out, s, /*html=*/false); }

void appendInt(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (v < 0) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

// civilFromDays turns days since 1970-01-01 into a proleptic Gregorian date.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, std::string_view in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = static_cast<uint8_t>(in[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
  out.push_back(kB64[(v >> 18) & 63]);
  out.push_back(kB64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
  out.push_back('=');
}

void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
  } else if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    base::AppendFloat(out, f, 'f', -1);
  }
}

bool writable(types::Level l) {
  switch (l) {
    case types::TraceLevel:
    case types::DebugLevel:
    case types::InfoLevel:
    case types::WarnLevel:
    case types::ErrorLevel:
    case types::PanicLevel:
    case types::FatalLevel:
      return true;
    default:
      return false;
  }
}

struct core {
  core(std::shared_ptr<types::WriteSyncer> w, const base::Clock* c, const base::Context& lifetime)
      : writer(std::move(w)), clock(c), closing(lifetime) {}
  std::shared_ptr<types::WriteSyncer> writer;
  const base::Clock* clock;
  // Runs the writer's close; it is joined when the last sink sharing the writer goes.
  base::TaskGroup closing;
};

class zlogger : public types::LogSink {
 public:
  zlogger(std::shared_ptr<core> c, std::string name, bool ownsWriter)
      : core_(std::move(c)), name_(std::move(name)), ownsWriter_(ownsWriter) {}

  void Log(types::Level lvl, std::string_view msg, std::span<const types::Value> kvs) override {
    if (!writable(lvl)) return;
    thread_local std::string line;
    line.clear();
    line += "{\"level\":\"";
    line += types::LevelName(lvl);
    line += "\",\"time\":\"";
    AppendTime(line, core_->clock ? core_->clock->Now() : std::chrono::system_clock::now());
    line.push_back('"');
    if (!name_.empty()) {
      line += ",\"logger\":";
      appendString(line, name_);
    }
    line += ",\"msg\":";
    appendString(line, msg);
    for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
      if (!kvs[i].IsString()) continue;
      line.push_back(',');
      appendString(line, kvs[i].AsString());
      line.push_back(':');
      AppendValue(line, kvs[i + 1]);
    }
    line += "}\n";
    core_->writer->Write(line);
  }

  base::Error Sync() override { return core_->writer->Sync(); }

  // Close syncs the writer and, when this sink owns it, closes it; either failure is returned, so
  // that lines lost on the way out are not reported as written.
  base::Error Close() override {
    base::Error syncErr = Sync();
    if (!ownsWriter_) return syncErr;
    auto writer = core_->writer;
    if (!dynamic_cast<base::Closer*>(writer.get())) return syncErr;
    // The writer may hang on a stuck output; give it 5 seconds on a task of its own.
    const base::Signal closed;
    auto closeErr = std::make_shared<base::Error>();
    const bool started = core_->closing.Go([writer, closed, closeErr] {
      *closeErr = dynamic_cast<base::Closer*>(writer.get())->Close();
      closed.Fire();
    });
    if (!started) return syncErr;
    if (!closed.WaitFor(std::chrono::seconds(5))) {
      return base::Join(syncErr, base::New("jsonlog: closing the writer timed out after 5s"));
    }
    return base::Join(syncErr, *closeErr);
  }

  std::string GetName() const override { return name_; }

  std::shared_ptr<types::LogSink> WithName(std::string_view name) override {
    std::string joined = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return std::make_shared<zlogger>(core_, std::move(joined), false);
  }

  std::shared_ptr<types::WriteSyncer> WriteSyncer() override { return ownsWriter_ ? core_->writer : nullptr; }

 private:
  std::shared_ptr<core> core_;
  std::string name_;
  bool ownsWriter_;
};

}  // namespace

void AppendTime(std::string& out, base::Time t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  appendInt(out, y, 4);
  out.push_back('-');
  appendInt(out, m, 2);
  out.push_back('-');
  appendInt(out, d, 2);
  out.push_back('T');
  appendInt(out, sod / 3600, 2);
  out.push_back(':');
  appendInt(out, sod / 60 % 60, 2);
  out.push_back(':');
  appendInt(out, sod % 60, 2);
  if (frac != 0) {
    out.push_back('.');
    std::string digits;
    appendInt(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out.push_back('Z');
}

void AppendValue(std::string& out, const types::Value& v) {
  using K = types::Value::Kind;
  switch (v.kind()) {
    case K::Absent:
      out += "null";
      break;
    case K::String:
      appendString(out, v.AsString());
      break;
    case K::Bytes:
      out.push_back('"');
      appendBase64(out, v.AsBytes());
      out.push_back('"');
      break;
    case K::Int:
      appendInt(out, v.AsInt(), 1);
      break;
    case K::Uint:
      out += std::to_string(v.AsUint());
      break;
    case K::Float:
      appendFloat(out, v.AsFloat());
      break;
    case K::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case K::Error:
      appendString(out, v.AsError().Text());
      break;
    case K::StringMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.AsStringMap()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, k);
        out.push_back(':');
        appendString(out, val);
      }
      out.push_back('}');
      break;
    }
    case K::Duration:
      appendFloat(out, std::chrono::duration<double>(v.AsDuration()).count());
      break;
    case K::JSON:
      v.AsJSON().AppendJSON(out);
      break;
    case K::FmtMsg:
      appendString(out, v.AsFmtMsg().Format());
      break;
    case K::CtxValuer:
      out += "null";
      break;
  }
}

std::shared_ptr<types::LogSink> NewJSONLogger(std::shared_ptr<types::WriteSyncer> writer,
                                              const base::Clock* clock, const base::Context& lifetime) {
  auto c = std::make_shared<core>(std::move(writer), clock, lifetime);
  return std::make_shared<zlogger>(std::move(c), "", true);
}

}  // namespace nex::fulllink::pkg::jsonlog

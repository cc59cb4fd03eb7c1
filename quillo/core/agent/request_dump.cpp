#include "quillo/core/agent/request_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::agent {

namespace {

bool maskedDumpHeader(std::string_view name) {
  return name == "Authorization" || name == "Cookie" || name == "X-Qvo-Accesstoken";
}

// parseDumpDate reads "YYYY-MM-DD" as a real calendar date.
std::optional<std::chrono::year_month_day> parseDumpDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// appendDumpLine writes data whole; the errno of a failed write, else 0.
int appendDumpLine(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = base::fs::RetryEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

JSONLBackendRequestDumper::JSONLBackendRequestDumper(std::string path, const base::Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &base::RealClock()) {
  if (base::TrimSpace(path_).empty()) return;
  dir_ = base::fs::Dir(path_);
  const std::string name = base::fs::Base(path_);
  const std::string ext = base::fs::Ext(name);
  if (ext.empty()) {
    prefix_ = name + "-";
    suffix_ = ".jsonl";
  } else {
    prefix_ = name.substr(0, name.size() - ext.size()) + "-";
    suffix_ = ext;
  }
}

std::string JSONLBackendRequestDumper::dailyPath(base::Time t) const {
  return base::fs::Join({dir_, prefix_ + base::FormatDate(t) + suffix_});
}

std::optional<std::string> JSONLBackendRequestDumper::dateOf(std::string_view name) const {
  if (name.size() < prefix_.size() + suffix_.size() || !name.starts_with(prefix_) || !name.ends_with(suffix_))
    return std::nullopt;
  std::string_view date = name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
  if (!parseDumpDate(date)) return std::nullopt;
  return std::string(date);
}

base::Error JSONLBackendRequestDumper::Dump(const base::Context& ctx, const http::Request& req,
                                            std::string_view model, std::string_view body) {
  if (base::TrimSpace(path_).empty()) return {};
  const std::string endpoint = req.URL.String();
  if (endpoint.empty()) return base::New("dump request is nil");

  base::json::Writer w;
  w.BeginObject();
  w.Key("timestamp").String(base::FormatRFC3339UTC(clock_->Now(), true));
  w.Key("method").String(req.Method);
  w.Key("endpoint").String(endpoint);
  w.Key("headers").BeginObject();
  for (const auto& [name, values] : req.Headers) {
    w.Key(name).BeginArray();
    for (const auto& v : values) w.String(maskedDumpHeader(name) ? rer_over::pkg::masking::Redacted : v);
    w.EndArray();
  }
  w.EndObject();
  w.Key("model").String(model);
  if (auto md = adk::sandbox::runmeta::FromContext(ctx)) {
    if (!md->SessionID.empty()) w.Key("session_id").String(md->SessionID);
    if (!md->RunID.empty()) w.Key("run_id").String(md->RunID);
  }
  std::string request;
  if (auto err = base::json::AppendCompact(request, body)) return base::Errorf("append dump record: %w", err);
  w.Key("request").RawValue(request);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');

  std::lock_guard g(mu_);
  const std::string file = dailyPath(clock_->Now());
  if (auto err = base::fs::MkdirAll(dir_, base::fs::kPrivateDirMode))
    return base::Errorf("create dump directory: %w", err);
  const int fd = base::fs::RetryEINTR(
      [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::fs::kSecretFileMode); });
  if (fd < 0) return base::Errorf("open dump file: %w", base::PathErr("open", file, errno));
  if (const int code = appendDumpLine(fd, line)) {
    ::close(fd);
    return base::Errorf("append dump record: %w", base::PathErr("write", file, code));
  }
  if (::close(fd) != 0) return base::Errorf("close dump file: %w", base::PathErr("close", file, errno));
  return {};
}

base::Error JSONLBackendRequestDumper::Cleanup() {
  if (base::TrimSpace(path_).empty()) return {};
  std::lock_guard g(mu_);
  auto entries = base::fs::ReadDir(dir_);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return base::Errorf("read dump directory: %w", entries.error());
  }
  auto today = parseDumpDate(base::FormatDate(clock_->Now()));
  if (!today) return {};
  const std::chrono::year_month_day cutoff{std::chrono::sys_days(*today) - std::chrono::days(RequestDumpKeepDays - 1)};
  for (const auto& e : *entries) {
    if (e.IsDir()) continue;
    auto date = dateOf(e.name);
    if (!date || !(*parseDumpDate(*date) < cutoff)) continue;
    if (auto err = base::fs::Remove(base::fs::Join({dir_, e.name})); err && !base::Is(err, base::ErrNotExist))
      return base::Errorf("remove expired dump %q: %w", e.name, err);
  }
  return {};
}

std::shared_ptr<JSONLBackendRequestDumper> NewJSONLBackendRequestDumper(std::string path, const base::Clock* clock) {
  return std::make_shared<JSONLBackendRequestDumper>(std::move(path), clock);
}

}  // namespace quillo::core::agent

#include "quillo/core/applog/plain_logger.h"

#include <cstdio>
#include <ctime>

#include "base/clock.h"

namespace quillo::core::applog {

PlainLogger::PlainLogger() : out_(rer_over::pkg::logs::Stderr()) {}

void PlainLogger::SetOutput(std::shared_ptr<rer_over::pkg::logs::Writer> out) {
  std::lock_guard lk(mu_);
  out_ = std::move(out);
}

std::shared_ptr<rer_over::pkg::logs::Writer> PlainLogger::Output() const {
  std::lock_guard lk(mu_);
  return out_;
}

void PlainLogger::SetPrefix(std::string prefix) {
  std::lock_guard lk(mu_);
  prefix_ = std::move(prefix);
}

std::string PlainLogger::Prefix() const {
  std::lock_guard lk(mu_);
  return prefix_;
}

void PlainLogger::SetMicroseconds(bool on) {
  std::lock_guard lk(mu_);
  micros_ = on;
}

void PlainLogger::Print(std::string_view text) {
  const base::Time now = base::RealClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[48];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lk(mu_);
  if (micros_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    n += std::snprintf(stamp + n, sizeof stamp - n, ".%06lld", static_cast<long long>(us));
  }
  stamp[n++] = ' ';
  std::string line = prefix_;
  line.append(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (out_) (void)out_->Write(line);
}

PlainLogger& StandardPlainLogger() {
  // Never destroyed: other tasks may still print while the process exits.
  static PlainLogger* logger = new PlainLogger();
  return *logger;
}

}  // namespace quillo::core::applog

// ScopedEnv sets or unsets one environment variable for a test and restores it afterwards;
// ScopedTimeZone does the same for TZ and has the C library read it again; GetEnv reads one
// variable, telling unset from empty.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) {
      setenv(key, value, 1);
    } else {
      unsetenv(key);
    }
  }
  // std::nullopt unsets the variable.
  ScopedEnv(const char* key, const std::optional<std::string>& value)
      : ScopedEnv(key, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(key_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(key_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// ScopedTimeZone makes tz (a zone name or a POSIX rule such as "CST-8") the local time zone while
// it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTimeZone() {
    env_.reset();  // the old TZ back first, then read
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

inline std::optional<std::string> GetEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace testsupport

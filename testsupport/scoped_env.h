// ScopedEnv sets or unsets one environment variable for a test and restores it afterwards;
// GetEnv reads one, telling unset from empty.
#pragma once

#include <cstdlib>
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

inline std::optional<std::string> GetEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace testsupport

// ScopedEnv sets or unsets one environment variable for a test and restores it afterwards;
// ScopedEnvSet does so for any number of them, whole families by prefix included; ScopedTimeZone
// does it for TZ and has the C library read it again; GetEnv reads one variable, telling unset from
// empty.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ScopedEnvSet guards the variables a test changes through it; Restore (or its end) puts every one
// back as it was, the latest change first.
class ScopedEnvSet {
 public:
  ScopedEnvSet() = default;
  ~ScopedEnvSet() { Restore(); }
  ScopedEnvSet(const ScopedEnvSet&) = delete;
  ScopedEnvSet& operator=(const ScopedEnvSet&) = delete;

  // Set sets (std::nullopt: unsets) one variable.
  void Set(const char* key, const std::optional<std::string>& value) {
    guards_.push_back(std::make_unique<ScopedEnv>(key, value));
  }
  // UnsetPrefixed unsets every variable whose name starts with one of the prefixes.
  void UnsetPrefixed(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> names;
    for (char** e = ::environ; e && *e; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      for (std::string_view p : prefixes) {
        if (name.starts_with(p)) {
          names.emplace_back(name);
          break;
        }
      }
    }
    // Unset only after the walk: unsetting changes the environment being walked.
    for (const std::string& n : names) Set(n.c_str(), std::nullopt);
  }
  void Restore() {
    while (!guards_.empty()) guards_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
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

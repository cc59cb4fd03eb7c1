// ScopedEnv sets or unsets one environment variable for a test and restores it afterwards, safely
// while other threads of the process read the environment (tests of many suites share a process);
// ScopedEnvSet does so for any number of them, whole families by prefix included; ScopedTimeZone
// does it for TZ and has the C library read it again; GetEnv reads one variable, telling unset from
// empty.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace internal {

// PublishEnv sets (value) or unsets (null) one variable by publishing a whole new environment: the
// C library's setenv grows its array with realloc, which frees the old one while a thread of an
// earlier test in the same process (a log writer reading TZ, a pool) may still be reading it. The
// arrays and entries made here are never freed (they stay reachable, so the leak checker does not
// count them), so a reader sees the environment before or after the change, never freed memory.
inline void PublishEnv(const char* key, const char* value) {
  // Never destroyed either: the environment is read until the process ends.
  static auto* mu = new std::mutex;
  static auto* arrays = new std::vector<std::unique_ptr<char*[]>>;
  static auto* entries = new std::vector<std::unique_ptr<std::string>>;
  std::lock_guard lock(*mu);
  const std::string_view name(key);
  std::vector<char*> next;
  for (char** e = ::environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') continue;
    next.push_back(*e);
  }
  if (value) {
    entries->push_back(std::make_unique<std::string>(std::string(name) + "=" + value));
    next.push_back(entries->back()->data());
  }
  auto array = std::make_unique<char*[]>(next.size() + 1);
  std::copy(next.begin(), next.end(), array.get());
  array[next.size()] = nullptr;
  __atomic_store_n(&::environ, array.get(), __ATOMIC_RELEASE);
  arrays->push_back(std::move(array));
}

}  // namespace internal

// ScopedEnv changes the environment safely while other threads read it (internal::PublishEnv);
// code under test that calls setenv itself goes through the C library's own, unsafe, way.
class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    internal::PublishEnv(key, value);
  }
  // std::nullopt unsets the variable.
  ScopedEnv(const char* key, const std::optional<std::string>& value)
      : ScopedEnv(key, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() { internal::PublishEnv(key_.c_str(), old_ ? old_->c_str() : nullptr); }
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

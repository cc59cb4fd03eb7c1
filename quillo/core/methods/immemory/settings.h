// The IM-compaction policy in force, shared by immemory/compact and the policy watchers that
// change it while the server runs.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "quillo/core/methods/immemory/handlers.h"

namespace quillo::core::methods::immemory {

// Settings holds the current CompactSettings; a request reads them once, when it is decoded.
class Settings {
 public:
  Settings() = default;
  explicit Settings(CompactSettings initial) : cur_(std::move(initial)) {}

  CompactSettings Current() const {
    std::shared_lock g(mu_);
    return cur_;
  }
  void Set(CompactSettings s) {
    std::unique_lock g(mu_);
    cur_ = std::move(s);
  }
  // SetIMMemoryCompactConfig is Set in the form the policy watchers hand a setting over.
  void SetIMMemoryCompactConfig(int64_t threshold, std::string provider, std::string model) {
    Set({.TokenThreshold = threshold, .Provider = std::move(provider), .Model = std::move(model)});
  }

 private:
  mutable std::shared_mutex mu_;
  CompactSettings cur_;
};

}  // namespace quillo::core::methods::immemory

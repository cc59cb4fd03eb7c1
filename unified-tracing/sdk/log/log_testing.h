// RecordingHandler keeps the records of the SDK loggers made over it, for tests of every package.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::log::testing {

class RecordingHandler final : public Handler {
 public:
  base::Error Handle(const Record& r) override {
    std::lock_guard l(mu_);
    records_.push_back(r);
    return {};
  }
  std::vector<Record> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.Message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// ScopedBusinessLog points the business logger (Warnf, Errorf) at a recording sink for the life of
// the scope, then puts a fresh default one back.
class ScopedBusinessLog {
 public:
  ScopedBusinessLog() : sink_(std::make_shared<RecordingHandler>()) { SetLogger(NewSlogLogger({WithHandler(sink_)})); }
  ~ScopedBusinessLog() { SetLogger(nullptr); }
  ScopedBusinessLog(const ScopedBusinessLog&) = delete;
  ScopedBusinessLog& operator=(const ScopedBusinessLog&) = delete;
  std::vector<std::string> Messages() const { return sink_->Messages(); }
  std::vector<Record> Records() const { return sink_->Records(); }

 private:
  std::shared_ptr<RecordingHandler> sink_;
};

}  // namespace unified_tracing::sdk::log::testing

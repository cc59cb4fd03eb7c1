// What the tests of the HTTP client, its dumpers and the masking package share: a capture of the
// log records as JSON documents. Test code only.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"

namespace rer_over::pkg::httpclient::core::testing {

class MemoryLog : public logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    records_.emplace_back(bytes);
    return {};
  }
  std::vector<nlohmann::json> Records() const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) out.push_back(base::json::Parse(r).value_or(nlohmann::json()));
    return out;
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    std::string all;
    for (const auto& r : records_) all += r;
    return all;
  }
  void Clear() {
    std::lock_guard l(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// CaptureLog sets the process logger up once as JSON at the given level and routes its records
// into memory for the life of the guard.
class CaptureLog {
 public:
  explicit CaptureLog(std::string_view level = "INFO") {
    static std::once_flag once;
    std::call_once(once, [] {
      logs::Config cfg;
      cfg.Level = "INFO";
      cfg.Format = "json";
      cfg.BaseName = "test";
      logs::MustSetup(cfg);
    });
    logs::SetLevel(level);
    out_ = std::make_shared<MemoryLog>();
    logs::StandardLogger().SetOutput(out_);
  }
  ~CaptureLog() {
    logs::StandardLogger().SetOutput(logs::Stderr());
    logs::SetLevel("INFO");
  }
  MemoryLog& log() { return *out_; }

 private:
  std::shared_ptr<MemoryLog> out_;
};

}  // namespace rer_over::pkg::httpclient::core::testing

// Test code only: a recorder that keeps every metric call as one line, "kind name label...", with
// the values beside.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::telemetry {

class RecordingRecorder : public Recorder {
 public:
  struct Call {
    std::string Line;  // "counter app_server_x label1 label2"
    double Value = 0;
  };
  void AddCounter(std::string_view name, double v, const std::vector<std::string>& l) override {
    add("counter", name, v, l);
  }
  void ObserveHistogram(std::string_view name, double v, const std::vector<std::string>& l) override {
    add("histogram", name, v, l);
  }
  void SetGauge(std::string_view name, double v, const std::vector<std::string>& l) override {
    add("gauge", name, v, l);
  }
  // Lines takes the lines recorded so far; withValues puts each value after the name.
  std::vector<std::string> Lines(bool withValues = false) {
    std::vector<std::string> out;
    for (auto& c : Take()) {
      if (!withValues) {
        out.push_back(std::move(c.Line));
        continue;
      }
      const size_t afterName = c.Line.find(' ', c.Line.find(' ') + 1);
      std::string value = " " + base::Sprintf("%v", c.Value);
      out.push_back(afterName == std::string::npos ? c.Line + value : c.Line.insert(afterName, value));
    }
    return out;
  }
  std::vector<Call> Take() {
    std::lock_guard g(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string_view kind, std::string_view name, double v, const std::vector<std::string>& labels) {
    std::string line = std::string(kind) + " " + std::string(name);
    for (const auto& l : labels) line += " " + l;
    std::lock_guard g(mu_);
    calls_.push_back({std::move(line), v});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace quillo::core::telemetry

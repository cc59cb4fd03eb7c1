// SDKRecorder shows the app server's metrics recorder to the sandbox packages as their Recorder:
// each sample is forwarded to the held recorder, or dropped when none is held.
#pragma once

#include <memory>

#include "adk/sandbox/telemetry/telemetry.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::telemetry {

class SDKRecorder final : public adk::sandbox::telemetry::Recorder {
 public:
  // The recorder is borrowed: it must outlive this one (or be held by the shared form below).
  explicit SDKRecorder(telemetry::Recorder* r) : r_(r) {}
  explicit SDKRecorder(std::shared_ptr<telemetry::Recorder> r) : owned_(std::move(r)), r_(owned_.get()) {}
  void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) override {
    if (r_) r_->AddCounter(name, value, labels);
  }
  void ObserveHistogram(std::string_view name, double value, const std::vector<std::string>& labels) override {
    if (r_) r_->ObserveHistogram(name, value, labels);
  }
  void SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) override {
    if (r_) r_->SetGauge(name, value, labels);
  }

 private:
  std::shared_ptr<telemetry::Recorder> owned_;
  telemetry::Recorder* r_ = nullptr;
};

}  // namespace quillo::core::telemetry

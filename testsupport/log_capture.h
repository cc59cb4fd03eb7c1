// CaptureLog returns the JSON lines the process logger writes while fn runs: the logger is set up
// once (JSON, level INFO, to standard error) and standard error is captured around fn. Tests that
// use it link the logging package.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rer-over/pkg/logs/logs.h"

namespace testsupport {

inline std::string CaptureLog(const std::function<void()>& fn) {
  static const bool setUp = [] {
    rer_over::pkg::logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "INFO";
    (void)rer_over::pkg::logs::Setup(&cfg);
    return true;
  }();
  (void)setUp;
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport

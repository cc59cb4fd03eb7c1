// CaptureLog returns the JSON lines the process logger writes while fn runs: the logger is set up
// (JSON, level INFO, to standard error) and standard error is captured around fn. A test before, in
// the same process, may have reset the logger or set up another: then it is set up again. Tests
// that use it link the logging package.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/logs.h"

namespace testsupport {

inline std::string CaptureLog(const std::function<void()>& fn) {
  // Set up again only when the current logger is not the one set up here last, so that a test's
  // reference to the current logger, taken before the call, stays good.
  static const rer_over::pkg::logs::Logger* mine = nullptr;
  if (&rer_over::pkg::logs::Current() != mine) {
    rer_over::pkg::logs::ResetForTesting();
    rer_over::pkg::logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "INFO";
    (void)rer_over::pkg::logs::Setup(&cfg);
    mine = &rer_over::pkg::logs::Current();
  }
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport

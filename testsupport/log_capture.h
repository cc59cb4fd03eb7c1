// CaptureLog returns the JSON lines the process logger writes while fn runs: the logger is set up
// (JSON, level INFO, to standard error) and standard error is captured around fn. A test before, in
// the same process, may have reset the logger or set up another: then it is set up again. Tests
// that use it link the logging package.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"

namespace testsupport {

inline std::string CaptureLog(const std::function<void()>& fn) {
  namespace logs = rer_over::pkg::logs;
  // Set up again only when the current logger is not the one set up here last, so that a test's
  // reference to the current logger, taken before the call, stays good; a test may still have
  // pointed the standard logger elsewhere, or changed its format or level, and not put them back.
  static const logs::Logger* mine = nullptr;
  if (&logs::Current() != mine) {
    logs::ResetForTesting();
    logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "INFO";
    (void)logs::Setup(&cfg);
    mine = &logs::Current();
  } else {
    logs::StandardLogger().SetOutput(logs::Stderr());
    logs::StandardLogger().SetFormatter(logs::JSONFormatterInstance());
    logs::StandardLogger().SetLevel(logs::EntryLevel::Info);
  }
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport

// Helpers shared by the tests of the configuration packages: a capture of the process log as
// (level, message) pairs.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"

namespace rer_over::configcenter::configs::testing {

using Records = std::vector<std::pair<std::string, std::string>>;

// LogCapture routes the process log into memory for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    pkg::logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "debug";
    pkg::logs::MustSetup(cfg);
    pkg::logs::SetLevel("debug");
    // A test before, in the same process, may have set the logger up first in another format.
    pkg::logs::StandardLogger().SetFormatter(pkg::logs::JSONFormatterInstance());
    pkg::logs::StandardLogger().SetOutput(out_);
  }
  ~LogCapture() { pkg::logs::StandardLogger().SetOutput(pkg::logs::Stderr()); }

  // Logged returns the records, optionally of one level ("error", "warning", "info").
  Records Logged(std::string_view level = "") const {
    Records got;
    for (const auto& r : out_->Records()) {
      auto parsed = base::json::Parse(r);
      if (!parsed) continue;
      const nlohmann::json& j = *parsed;
      if (level.empty() || base::json::TextMember(j, "level") == level)
        got.emplace_back(base::json::TextMember(j, "level"), base::json::TextMember(j, "msg"));
    }
    return got;
  }
  std::vector<std::string> Messages(std::string_view level = "") const {
    std::vector<std::string> out;
    for (auto& [l, m] : Logged(level)) out.push_back(m);
    return out;
  }

 private:
  std::shared_ptr<pkg::logs::testing::MemoryWriter> out_ =
      std::make_shared<pkg::logs::testing::MemoryWriter>();
};

}  // namespace rer_over::configcenter::configs::testing

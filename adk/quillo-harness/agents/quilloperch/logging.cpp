#include "adk/quillo-harness/agents/quilloperch/logging.h"

#include <mutex>

#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace logs = rer_over::pkg::logs;

namespace internal {

logs::Config harnessLogConfig(std::string_view dir, std::string_view level) {
  logs::Config cfg = logs::ConfigFromEnv();
  cfg.BaseName = "quillo-harness";
  if (!dir.empty()) cfg.Dir = std::string(dir);
  if (!level.empty()) cfg.Level = base::ToUpper(level);
  return cfg;
}

}  // namespace internal

void SetupLogging(const base::Context& lifetime, std::string_view dir, std::string_view level) {
  static std::once_flag once;
  std::call_once(once, [&] {
    logs::Config cfg = internal::harnessLogConfig(dir, level);
    cfg.Lifetime = lifetime;
    logs::MustSetup(std::move(cfg));
  });
}

}  // namespace adk::quillo_harness::agents::quilloperch

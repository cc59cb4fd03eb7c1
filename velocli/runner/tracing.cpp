#include "velocli/runner/tracing.h"

#include <cstdio>
#include <cstdlib>

#include "rer-over/pkg/logs/logs.h"

namespace velocli::runner {

void init_tracing() {
  namespace logs = rer_over::pkg::logs;
  logs::Config cfg = logs::ConfigFromEnv();
  const char* level = std::getenv("ZLOG_LEVEL");
  if (level == nullptr || *level == '\0') cfg.Level = std::string(logs::ErrorLevel);
  cfg.Dir.clear();  // standard error, whatever ZLOG_DIR says: standard output is the protocol's
  cfg.Format = "text";
  if (auto err = logs::Setup(&cfg)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace velocli::runner

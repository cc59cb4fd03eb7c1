#include "rer-over/pkg/deployenv/deployenv.h"

#include <cstdlib>

#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::deployenv {

std::string Local() {
  const char* raw = std::getenv("DEPLOY_ENV");
  const std::string value = raw ? raw : "";
  const std::string_view env = base::TrimSpace(value);
  if (env.empty()) return Public;
  if (env == Public || env == Private) return std::string(env);
  logs::Warnf("invalid deploy env: %s, using default public", value);
  return Public;
}

}  // namespace rer_over::pkg::deployenv

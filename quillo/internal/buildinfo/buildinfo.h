// Build information: the artifact version, source revision and build time stamped in by the build,
// and the agent-runtime API keys, which are build settings and never live in source.
#pragma once

#include <functional>
#include <string>

namespace quillo::internal::buildinfo {

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildTime;

  // String is the version line "quillo <version> (commit <commit>, built <time>)".
  std::string String() const;
};

// Current returns the build's version, commit and build time.
Info Current();

// Version, Commit and BuildTime as set by the build.
const std::string& Version();
const std::string& Commit();
const std::string& BuildTime();

// PublicAPIOrigin is the assistant's public API origin (an https origin without path), the
// built-in default of the runtime API base URL and of the backend engine's base endpoint.
const std::string& PublicAPIOrigin();

// The access key and secret key of the agent-runtime public API. Request signing signs nothing
// while either is empty. Tests may replace the accessors; production leaves them alone.
extern std::function<std::string()> AgentRuntimeAccessKey;
extern std::function<std::string()> AgentRuntimeSecretKey;

// resolveAgentRuntimeSecretKey joins the three build-time pieces of the secret key in order when
// all three are non-empty, and yields an empty key otherwise.
std::string resolveAgentRuntimeSecretKey(const std::string& part1, const std::string& part2,
                                         const std::string& part3);

}  // namespace quillo::internal::buildinfo

#include "quillo/internal/buildinfo/buildinfo.h"

#include "base/fmt.h"

// The build passes these in (see CMakeLists.txt): the revision and the build time through the
// header it rewrites when they change; the fallbacks keep a bare compile working.
#ifdef QUILLO_BUILD_STAMP
#include "buildinfo_stamp.h"
#endif
#ifndef QUILLO_BUILD_VERSION
#define QUILLO_BUILD_VERSION "0"
#endif
#ifndef QUILLO_BUILD_COMMIT
#define QUILLO_BUILD_COMMIT "unknown"
#endif
#ifndef QUILLO_BUILD_TIME
#define QUILLO_BUILD_TIME "unknown"
#endif
#ifndef QUILLO_PUBLIC_API_ORIGIN
#define QUILLO_PUBLIC_API_ORIGIN "https://api.quillo.invalid"
#endif
#ifndef QUILLO_AGENT_RUNTIME_ACCESS_KEY
#define QUILLO_AGENT_RUNTIME_ACCESS_KEY ""
#endif
#ifndef QUILLO_AGENT_RUNTIME_SECRET_KEY_PART1
#define QUILLO_AGENT_RUNTIME_SECRET_KEY_PART1 ""
#endif
#ifndef QUILLO_AGENT_RUNTIME_SECRET_KEY_PART2
#define QUILLO_AGENT_RUNTIME_SECRET_KEY_PART2 ""
#endif
#ifndef QUILLO_AGENT_RUNTIME_SECRET_KEY_PART3
#define QUILLO_AGENT_RUNTIME_SECRET_KEY_PART3 ""
#endif

namespace quillo::internal::buildinfo {

std::string Info::String() const {
  return base::Sprintf("quillo %s (commit %s, built %s)", Version, Commit, BuildTime);
}

const std::string& Version() {
  static const std::string v = QUILLO_BUILD_VERSION;
  return v;
}

const std::string& Commit() {
  static const std::string v = QUILLO_BUILD_COMMIT;
  return v;
}

const std::string& BuildTime() {
  static const std::string v = QUILLO_BUILD_TIME;
  return v;
}

const std::string& PublicAPIOrigin() {
  static const std::string v = QUILLO_PUBLIC_API_ORIGIN;
  return v;
}

Info Current() { return Info{Version(), Commit(), BuildTime()}; }

std::string resolveAgentRuntimeSecretKey(const std::string& part1, const std::string& part2,
                                         const std::string& part3) {
  if (part1.empty() || part2.empty() || part3.empty()) return "";
  return part1 + part2 + part3;
}

std::function<std::string()> AgentRuntimeAccessKey = [] {
  return std::string(QUILLO_AGENT_RUNTIME_ACCESS_KEY);
};

std::function<std::string()> AgentRuntimeSecretKey = [] {
  return resolveAgentRuntimeSecretKey(QUILLO_AGENT_RUNTIME_SECRET_KEY_PART1,
                                      QUILLO_AGENT_RUNTIME_SECRET_KEY_PART2,
                                      QUILLO_AGENT_RUNTIME_SECRET_KEY_PART3);
};

}  // namespace quillo::internal::buildinfo

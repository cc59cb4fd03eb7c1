#include "adk/sandbox/landlock/landlock.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/fmt.h"

namespace adk::sandbox::landlock {

namespace {

// rulesetAttr is the kernel's struct landlock_ruleset_attr as of ABI 6; an older kernel refuses
// the larger size, which the version check below rules out first.
struct rulesetAttr {
  uint64_t handledAccessFS = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};

constexpr unsigned createRulesetVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION

}  // namespace

int ABI() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

bool ScopesAvailable() { return ABI() >= ScopesABI; }

base::Result<int> ScopedRuleset() {
  if (!ScopesAvailable())
    return std::unexpected(
        base::Errorf("landlock: the kernel offers ABI %d, scopes need %d", ABI(), ScopesABI));
  rulesetAttr attr{.scoped = ScopeAbstractUnixSocket | ScopeSignal};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return std::unexpected(base::Errorf("landlock: create ruleset: %w", base::Errno(errno)));
  // The kernel's ruleset descriptors are close-on-exec already.
  return static_cast<int>(fd);
}

}  // namespace adk::sandbox::landlock

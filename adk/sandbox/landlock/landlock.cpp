#include "adk/sandbox/landlock/landlock.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/fmt.h"

namespace adk::sandbox::landlock {

int ABI() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CreateRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

bool ScopesAvailable() { return ABI() >= ScopesABI; }

base::Result<int> ScopedRuleset() {
  if (!ScopesAvailable())
    return std::unexpected(
        base::Errorf("landlock: the kernel offers ABI %d, scopes need %d", ABI(), ScopesABI));
  const int fd = CreateRuleset({.Scoped = ScopeAbstractUnixSocket | ScopeSignal});
  if (fd < 0) return std::unexpected(base::Errorf("landlock: create ruleset: %w", base::Errno(-fd)));
  // The kernel's ruleset descriptors are close-on-exec already.
  return fd;
}

bool PathSocketsAvailable() {
  static const bool available = [] {
    if (ABI() < ScopesABI) return false;  // the ruleset's size is ABI 6's
    const int fd = CreateRuleset({.HandledAccessFS = AccessFSResolveUnix | AccessFSRefer});
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

base::Result<int> PathSocketRulesetFor(const std::vector<std::string>& places) {
  std::vector<const char*> paths;
  for (const auto& p : places) paths.push_back(p.c_str());
  size_t failed = 0;
  const int fd = PathSocketRuleset(paths.data(), paths.size(), &failed);
  if (fd >= 0) return fd;
  if (failed < places.size())
    return std::unexpected(base::Errorf("landlock: rule for %s: %w", places[failed], base::Errno(-fd)));
  return std::unexpected(base::Errorf("landlock: create ruleset: %w", base::Errno(-fd)));
}

}  // namespace adk::sandbox::landlock

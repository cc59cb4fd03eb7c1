#include "quillo/core/runs/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/fmt.h"
#include "base/kept_descriptors.h"

namespace quillo::core::runs {

DescriptorCount CountOwnDescriptors() {
  DescriptorCount out;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    out.Soft = static_cast<int64_t>(lim.rlim_cur);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // No descriptor is left to list them with: every one allowed is held. (Told as not known, a
    // turn was let in exactly when it could open nothing.)
    if (errno == EMFILE || errno == ENFILE) {
      out.Open = out.Soft;
      out.Kept = base::KeptDescriptors();
    }
    return out;
  }
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  (void)::closedir(dir);
  out.Open = n - 1;  // the listing's own descriptor
  out.Kept = base::KeptDescriptors();
  return out;
}

namespace {

// heldFor is what the process holds or may come to hold with running turns.
//
// Why the sum bounds what the process will hold: each descriptor is of one of three kinds. What a
// holder keeps beyond the run that opened it (a session's confined helper, a Python worker, an
// idle pooled connection) its holder counts itself as it opens and closes it (Kept). What a
// running turn opens for itself is at most kDescriptorsPerTurn, opened yet or not. The server's
// own stay within kDescriptorsAtRest. The open count beside the sum covers whatever passes those
// bounds. The open count alone is no bound: a turn just admitted has opened nothing yet, so once
// idle sessions keep most of what is open it no longer grows with the turns admitted, and turns
// were admitted past what they would open.
int64_t heldFor(const DescriptorCount& count, size_t running) {
  const int64_t mayHold = kDescriptorsAtRest + std::max<int64_t>(count.Kept, 0) +
                          static_cast<int64_t>(running) * kDescriptorsPerTurn;
  return std::max(count.Open, mayHold);
}

}  // namespace

base::Error CheckTurnDescriptors(const DescriptorCount& count, size_t running) {
  if (TurnDescriptorShortfall(count, running) == 0) return {};
  return base::Errorf("start run: %d of the %d open files allowed are held, and a turn needs %d: %w",
                      heldFor(count, running), count.Soft, kDescriptorsPerTurn, base::Errno(EMFILE));
}

int64_t TurnDescriptorShortfall(const DescriptorCount& count, size_t running) {
  if (count.Open < 0 || count.Soft < 0) return 0;
  return std::max<int64_t>(0, heldFor(count, running) + kDescriptorsPerTurn - count.Soft);
}

int64_t TurnsAtOnce(int64_t soft) {
  return soft > kDescriptorsAtRest ? (soft - kDescriptorsAtRest) / kDescriptorsPerTurn : 0;
}

}  // namespace quillo::core::runs

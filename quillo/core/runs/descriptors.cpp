#include "quillo/core/runs/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/fmt.h"

namespace quillo::core::runs {

DescriptorCount CountOwnDescriptors() {
  DescriptorCount out;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    out.Soft = static_cast<int64_t>(lim.rlim_cur);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  (void)::closedir(dir);
  out.Open = n - 1;  // the listing's own descriptor
  return out;
}

base::Error CheckTurnDescriptors(const DescriptorCount& count, size_t running) {
  if (count.Open < 0 || count.Soft < 0) return {};
  const int64_t held =
      std::max(count.Open, kDescriptorsAtRest + static_cast<int64_t>(running) * kDescriptorsPerTurn);
  if (held + kDescriptorsPerTurn <= count.Soft) return {};
  return base::Errorf("start run: %d of the %d open files allowed are held, and a turn needs %d: %w", held,
                      count.Soft, kDescriptorsPerTurn, base::Errno(EMFILE));
}

int64_t TurnsAtOnce(int64_t soft) {
  return soft > kDescriptorsAtRest ? (soft - kDescriptorsAtRest) / kDescriptorsPerTurn : 0;
}

}  // namespace quillo::core::runs

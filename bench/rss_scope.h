// The resident set's growth over a benchmark's scope, read from /proc/self/status.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace benchrss {

// statusKiB reads one kibibyte figure (such as "VmRSS:") of the process's status.
inline int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + std::string_view(key).size());
  }
  return 0;
}

// rssScope measures the growth of the resident set's high-water mark.
class rssScope {
 public:
  rssScope() {
    malloc_trim(0);
    if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      (void)!::write(fd, "5", 1);
      ::close(fd);
    }
    base_ = statusKiB("VmRSS:");
  }
  int64_t GrowthBytes() const { return std::max<int64_t>(0, statusKiB("VmHWM:") - base_) * 1024; }

 private:
  int64_t base_ = 0;
};

}  // namespace benchrss

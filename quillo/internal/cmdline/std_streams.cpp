#include "quillo/internal/cmdline/std_streams.h"

#include <unistd.h>

#include <cerrno>

namespace quillo::internal::cmdline {

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", "|" + std::to_string(fd), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quillo::internal::cmdline

#include "quillo/internal/cmdline/std_streams.h"

#include <string>

namespace quillo::internal::cmdline {

base::Error WriteAll(int fd, std::string_view data) {
  return base::WriteFull(fd, data, "|" + std::to_string(fd));
}

}  // namespace quillo::internal::cmdline

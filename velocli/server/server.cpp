#include "velocli/server/server.h"

#include <unistd.h>

#include <cerrno>

#include "velocli/discovery/discovery.h"

namespace velocli::server {

error::Result<void> run_mcp_server(const base::Context& ctx) {
  if (!discovery::find_velocli_exe()) return std::unexpected(error::VeloCliError::VeloNotFound());
  char buf[4096];
  while (!ctx.Err()) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // the end of the input, or a stream that cannot be read: the service ends
  }
  return {};
}

}  // namespace velocli::server

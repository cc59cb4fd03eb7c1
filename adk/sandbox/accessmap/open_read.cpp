#include "adk/sandbox/accessmap/open_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fmt.h"

namespace adk::sandbox::accessmap {

namespace {
const base::ContextKey<bool> hostViewKey("accessmap.HostView");

int errnoIn(const base::Error& err) {
  const auto* code = base::As<base::ErrnoError>(err);
  return code ? code->Code() : EIO;
}
}  // namespace

const base::Error ErrNotAllowed = base::New("accessmap: not allowed");

base::Result<OwnedFD> OpenToRead(const Map* map, const protectedfiles::Policy* protectedFiles,
                                 const std::string& path) {
  // Links are followed as the sandbox would follow them; what was opened is judged, not the name.
  // Non-blocking and without links from here on, so that nothing swapped in can hold the open.
  // What a magic link of /proc leads to (a pipe, a socket) has no path to open; its kind words the
  // refusal where the host's path is the sandbox's.
  auto failed = [&](int e) -> base::Error {
    if (struct stat st{}; (!map || !map->Mounted(path)) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return base::Errorf("Not a regular file: %s", path);
    return base::PathErr("open", path, e);
  };
  std::string real;
  if (map) {
    auto at = map->Resolve(path);
    if (!at) return std::unexpected(failed(errnoIn(at.error())));
    real = std::move(at->Host);
  } else {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::unexpected(failed(errno));
    real = buf;
  }
  auto fd = OpenBeneath(AT_FDCWD, real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(failed(errnoIn(fd.error())));
  if (auto err = ReadableFile(fd->get(), path)) return std::unexpected(err);
  if (protectedfiles::Protects(protectedFiles, fd->get()) || (map && map->Of(fd->get()) == Access::Hidden))
    return std::unexpected(ErrNotAllowed);
  return std::move(*fd);
}

base::Context WithHostView(const base::Context& ctx) { return base::WithValue(ctx, hostViewKey, true); }

bool HostViewOf(const base::Context& ctx) {
  const bool* v = ctx.Value(hostViewKey);
  return v && *v;
}


}  // namespace adk::sandbox::accessmap

#include "adk/sandbox/confined/road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "adk/sandbox/accessmap/open_read.h"
#include "base/fmt.h"
#include "base/fs.h"

namespace adk::sandbox::confined {

namespace {
const base::ContextKey<Road> roadKey("confined.Road");

// refused: the kernel refused the sandbox the open (a hidden or read-only part).
bool refused(const base::Error& err) {
  const auto* code = base::As<base::ErrnoError>(err);
  return code && (code->Code() == EACCES || code->Code() == EPERM);
}
}  // namespace

const base::Error ErrNoRoad = base::New("no session's sandbox judges this call");

bool HiddenInPlace(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return false;
  const std::string clean = base::fs::Clean(path);
  for (std::string_view kernel : {"/dev", "/proc"})
    if (clean == kernel || (clean.starts_with(kernel) && clean[kernel.size()] == '/')) return false;
  return true;
}

base::Result<accessmap::OwnedFD> OpenToRead(const base::Context& ctx, const Road& road, const std::string& path) {
  const bool onHost = accessmap::HostViewScope::On();
  if (road.Unavailable && !onHost) return std::unexpected(road.Unavailable);
  if (!road.Helper || onHost) return accessmap::OpenToRead(road.Map.get(), road.Protected.get(), path);
  // Opened as a confined command opens it, its links followed there; what the kernel lets the
  // sandbox open is then judged as opened.
  auto opened = road.Helper->Open(ctx, path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (!refused(opened.error())) return std::unexpected(opened.error());
    // What the kernel makes up (a process's environment, its descriptors) is no file to read,
    // whoever may open it; anything else refused (a hidden file, which the sandbox shows as a
    // device it may not open) is not allowed.
    auto st = road.Helper->Stat(ctx, path);
    if (st && accessmap::KernelFileSystem(st->FsType)) return std::unexpected(base::Errorf("Not a regular file: %s", path));
    return std::unexpected(accessmap::ErrNotAllowed);
  }
  const int fd = opened->File.get();
  if (HiddenInPlace(fd, path) || protectedfiles::Protects(road.Protected.get(), fd) ||
      (road.Map && road.Map->Of(fd, opened->Folder.get()) == accessmap::Access::Hidden))
    return std::unexpected(accessmap::ErrNotAllowed);
  if (auto err = accessmap::ReadableFile(fd, path)) return std::unexpected(err);
  return std::move(opened->File);
}

base::Context WithRoad(const base::Context& ctx, Road road) { return base::WithValue(ctx, roadKey, std::move(road)); }

const Road* RoadOf(const base::Context& ctx) { return ctx.Value(roadKey); }

base::Result<accessmap::OwnedFD> OpenToRead(const base::Context& ctx, const std::string& path) {
  const Road* road = RoadOf(ctx);
  if (!road) return std::unexpected(ErrNoRoad);
  return OpenToRead(ctx, *road, path);
}

}  // namespace adk::sandbox::confined

#include "base/unix_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fmt.h"

namespace base {

Result<UnixAddress> UnixAddress::Of(const std::string& path) {
  UnixAddress a;
  a.addr_.sun_family = AF_UNIX;
  auto fill = [&a](std::string_view text) {
    if (text.size() >= sizeof a.addr_.sun_path) return false;
    std::memcpy(a.addr_.sun_path, text.data(), text.size());
    return true;
  };
  if (!path.starts_with('/')) return std::unexpected(Errno(EINVAL));
  if (fill(path)) return a;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(Errno(EINVAL));
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  a.folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (a.folder_ < 0) return std::unexpected(Errno(errno));
  if (!fill(Sprintf("/proc/self/fd/%d/%s", a.folder_, name))) return std::unexpected(Errno(EINVAL));
  return a;
}

UnixAddress::~UnixAddress() {
  if (folder_ >= 0) ::close(folder_);
}

}  // namespace base

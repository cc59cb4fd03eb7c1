// UnixAddress is the address of a Unix socket at a path, for a bind or a connect: the path itself
// where it fits an address (107 bytes), else the socket's name reached through a descriptor of its
// folder (/proc/self/fd/N/name), which the object keeps open until it ends, so that a folder too
// deep for an address (a long TMPDIR) still serves. An empty or relative path, or a name that does
// not fit even so, is refused (EINVAL), as is a folder that cannot be opened (its errno).
//
//   auto addr = base::UnixAddress::Of(path);
//   if (!addr) return std::unexpected(addr.error());
//   ::connect(fd, addr->Addr(), addr->Len());
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

class UnixAddress {
 public:
  static Result<UnixAddress> Of(const std::string& path);
  ~UnixAddress();
  UnixAddress(UnixAddress&& o) noexcept : addr_(o.addr_), folder_(std::exchange(o.folder_, -1)) {}
  UnixAddress& operator=(UnixAddress&&) = delete;
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Len() const { return sizeof addr_; }
  // Text is the path the address holds (the socket's own, or the one through its folder).
  std::string Text() const { return addr_.sun_path; }

 private:
  UnixAddress() = default;
  sockaddr_un addr_{};
  int folder_ = -1;
};

}  // namespace base

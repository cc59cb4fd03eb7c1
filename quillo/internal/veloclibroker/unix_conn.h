// A connection on a Unix stream socket, the broker's transport: a reader and a writer that may
// write in parts, closed with the object.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "quillo/internal/veloclibroker/frames.h"

namespace quillo::internal::veloclibroker {

class UnixConn final : public base::Reader, public partialWriter {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> WriteSome(std::string_view bytes) override;
  int FD() const { return fd_; }

 private:
  int fd_;
};

// DialUnix connects to the socket at path within timeout, or until ctx ends; the connection then
// blocks in its reads and writes.
base::Result<std::unique_ptr<UnixConn>> DialUnix(const base::Context& ctx, const std::string& path,
                                                 base::Duration timeout);

}  // namespace quillo::internal::veloclibroker

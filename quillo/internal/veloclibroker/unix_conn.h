// A connection on a Unix stream socket, the broker's transport: a reader and a writer that may
// write in parts, closed with the object.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // Read keeps the descriptors that came with the bytes that it accepts: regular files and
  // folders opened for reading (no O_PATH). Any other kind (a socket, a pipe, a device) is closed
  // as it arrives and marks the connection (Refused), so that nothing a peer passes is held open
  // by the receiver. At most MaxPassedFiles are kept in all; more, or a message whose descriptors
  // were cut, fails the read.
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> WriteSome(std::string_view bytes) override;
  int FD() const { return fd_; }
  // TakeFiles hands over the descriptors received so far, in the order they came.
  std::vector<int> TakeFiles() { return std::exchange(files_, {}); }
  // Refused: a descriptor that Read does not accept came (and was closed).
  bool Refused() const { return refused_; }
  // AttachFiles has the next write carry the descriptors fds (the caller keeps its own).
  void AttachFiles(std::vector<int> fds) { attach_ = std::move(fds); }

 private:
  int fd_;
  std::vector<int> files_;
  std::vector<int> attach_;
  bool refused_ = false;
};

// acceptedFile: fd is what a connection keeps (Read): a regular file or a folder, opened for
// reading and not as a bare path.
bool acceptedFile(int fd);

// MaxPassedFiles is how many descriptors one request may carry.
inline constexpr size_t MaxPassedFiles = 4;

// DialUnix connects to the socket at path within timeout, or until ctx ends; the connection then
// blocks in its reads and writes.
base::Result<std::unique_ptr<UnixConn>> DialUnix(const base::Context& ctx, const std::string& path,
                                                 base::Duration timeout);

}  // namespace quillo::internal::veloclibroker

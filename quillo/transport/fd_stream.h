// Readers and writers over file descriptors whose blocking calls can be ended from another task,
// so the process's standard streams can be shut down while a read or a write waits.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "quillo/transport/transport.h"

namespace quillo::transport {

// FdReader reads a descriptor it does not own. A Read waits in poll() beside a wake-up pipe, so
// InterruptRead ends it; from then on Read fails with "read <name>: use of closed resource".
class FdReader final : public base::Reader, public ReadInterrupter {
 public:
  // name is the path shown in error texts ("/dev/stdin").
  FdReader(int fd, std::string name);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  void InterruptRead() override;

 private:
  int fd_;
  std::string name_;
  int wake_[2] = {-1, -1};  // -1 when no pipe could be made: reads then cannot be interrupted
  std::atomic<bool> interrupted_{false};
};

// FdWriter writes to a descriptor it owns. Writes to a pipe or socket go out in pieces the peer
// can take without blocking, each after poll() says there is room, so Close can end a write that
// waits for a slow peer. Close releases the descriptor; a standard stream (0 to 2) is pointed at
// /dev/null instead, so its number is never handed to a file opened later.
class FdWriter final : public WriteCloser {
 public:
  FdWriter(int fd, std::string name);
  // The destructor releases a descriptor above 2 that was not closed; standard streams are left.
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  base::Error Write(std::string_view data) override;
  base::Error Close() override;

 private:
  std::mutex mu_;  // held for a whole Write, and by Close while it releases the descriptor
  int fd_;
  std::string name_;
  size_t piece_;  // largest single write(2)
  int wake_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  bool closed_ = false;
};

}  // namespace quillo::transport

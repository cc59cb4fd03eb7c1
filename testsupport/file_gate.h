// FileGate holds the exclusive lock of a file that commands in other processes wait on
// (`flock -s FILE true`) until the test releases it: they wait on the kernel's lock, however slow
// the machine is, not in loops that look again and again.
//
//   testsupport::FileGate gate;
//   ASSERT_EQ(gate.Hold(ws + "/gate"), "");
//   ... start commands that run `flock -s gate true` ...
//   gate.Release();
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class FileGate {
 public:
  FileGate() = default;
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;
  ~FileGate() { Release(); }

  // Hold makes the file where it is missing and takes its lock; what failed, empty when nothing did.
  std::string Hold(const std::string& path) {
    Release();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return "open " + path + ": " + std::strerror(errno);
    if (::flock(fd_, LOCK_EX) != 0) {
      const std::string err = "lock " + path + ": " + std::strerror(errno);
      Release();
      return err;
    }
    return "";
  }
  // Release lets every waiter through; releasing twice is harmless.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace testsupport

// FileSizeLimit lowers the process's file size limit for the scope of a test, so that a write(2)
// that crosses it writes short and the next fails with EFBIG (the SIGXFSZ it raises is ignored
// meanwhile). The old limit and the signal's disposition come back at the end of the scope.
//
//   testsupport::FileSizeLimit limit(4);
//   ASSERT_TRUE(limit.Set());
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    prevHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    if (!set_) std::signal(SIGXFSZ, prevHandler_);
  }
  ~FileSizeLimit() {
    if (!set_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prevHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Set says whether the limit holds.
  bool Set() const { return set_; }

 private:
  struct rlimit old_ {};
  void (*prevHandler_)(int) = SIG_DFL;
  bool set_ = false;
};

}  // namespace testsupport

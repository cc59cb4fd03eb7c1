// Writing to the process's standard streams (or any descriptor the writer does not own).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quillo::internal::cmdline {

// WriteAll writes all of data to fd, again after interruptions; a failed write(2) is the error.
base::Error WriteAll(int fd, std::string_view data);

// FdWriter writes to a descriptor it does not own (1 for standard output, 2 for standard error).
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override { return WriteAll(fd_, data); }

 private:
  int fd_;
};

}  // namespace quillo::internal::cmdline

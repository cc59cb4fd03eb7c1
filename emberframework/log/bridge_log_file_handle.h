// The raw file calls of the run log. The descriptors are opened in append mode, so every write goes
// to the end of the file, and the library keeps no buffer of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace bridgelog {

class BridgeLogFileHandle {
 public:
  // Creates the file (mode 0600), failing when it exists; -1 on failure, with errno kept.
  static int createNewFile(const std::wstring& path);
  // Opens an existing file for appending; -1 on failure.
  static int openAppendFile(const std::wstring& path);
  // One write, repeated while a signal interrupts it: the bytes written or -1.
  static ssize_t writeOnce(int fd, const char* data, size_t length);
  static void closeFile(int fd);
};

}  // namespace bridgelog

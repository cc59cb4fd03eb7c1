// The open run-log file of the writer: naming, creation with its header, appending scrambled lines
// and rotation at a size limit. Called only with the writer's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bridgelog {

class BridgeLogIo {
 public:
  // Milliseconds since the epoch; the file names are made from it.
  using Clock = std::function<int64_t()>;

  explicit BridgeLogIo(Clock nowMs = {});
  ~BridgeLogIo();
  BridgeLogIo(const BridgeLogIo&) = delete;
  BridgeLogIo& operator=(const BridgeLogIo&) = delete;

  // Closes the open file, then keeps the context of the next ones; a null header means none.
  void setContext(const std::string& applicationName, const std::wstring& folder, const char* header);
  void closeFile();
  // Closes the open file when its path no longer names a regular file.
  void dropIfFileMissing();
  // The local time of the milliseconds' whole seconds as "%Y%m%d%H%M%S".
  std::string formatTimestamp(int64_t milliseconds) const;
  // application name + "_log_" + creation time + "_" + process id (without ".txt").
  std::wstring makeFileName() const;
  bool openNewFile();
  bool writeHeader();
  // Appends the line (scrambled in place), beginning a new file first when none is open or the line
  // would take the open one past maxFileSize.
  bool appendLine(std::string& line, int64_t maxFileSize);

  const std::wstring& currentPath() const { return m_currentPath; }
  int64_t currentSize() const { return m_currentSize; }

 private:
  // Writes the whole buffer with one write call after another; the bytes written.
  int64_t writeWhole(const char* data, size_t length);

  Clock m_nowMs;
  std::string m_applicationName;
  std::wstring m_folder;
  const char* m_header = nullptr;
  std::wstring m_currentPath;
  int64_t m_currentSize = 0;
  int m_fd = -1;
};

}  // namespace bridgelog

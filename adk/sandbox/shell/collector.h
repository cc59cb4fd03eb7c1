// OutputCollector keeps a task's output: whole in memory up to a limit, then the first and the last
// quarter of the limit around a truncation marker, while every byte also streams to a persisted
// file on disk. It answers the head, the tail, the total size and whether the file must be kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace adk::sandbox::shell {

inline constexpr int64_t DefaultOutputLimit = 1048576;
inline constexpr std::string_view TruncationMarker = "\n... [output truncated] ...\n";
inline constexpr int64_t InlineReadCeiling = 80000;
inline constexpr size_t RetainCharacterThreshold = 20000;

class OutputCollector final : public base::Writer {
 public:
  // A collector of limit bytes without a directory or file.
  explicit OutputCollector(int64_t limit);
  ~OutputCollector() override;
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // NewOutputCollectorWithDirE also opens a new persisted file "bash-output-*.log" in dir. The
  // directory must be this user's own, a real directory closed to others: a folder another account
  // can reach would let it read or redirect the output.
  static base::Result<std::unique_ptr<OutputCollector>> NewOutputCollectorWithDirE(int64_t limit,
                                                                                   std::string_view dir);
  // newOutputCollectorWithDir is the same but always returns the collector; after a failure every
  // Write fails with that error.
  static std::unique_ptr<OutputCollector> newOutputCollectorWithDir(int64_t limit, std::string_view dir,
                                                                    base::Error* err);

  base::Error Write(std::string_view data) override;
  void SetOnWrite(std::function<void(size_t)> fn);

  // Bytes is the in-memory view: the whole output, or head, marker and tail after truncation.
  std::string Bytes() const;
  std::string String() const { return Bytes(); }
  // HeadAvailable reads the first n bytes of the persisted file, else the in-memory view (not cut
  // to n); nullopt when there is nothing to give.
  std::optional<std::string> HeadAvailable(int64_t n) const;
  std::string Head(int64_t n) const { return HeadAvailable(n).value_or(""); }
  // Tail is the last n bytes, from the file when it can be read.
  std::string Tail(int64_t n) const;
  int64_t InlineReadLimit() const;
  int64_t TotalBytes() const;
  bool IsTruncated() const;
  // ShouldRetainPersistedOutput: the output was truncated, is over 80,000 bytes, or its head holds
  // more than 20,000 characters.
  bool ShouldRetainPersistedOutput() const;
  bool ShouldRetainPersistedOutputWithHead(std::string_view head) const;
  std::string PersistedFilePath() const;
  // File is the persisted file's descriptor, -1 when none is open.
  int File() const;
  // PersistToTempFile writes the in-memory view to a new "bash-output-*.txt" in the persisted
  // file's folder, else in "bash-output" of the server's private temporary folder.
  base::Result<std::string> PersistToTempFile() const;
  // ClosePersisted closes the file and keeps it; RemovePersisted deletes it too.
  void ClosePersisted();
  void RemovePersisted();
  void Reset();

 private:
  std::string bytesLocked() const;

  mutable std::shared_mutex mu_;
  int64_t maxBytes_;
  int64_t headSize_;
  int64_t tailSize_;
  std::string buf_;
  std::string tailBuf_;
  int64_t totalBytes_ = 0;
  bool truncated_ = false;
  std::string persistedDir_;
  std::string persistedPath_;
  int persistedFd_ = -1;
  base::Error initErr_;
  std::function<void(size_t)> onWrite_;
};

namespace internal {
// checkPrivateDir refuses a directory another account could reach: it must be a real directory
// (no link) of this user with no access for others, below parents that only their owners (this
// user or root) can rename things in.
base::Error checkPrivateDir(const std::string& dir);
// createUnique makes a new file (mode 0600, never through a link) named prefix + random + suffix.
base::Result<std::pair<int, std::string>> createUnique(const std::string& dir, std::string_view prefix,
                                                        std::string_view suffix);
}  // namespace internal

}  // namespace adk::sandbox::shell

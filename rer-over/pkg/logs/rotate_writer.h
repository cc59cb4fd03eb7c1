// RotateWriter keeps one log file a day in a directory, starts a new file when the active one
// would grow past a size limit and at every local midnight, and gzips finished files in the
// background. Archives are never overwritten: a rotation takes the next free number.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/structured.h"

namespace rer_over::pkg::logs {

// ErrLogTooLarge is "log too large to Rotate": a record longer than the size limit.
extern const base::Error ErrLogTooLarge;

class RotateWriter : public Writer, public std::enable_shared_from_this<RotateWriter> {
 public:
  ~RotateWriter() override;

  // Write appends one record, rotating first when it would not fit.
  base::Error Write(std::string_view bytes) override;
  // Rotate archives the active file and opens today's, restarting the archive numbers.
  base::Error Rotate();
  // Close closes the active file; a later Write opens today's file again. The daily task goes on.
  base::Error Close();
  // Stop ends the daily task and waits for running compressions; the writer stays usable.
  void Stop();
  // WaitCompressions waits until no compression task is running.
  void WaitCompressions();

  // ActivePath is the path of the active file ("" when none).
  std::string ActivePath() const;

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(std::string, std::string, int64_t,
                                                                     const base::Clock*);
  RotateWriter() = default;
  std::unique_ptr<Impl> impl_;
};

// NewRotateWriter prepares the directory (CheckZIMLogDir), opens the day's file and starts the
// daily task. The clock defaults to the real one.
base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(std::string dir, std::string basename,
                                                            int64_t maxSize,
                                                            const base::Clock* clock = nullptr);

// CheckZIMLogDir prepares the log directory: created when ZIM_APP_LOG_DIR is empty, otherwise made
// a symbolic link to that target (a real directory is used unchanged).
base::Error CheckZIMLogDir(const std::string& dir);

// CompressFile gzips source into a new archive (never an existing one) and removes the source once
// the archive is complete.
base::Error CompressFile(const std::string& source, const std::string& archive);

}  // namespace rer_over::pkg::logs

// RotateWriter keeps one log file a day in a directory and switches to the next day's file at
// local midnight (at the first write after it, or when its daily task wakes). A size limit makes it
// start a new file when the active one would grow past it. Finished files are gzipped in the
// background, never under the write lock; archives are never overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/structured.h"

namespace rer_over::pkg::logs {

// ErrLogTooLarge is "log too large to Rotate": a record longer than the size limit.
extern const base::Error ErrLogTooLarge;

// RotateOptions say how a writer names, limits and keeps its files.
struct RotateOptions {
  std::string Dir;  // must exist
  std::string BaseName;
  // Separator joins the base name and the date: "<base><sep><date>.log".
  std::string Separator = ".";
  // MaxSize limits a file: one that would grow past it is archived as "<base><sep><date>.<n>.log.gz"
  // (n counted from 0 each day, the next free one taken) and a longer record is refused
  // (ErrLogTooLarge). Negative: no limit, and a finished day is archived as "<day's file>.gz".
  int64_t MaxSize = -1;
  // RetentionDays: files of the base name older than this many days are deleted when the writer
  // opens and after every archive; 0 keeps them.
  int RetentionDays = 0;
  // SwitchDelay is how long after midnight the daily task switches days (writes switch at midnight).
  base::Duration SwitchDelay = base::Duration::zero();
  // Fallback takes a record the file could not take and why; what it returns is the write's error.
  // Default: the record to standard output, why to standard error, and why returned.
  std::function<base::Error(std::string_view record, const base::Error& why)> Fallback;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

class RotateWriter : public Writer, public std::enable_shared_from_this<RotateWriter> {
 public:
  ~RotateWriter() override;
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;

  // Write appends one record, switching days or rotating first when it must.
  base::Error Write(std::string_view bytes) override;
  // Rotate archives the active file and opens today's, restarting the archive numbers.
  base::Error Rotate();
  // Close closes the active file; a later Write opens today's file again. The daily task goes on.
  base::Error Close();
  // Stop ends the daily task and waits for running compressions; the writer stays usable.
  void Stop();
  // Shutdown stops the writer for good: the daily task ends, the compressions are waited for and
  // the file is closed; later records go to the fallback. Only the first call does anything.
  base::Error Shutdown();
  // WaitCompressions waits until no compression task is running.
  void WaitCompressions();

  // ActivePath is the path of the active file ("" when none).
  std::string ActivePath() const;

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<RotateWriter>> OpenRotateWriter(const base::Context& lifetime,
                                                                       RotateOptions opts);
  RotateWriter() = default;
  std::unique_ptr<Impl> impl_;
};

// OpenRotateWriter opens today's file in opts.Dir (an open failure is returned as it is), deletes
// expired files and starts the daily task, which ends with lifetime (the owner's: the process's for
// its logger) or at Stop. Writes switch days by themselves after either.
base::Result<std::shared_ptr<RotateWriter>> OpenRotateWriter(const base::Context& lifetime, RotateOptions opts);

// NewRotateWriter prepares the directory (CheckZIMLogDir) and opens a writer of numbered archives
// of at most maxSize bytes ("<basename>.<date>.log"). The clock defaults to the real one.
base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(const base::Context& lifetime, std::string dir,
                                                            std::string basename, int64_t maxSize,
                                                            const base::Clock* clock = nullptr);

// CheckZIMLogDir prepares the log directory: created when ZIM_APP_LOG_DIR is empty, otherwise made
// a symbolic link to that target (a real directory is used unchanged).
base::Error CheckZIMLogDir(const std::string& dir);

// CompressFile gzips source into a new archive (never an existing one) and removes the source once
// the archive is complete.
base::Error CompressFile(const std::string& source, const std::string& archive);

}  // namespace rer_over::pkg::logs

// RotateWriter keeps an application log as one file a day, "<name>_<date>.log": today's file, a
// switch at midnight (by the first write after it, or by the daily task one second later), gzip
// compression of the previous day's file in the background and deletion of files older than the
// retention. It is the logs package's rotating writer with these settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/rotate_writer.h"
#include "rer-over/pkg/logs/structured.h"

namespace quillo::core::applog {

inline constexpr int DefaultRetentionDays = 7;

class RotateWriter : public rer_over::pkg::logs::Writer {
 public:
  explicit RotateWriter(std::shared_ptr<rer_over::pkg::logs::RotateWriter> w) : w_(std::move(w)) {}

  // Write appends bytes to today's file, switching files first when the day has changed. When
  // today's file cannot be opened the bytes go to standard error, so no record is lost.
  base::Error Write(std::string_view bytes) override { return w_->Write(bytes); }
  // Close stops the rotation task and closes the file (once). Later writes go to standard error.
  base::Error Close() { return w_->Shutdown(); }
  // WaitCompressions waits until the finished days handed to the background are compressed.
  void WaitCompressions() { w_->WaitCompressions(); }
  // CurrentPath is the path of the open file ("" when none).
  std::string CurrentPath() const { return w_->ActivePath(); }

 private:
  std::shared_ptr<rer_over::pkg::logs::RotateWriter> w_;
};

// NewRotateWriter creates dir (mode 0755) when missing, opens today's file "<name>_<date>.log"
// for appending, deletes files older than retentionDays (7 when not positive) and starts the
// rotation task, which ends with lifetime (the process's) or at Close. The clock (the real one by
// default) gives the local date and drives midnight.
base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(const base::Context& lifetime, std::string name,
                                                            std::string dir,
                                                            int retentionDays,
                                                            const base::Clock* clock = nullptr);

// LogFileName is "<name>_<date>.log".
std::string LogFileName(std::string_view name, std::string_view date);

}  // namespace quillo::core::applog

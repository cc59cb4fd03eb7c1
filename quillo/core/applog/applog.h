// The server's application log: Configure points the process's loggers (the plain line logger and
// the structured logger under the logging facade) at a daily file in a directory for the life of
// the process; closing the runtime puts back what was there before.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/applog/rotate_writer.h"
#include "rer-over/pkg/logs/structured.h"

namespace quillo::core::applog {

// AppServerLogName is the base name of the server's log files: app-server_2026-01-31.log.
inline constexpr std::string_view AppServerLogName = "app-server";

// Runtime is one activation of the process loggers. Runtimes stack: the last one activated that is
// not closed is in force; when every runtime is closed the loggers are as they were before.
class Runtime {
 public:
  // Close deactivates the runtime and closes its file writer (once); it returns that close's error.
  base::Error Close();

  const std::shared_ptr<rer_over::pkg::logs::Writer>& Output() const { return output_; }
  const std::string& LogPrefix() const { return logPrefix_; }
  // CurrentPath is the path of the file written now ("" for a discarding runtime).
  std::string CurrentPath() const { return writer_ ? writer_->CurrentPath() : ""; }

  Runtime(std::shared_ptr<RotateWriter> writer, std::shared_ptr<rer_over::pkg::logs::Writer> output);

 private:
  friend void activate(const std::shared_ptr<Runtime>& rt, bool tracePrefix);
  friend void apply(const Runtime& rt);

  std::shared_ptr<RotateWriter> writer_;  // null for a discarding runtime
  std::shared_ptr<rer_over::pkg::logs::Writer> output_;
  std::string logPrefix_;
  bool closed_ = false;  // guarded by the process-wide runtime lock
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// Configure opens the daily file writer "app-server" in dir (kept 7 days; its rotation task ends
// with lifetime, the process's, or at Close), installs the trace id hook on the structured logger
// (once per process) and activates a runtime over the writer, with the "trace_id=" prefix on the
// plain logger when TRACE_ID is set. Its errors are those of NewRotateWriter, unchanged; nothing is
// redirected then.
base::Result<std::shared_ptr<Runtime>> Configure(const base::Context& lifetime, const std::string& dir);

// ConfigureDiscard activates a runtime that discards everything.
std::shared_ptr<Runtime> ConfigureDiscard();

// TraceIDHook stamps records without a "trace_id" field with the trimmed TRACE_ID environment
// value, read at every record; nothing is added while it is unset or blank.
class TraceIDHook : public rer_over::pkg::logs::Hook {
 public:
  std::vector<rer_over::pkg::logs::EntryLevel> Levels() const override;
  base::Error Fire(rer_over::pkg::logs::Entry& entry) override;
};

}  // namespace quillo::core::applog

#include "quillo/core/applog/rotate_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"

namespace quillo::core::applog {

namespace {

// toStandardError is where a record goes that today's file cannot take: it is not lost.
base::Error toStandardError(std::string_view bytes, const base::Error&) {
  return base::WriteFull(STDERR_FILENO, bytes);
}

}  // namespace

std::string LogFileName(std::string_view name, std::string_view date) {
  return base::Sprintf("%s_%s.log", name, date);
}

base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(const base::Context& lifetime, std::string name,
                                                            std::string dir, int retentionDays,
                                                            const base::Clock* clock) {
  if (auto err = base::fs::MkdirAll(dir, 0755))
    return std::unexpected(base::Errorf("create log dir: %w", err));
  auto w = rer_over::pkg::logs::OpenRotateWriter(
      lifetime, {.Dir = std::move(dir),
       .BaseName = std::move(name),
       .Separator = "_",
       .RetentionDays = retentionDays > 0 ? retentionDays : DefaultRetentionDays,
       .SwitchDelay = std::chrono::seconds(1),
       .Fallback = toStandardError,
       .Clock = clock});
  if (!w) return std::unexpected(base::Errorf("open log file: %w", w.error()));
  return std::make_shared<RotateWriter>(*w);
}

}  // namespace quillo::core::applog

// The hooks the configured logger adds to every record: context fields, message truncation and
// the process name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rer-over/pkg/logs/structured.h"

namespace rer_over::pkg::logs {

// ContextHook adds the fields of the record's context holder that the record does not have yet.
class ContextHook : public Hook {
 public:
  std::vector<EntryLevel> Levels() const override;
  base::Error Fire(Entry& entry) override;
};

inline constexpr std::string_view TruncatedHint = "(truncated)";
inline constexpr int64_t DefaultTruncatedLength = 4096;

// TruncatedHook cuts messages longer than limit bytes to limit bytes ending in the hint (panic
// through info). The cut is at a byte position; fields are never cut.
class TruncatedHook : public Hook {
 public:
  TruncatedHook(std::string hint, int64_t limit) : hint_(std::move(hint)), limit_(limit) {}
  std::vector<EntryLevel> Levels() const override;
  base::Error Fire(Entry& entry) override;

 private:
  std::string hint_;
  int64_t limit_;
};

// NewTruncatedHook fails with "hint length is greater than limit" when limit < len(hint).
base::Result<std::shared_ptr<TruncatedHook>> NewTruncatedHook(std::string hint, int64_t limit);

// ProcessNameHook sets "process_name" to the running program's base name (panic through debug).
class ProcessNameHook : public Hook {
 public:
  std::vector<EntryLevel> Levels() const override;
  base::Error Fire(Entry& entry) override;

 private:
  std::once_flag once_;
  std::string processName_;
};

}  // namespace rer_over::pkg::logs

// Machine memory figures as the kernel reports them in /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::sandbox::pyworker {

// MemInfo holds the two figures the workers care about, in bytes.
struct MemInfo {
  uint64_t TotalBytes = 0;      // MemTotal
  uint64_t AvailableBytes = 0;  // MemAvailable
};

// ParseMemInfo reads MemTotal and MemAvailable from the text of a meminfo file. Both must be present
// and be whole numbers of kB; otherwise "memory status unavailable".
base::Result<MemInfo> ParseMemInfo(std::string_view text);

// ReadMemInfo parses the meminfo file at path (/proc/meminfo by default).
base::Result<MemInfo> ReadMemInfo(const std::string& path = "/proc/meminfo");

// ErrMemoryStatusUnavailable is returned when the figures are missing or unreadable.
extern const base::Error ErrMemoryStatusUnavailable;  // "memory status unavailable"

}  // namespace adk::sandbox::pyworker

#include "adk/sandbox/pyworker/meminfo.h"

#include <limits>
#include <optional>

#include "base/fs.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::sandbox::pyworker {

const base::Error ErrMemoryStatusUnavailable = base::New("memory status unavailable");

namespace {

// meminfoKiB reads a "<digits> kB" value; an overflowing or empty number is no value.
std::optional<uint64_t> meminfoKiB(std::string_view v) {
  v = base::TrimSpace(v);
  uint64_t kib = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (kib > (std::numeric_limits<uint64_t>::max() / 1024 - 9) / 10) return std::nullopt;
    kib = kib * 10 + uint64_t(v[i] - '0');
  }
  if (i == 0) return std::nullopt;
  std::string_view unit = base::TrimSpace(v.substr(i));
  if (!unit.empty() && unit != "kB") return std::nullopt;
  return kib * 1024;
}

}  // namespace

base::Result<MemInfo> ParseMemInfo(std::string_view text) {
  std::optional<uint64_t> total, avail;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("MemTotal:")) total = meminfoKiB(line.substr(9));
    else if (line.starts_with("MemAvailable:")) avail = meminfoKiB(line.substr(13));
  }
  if (!total || !avail) return std::unexpected(ErrMemoryStatusUnavailable);
  return MemInfo{.TotalBytes = *total, .AvailableBytes = *avail};
}

base::Result<MemInfo> ReadMemInfo(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(base::Errorf("%w: %v", ErrMemoryStatusUnavailable, text.error()));
  return ParseMemInfo(*text);
}

}  // namespace adk::sandbox::pyworker

// Helpers of the stream-reader benchmarks: a canned answer body read in place, and the process's
// peak resident memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/io.h"

namespace bench_support {

// ViewBody reads a canned body without copying it.
class ViewBody final : public base::ReadCloser {
 public:
  explicit ViewBody(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return std::unexpected(base::ErrEOF);
    const size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view s_;
};

// PeakRSSKiB is the process's peak resident set size in KiB.
inline int64_t PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace bench_support

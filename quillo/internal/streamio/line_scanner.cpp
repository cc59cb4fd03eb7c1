#include "quillo/internal/streamio/line_scanner.h"

#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

namespace quillo::internal::streamio {
namespace {

constexpr size_t kStartBuffer = 64 * 1024;
// A reader that keeps answering with nothing is broken; give up rather than spin.
constexpr int kMaxEmptyReads = 100;

}  // namespace

LineScanner NewLineScanner(base::Reader& r, int64_t limit, base::Error size_err) {
  if (limit < 1 || limit > std::numeric_limits<int64_t>::max() - 2 || !size_err ||
      static_cast<uint64_t>(limit) > std::numeric_limits<size_t>::max() - 2) {
    throw std::invalid_argument(
        "streamio: positive line limit with delimiter space and non-nil size error required");
  }
  return LineScanner(r, static_cast<size_t>(limit), std::move(size_err));
}

LineScanner::LineScanner(base::Reader& r, size_t limit, base::Error size_err)
    : r_(&r), limit_(limit), initial_(std::min(limit + 2, kStartBuffer)), size_err_(std::move(size_err)) {}

bool LineScanner::fail(base::Error err) {
  done_ = true;
  err_ = std::move(err);
  line_ = {};
  return false;
}

bool LineScanner::emit(size_t begin, size_t end) {
  if (end > begin && buf_[end - 1] == '\r') --end;
  if (end - begin > limit_) return fail(size_err_);
  line_ = std::string_view(buf_.get() + begin, end - begin);
  return true;
}

// After a long line the buffer would stay at its peak size for the life of the connection; give
// the memory back once little is pending.
void LineScanner::shrinkIdle() {
  if (cap_ <= initial_ || end_ - start_ > initial_ / 2) return;
  reallocate(initial_);
}

// reallocate moves the pending bytes to the front of a buffer of the given capacity.
void LineScanner::reallocate(size_t cap) {
  auto next = std::make_unique_for_overwrite<char[]>(cap);
  if (end_ > start_) std::memcpy(next.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(next);
  cap_ = cap;
}

bool LineScanner::Scan() {
  if (done_) return false;
  line_ = {};
  shrinkIdle();
  int empty_reads = 0;
  for (;;) {
    // A complete line buffered?
    if (end_ > start_ + scanned_) {
      const char* from = buf_.get() + start_ + scanned_;
      const void* nl = std::memchr(from, '\n', end_ - start_ - scanned_);
      if (nl) {
        const size_t pos = static_cast<const char*>(nl) - buf_.get();
        const size_t begin = start_;
        start_ = pos + 1;
        scanned_ = 0;
        return emit(begin, pos);
      }
      scanned_ = end_ - start_;
    }
    if (eof_) {
      if (end_ > start_) {
        const size_t begin = start_;
        start_ = end_;
        scanned_ = 0;
        return emit(begin, end_);
      }
      done_ = true;
      err_ = read_err_;
      return false;
    }
    // A partial line that can no longer fit the limit fails now, not at its terminator.
    if (end_ - start_ > limit_ + 1) return fail(size_err_);

    // Make room: first move pending bytes to the front, then grow up to limit + 2.
    if (end_ == cap_) {
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        const size_t grown = cap_ == 0 ? initial_ : std::min(limit_ + 2, cap_ * 2);
        if (grown <= cap_) return fail(size_err_);  // cannot happen: a full buffer failed above
        reallocate(grown);
      }
    }

    auto n = r_->Read(std::span<char>(buf_.get() + end_, cap_ - end_));
    if (!n) {
      eof_ = true;
      if (!base::Is(n.error(), base::ErrEOF)) read_err_ = n.error();
      continue;
    }
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        eof_ = true;
        read_err_ = base::New("multiple Read calls return no data or error");
      }
      continue;
    }
    empty_reads = 0;
    end_ += *n;
  }
}

}  // namespace quillo::internal::streamio

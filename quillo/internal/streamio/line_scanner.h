// A bounded line scanner: cuts a byte stream into lines without ever buffering more than one
// line of the given limit (plus its terminator), so a peer cannot make the reader grow without end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quillo::internal::streamio {

// LineScanner yields the lines of a reader. A line ends at "\n"; one "\r" before it is dropped.
// Bytes after the last "\n" form a final line. A line longer than the limit ends scanning with the
// size error; so does a partial line that has already grown past the limit plus one byte, without
// waiting for its terminator.
class LineScanner {
 public:
  LineScanner(LineScanner&&) noexcept = default;
  LineScanner& operator=(LineScanner&&) noexcept = default;

  // Scan advances to the next line. It returns false at the end of the input or after a failure;
  // Err tells them apart.
  bool Scan();
  // Bytes is the current line; valid until the next call of Scan.
  std::string_view Bytes() const { return line_; }
  std::string Text() const { return std::string(line_); }
  // Err is the failure that ended scanning: the size error, or the reader's error. The end of the
  // input is not an error.
  const base::Error& Err() const { return err_; }

 private:
  friend LineScanner NewLineScanner(base::Reader& r, int64_t limit, base::Error size_err);
  LineScanner(base::Reader& r, size_t limit, base::Error size_err);

  bool fail(base::Error err);
  bool emit(size_t begin, size_t end);
  void shrinkIdle();
  void reallocate(size_t cap);

  base::Reader* r_;
  size_t limit_;
  size_t initial_;
  base::Error size_err_;
  std::unique_ptr<char[]> buf_;  // not zero-filled: a 100 MB line is written once, not twice
  size_t cap_ = 0;
  size_t start_ = 0;    // first unread byte of buf_
  size_t end_ = 0;      // end of the buffered bytes
  size_t scanned_ = 0;  // bytes of [start_, end_) known to hold no "\n"
  bool eof_ = false;
  bool done_ = false;
  base::Error err_;
  base::Error read_err_;
  std::string_view line_;
};

// NewLineScanner makes a scanner over r for lines of at most limit bytes (terminator excluded);
// size_err is reported when a line is longer. The limit must be at least 1 and leave room for a
// "\r\n" within a signed 64-bit size, and size_err must be set: breaking that is a programming
// error and throws std::invalid_argument.
LineScanner NewLineScanner(base::Reader& r, int64_t limit, base::Error size_err);

}  // namespace quillo::internal::streamio

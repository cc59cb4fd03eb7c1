// Pull readers and writers, as Go's io.Reader and io.Writer.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Read fills up to buf.size() bytes and returns how many; at the end of the input it returns
  // ErrEOF (never 0 bytes with success unless buf is empty). A reader bound to a context returns
  // the context's error once it ends.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Write writes all of data or returns an error.
  virtual Error Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

// StringReader reads from a string it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ >= s_.size()) return std::unexpected(ErrEOF);
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// StringWriter collects what is written.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    s_.append(data);
    return {};
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// ReadFull reads exactly buf.size() bytes: ErrEOF when the input ended before the first byte,
// ErrUnexpectedEOF when it ended part of the way, else the reader's error.
inline Error ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return got > 0 && Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
    got += *n;
  }
  return {};
}

// WriteFull writes all of data to the descriptor fd, writing on where a signal or a short write
// stopped. A failed write gives its errno: the PathError "write <path>: ..." when a path is named,
// else the ErrnoError alone.
Error WriteFull(int fd, std::string_view data, std::string_view path = {});

// MemoryFile is a new descriptor (close-on-exec) of a file in memory holding data, read from its
// start: bytes handed to a child as a descriptor, never as a path. name only labels it.
Result<int> MemoryFile(const char* name, std::string_view data);

// ReadAll reads r to its end; ErrEOF is success.
inline Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
    if (out.size() > limit) return out;
  }
}

}  // namespace base

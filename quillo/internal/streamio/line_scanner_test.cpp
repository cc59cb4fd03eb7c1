#include "quillo/internal/streamio/line_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace quillo::internal::streamio {
namespace {

// chunkReader hands out its data in pieces of at most `chunk` bytes, then ends with `end_err`.
class chunkReader : public base::Reader {
 public:
  chunkReader(std::string data, size_t chunk, base::Error end_err = base::ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_err_(std::move(end_err)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ++reads_after_end_;
    if (pos_ >= data_.size()) return std::unexpected(end_err_);
    reads_after_end_ = 0;
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }
  int readsAfterEnd() const { return reads_after_end_; }

 private:
  std::string data_;
  size_t chunk_;
  base::Error end_err_;
  size_t pos_ = 0;
  int reads_after_end_ = 0;
};

const base::Error kTooLong = base::New("line too long");

struct ScanResult {
  std::vector<std::string> lines;
  base::Error err;
};

ScanResult scanAll(base::Reader& r, int64_t limit) {
  ScanResult out;
  auto sc = NewLineScanner(r, limit, kTooLong);
  while (sc.Scan()) out.lines.push_back(sc.Text());
  out.err = sc.Err();
  EXPECT_FALSE(sc.Scan()) << "a finished scanner stays finished";
  return out;
}

TEST(LineScannerTest, SplitsLinesDroppingOneCarriageReturn) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"last\r", {"last"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(1 << 20)}) {
      chunkReader r(c.input, chunk);
      auto got = scanAll(r, 100);
      EXPECT_EQ(got.lines, c.want) << "input " << testing::PrintToString(c.input) << " chunk " << chunk;
      EXPECT_OK(got.err);
    }
  }
}

TEST(LineScannerTest, LineOfExactlyTheLimitPassesOneMoreFails) {
  const int64_t limit = 10;
  struct Case {
    std::string input;
    std::vector<std::string> want;
    bool too_long;
  };
  const std::string full(limit, 'x');
  const std::vector<Case> cases = {
      {full + "\n", {full}, false},
      {full + "\r\n", {full}, false},
      {full, {full}, false},
      {full + "\r", {full}, false},
      {"ok\n" + full + "y\n", {"ok"}, true},
      {full + "y", {}, true},
      {"ok\n" + full + "y\r\n", {"ok"}, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(4), size_t(64)}) {
      chunkReader r(c.input, chunk);
      auto got = scanAll(r, limit);
      EXPECT_EQ(got.lines, c.want) << testing::PrintToString(c.input) << " chunk " << chunk;
      if (c.too_long) {
        EXPECT_EQ(got.err, kTooLong) << testing::PrintToString(c.input);
      } else {
        EXPECT_OK(got.err);
      }
    }
  }
}

// The buffer grows from 64 KiB in steps; lines past the first steps still come out whole.
TEST(LineScannerTest, GrowsForLongLinesAndKeepsLaterLinesIntact) {
  const std::string big(300'000, 'b');
  const std::string input = "short\n" + big + "\r\n" + "after\n" + big;
  chunkReader r(input, 7'001);
  auto got = scanAll(r, 300'000);
  ASSERT_EQ(got.lines.size(), 4u);
  EXPECT_EQ(got.lines[0], "short");
  EXPECT_EQ(got.lines[1], big);
  EXPECT_EQ(got.lines[2], "after");
  EXPECT_EQ(got.lines[3], big);
  EXPECT_OK(got.err);

  // Everything buffered at once: after the long line the scanner gives its large buffer back
  // and carries the pending short lines over.
  chunkReader all(big + "\nx\r\ny\nz", 1 << 20);
  got = scanAll(all, 300'000);
  EXPECT_EQ(got.lines, (std::vector<std::string>{big, "x", "y", "z"}));
  EXPECT_OK(got.err);
}

// A partial line that already holds limit + 2 bytes cannot end within the limit: the scan fails
// at once instead of reading on towards a terminator that may never come.
TEST(LineScannerTest, FailsEarlyWhenAPartialLineOutgrowsTheLimit) {
  const int64_t limit = 100'000;
  const base::Error stalled = base::New("reader would block");
  chunkReader r(std::string(limit + 2, 'z'), 4096, stalled);
  auto got = scanAll(r, limit);
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(got.err, kTooLong) << got.err.Text();
  EXPECT_EQ(r.readsAfterEnd(), 0) << "no read may follow the bytes that broke the limit";
}

TEST(LineScannerTest, PartialLineAtTheLimitPlusOneWaitsForMore) {
  const int64_t limit = 8;
  // limit + 1 bytes could still be a full line plus its "\r".
  chunkReader r(std::string(limit, 'a') + "\r\n", 1);
  auto got = scanAll(r, limit);
  EXPECT_EQ(got.lines, std::vector<std::string>{std::string(limit, 'a')});
  EXPECT_OK(got.err);
}

TEST(LineScannerTest, ReadErrorEndsScanAfterBufferedLines) {
  const base::Error broken = base::New("pipe broke");
  chunkReader r("one\ntwo\npart", 5, broken);
  auto got = scanAll(r, 100);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "part"}));
  EXPECT_EQ(got.err, broken);
}

TEST(LineScannerTest, ReaderThatNeverAnswersEndsTheScan) {
  class silentReader : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<char>) override { return size_t(0); }
  } r;
  auto sc = NewLineScanner(r, 10, kTooLong);
  EXPECT_FALSE(sc.Scan());
  EXPECT_EQ(sc.Err().Text(), "multiple Read calls return no data or error");
}

TEST(LineScannerTest, RefusesBrokenPreconditions) {
  chunkReader r("", 1);
  const std::string want =
      "streamio: positive line limit with delimiter space and non-nil size error required";
  struct Case {
    int64_t limit;
    base::Error size_err;
  };
  const std::vector<Case> cases = {
      {0, kTooLong},
      {-5, kTooLong},
      {std::numeric_limits<int64_t>::max() - 1, kTooLong},
      {10, base::Error()},
  };
  for (const auto& c : cases) {
    try {
      (void)NewLineScanner(r, c.limit, c.size_err);
      ADD_FAILURE() << "limit " << c.limit << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  EXPECT_NO_THROW((void)NewLineScanner(r, 1, kTooLong));
}

}  // namespace
}  // namespace quillo::internal::streamio

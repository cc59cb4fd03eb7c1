// Helpers shared by this package's tests: a fixed time zone, temporary directories, an in-memory
// output and a gunzip (environment and time-zone guards are testsupport's).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "rer-over/pkg/logs/structured.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::logs::testing {

// Every test of the package sees local time as UTC unless it says otherwise.
inline const bool kLocalIsUTC = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

// At is a UTC instant.
inline base::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t nanos = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
}

class TempDir {
 public:
  TempDir() {
    auto d = base::fs::MakeTempDir("logs-test-");
    EXPECT_OK(d);
    path_ = d.value_or("");
  }
  ~TempDir() {
    if (!path_.empty()) (void)base::fs::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return base::fs::Join({path_, name}); }

 private:
  std::string path_;
};

class MemoryWriter : public Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    if (fail_) return fail_;
    records_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    std::string all;
    for (const auto& r : records_) all += r;
    return all;
  }
  void FailWith(base::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  base::Error fail_;
};

// GunzipText inflates a whole gzip stream; nullopt when it is not one.
inline std::optional<std::string> GunzipText(std::string data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Gunzip reads a gzip file whole; nullopt when it is not one.
inline std::optional<std::string> Gunzip(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return std::nullopt;
  return GunzipText(std::move(*data));
}

}  // namespace rer_over::pkg::logs::testing

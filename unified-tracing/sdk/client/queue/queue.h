// The two stores of the trace export client: the SpanCache, ended spans waiting for upload with a
// running byte total, and the FileSpill, a directory of sealed one-span payloads that failed to
// upload and wait to be sent again. EncodedSpanRecord is the flat form of one ended span.
//
//   queue::SpanCache cache;
//   cache.Put(record);                       // the new byte total
//   auto batch = cache.TakeBatch(0);         // oldest first; entries stay until Remove
//   auto spill = queue::NewFileSpill(dir, 10 << 20);
//   auto path = (*spill)->Write(spanID, sealed);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::client::queue {

// EncodedSpanRecord is one ended span; every text is UTF-8.
struct EncodedSpanRecord {
  std::string TraceIDHex;   // 32 lower-case hexadecimal digits
  std::string SpanIDHex;    // 16 lower-case hexadecimal digits; the cache's key
  std::string ParentIDHex;  // 16 digits, empty for a span without parent
  std::string Name;
  int32_t Kind = 0;  // 0 unspecified, 1 internal, 2 server, 3 client, 4 producer, 5 consumer
  int64_t StartUnixNano = 0;
  int64_t EndUnixNano = 0;
  int32_t StatusCode = 0;  // 0 unset, 1 error, 2 ok
  std::string StatusMessage;
  std::map<std::string, std::string> Attributes;
  std::map<std::string, std::string> ResourceAttrs;
  std::string ScopeName;
  std::string ScopeVersion;
  int64_t BytesCompressed = 0;  // the record's size for the cache's accounting
  friend bool operator==(const EncodedSpanRecord&, const EncodedSpanRecord&) = default;
};

struct CacheEntry {
  EncodedSpanRecord Record;
  std::chrono::steady_clock::time_point EnqueuedAt;
};

// SpanCache is safe from any thread; every operation takes its one lock.
class SpanCache {
 public:
  // Put stores the record under its span id (replacing an entry of the same id) and returns the
  // new byte total.
  int64_t Put(EncodedSpanRecord record);
  int64_t BytesCompressed() const;
  size_t Len() const;
  // TakeBatch copies the entries out, oldest first; at most max of them when max is positive.
  std::vector<CacheEntry> TakeBatch(int max) const;
  // Remove deletes the ids that are cached; the total never goes below 0.
  void Remove(const std::vector<std::string>& spanIDs);

 private:
  mutable std::mutex mu_;
  std::map<std::string, CacheEntry> entries_;
  int64_t bytes_ = 0;
};

inline constexpr int64_t kDefaultSpillMaxBytes = 10485760;

// ErrSpillUndecodable is wrapped by Read for a file that holds no whole payload: one cut short
// (a writer of an earlier version killed in the middle of its write), damaged, or no spill file.
extern const base::Error ErrSpillUndecodable;

// FileSpill is a directory of sealed one-span payloads under a byte cap, the oldest evicted first.
// Files are named "<unix nanoseconds>_<span id>.env", so name order is write order; other files
// are neither listed, counted nor removed. A file holds a 16-byte header (a magic, the payload's
// length and its CRC-32, little-endian) and the payload; it is written under a temporary name,
// synced and renamed into place, so a crash leaves either the whole file or a temporary, which
// the next start removes.
class FileSpill {
 public:
  FileSpill(std::string dir, int64_t maxBytes, const base::Clock* clock);
  void SetLogger(log::LoggerPtr logger);
  const std::string& Dir() const { return dir_; }
  int64_t MaxBytes() const { return maxBytes_; }
  // Write stores one payload and enforces the cap; a file larger than the cap is refused before the
  // directory is touched. A failed cap enforcement returns the path with the error.
  struct WriteResult {
    std::string Path;
    base::Error Err;
  };
  WriteResult Write(std::string_view id, std::string_view data);
  // List returns the ".env" files, oldest first.
  base::Result<std::vector<std::string>> List() const;
  // Read is the payload a file holds, as it was written; an error wrapping ErrSpillUndecodable for
  // a file that holds none. A file of an earlier version (the bare payload) is read whole when it
  // has the form of a sealed payload.
  base::Result<std::string> Read(const std::string& path) const;
  base::Error Delete(const std::string& path);

 private:
  friend base::Result<std::shared_ptr<FileSpill>> NewFileSpill(std::string dir, int64_t maxBytes,
                                                               const base::Clock* clock);
  base::Error enforceCapLocked();

  mutable std::mutex mu_;
  const std::string dir_;
  const int64_t maxBytes_;
  const base::Clock* clock_;
  log::LoggerPtr log_;
};
using FileSpillPtr = std::shared_ptr<FileSpill>;

// NewFileSpill makes the directory (mode 0700, with its parents): empty means $TMPDIR (else /tmp)
// joined with "ut-client-spill"; a cap of 0 or less means 10 MiB. clock names the files (the real
// clock when null). It removes the temporaries a killed writer left (those older than a minute:
// a live writer's are younger).
base::Result<FileSpillPtr> NewFileSpill(std::string dir, int64_t maxBytes,
                                        const base::Clock* clock = nullptr);

// DefaultLogger is the process's default structured logger.
log::LoggerPtr DefaultLogger();

namespace internal {
// sanitizeID keeps ASCII letters, digits, "-" and "_", makes every other character (a multi-byte
// one as a whole) one "_", "span" when empty, and at most 64 bytes.
std::string sanitizeID(std::string_view id);
// encodeSpill is the content of the file that holds payload; decodeSpill its inverse.
std::string encodeSpill(std::string_view payload);
base::Result<std::string> decodeSpill(std::string file);
// isSpillTemp says whether name is a temporary of a spill file's write.
bool isSpillTemp(std::string_view name);
}  // namespace internal

}  // namespace unified_tracing::sdk::client::queue

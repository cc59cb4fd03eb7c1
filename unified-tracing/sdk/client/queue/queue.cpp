#include "unified-tracing/sdk/client/queue/queue.h"

#include <algorithm>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"

namespace unified_tracing::sdk::client::queue {

namespace internal {

std::string sanitizeID(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" for the whole character: skip its continuation bytes.
    size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t j = 1;
      while (j < len && i + j < id.size() && (static_cast<unsigned char>(id[i + j]) & 0xC0) == 0x80) ++j;
      len = j;
    }
    out.push_back('_');
    i += len;
  }
  if (out.empty()) return "span";
  if (out.size() > 64) out.resize(64);
  return out;
}

}  // namespace internal

log::LoggerPtr DefaultLogger() { return log::NewSlogLogger(); }

int64_t SpanCache::Put(EncodedSpanRecord record) {
  std::lock_guard l(mu_);
  const std::string id = record.SpanIDHex;
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.Record.BytesCompressed;
    entries_.erase(it);
  }
  bytes_ += record.BytesCompressed;
  if (bytes_ < 0) bytes_ = 0;
  entries_.emplace(id, CacheEntry{std::move(record), std::chrono::steady_clock::now()});
  return bytes_;
}

int64_t SpanCache::BytesCompressed() const {
  std::lock_guard l(mu_);
  return bytes_;
}

size_t SpanCache::Len() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

std::vector<CacheEntry> SpanCache::TakeBatch(int max) const {
  std::vector<CacheEntry> out;
  {
    std::lock_guard l(mu_);
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.EnqueuedAt < b.EnqueuedAt; });
  if (max > 0 && static_cast<size_t>(max) < out.size()) out.resize(static_cast<size_t>(max));
  return out;
}

void SpanCache::Remove(const std::vector<std::string>& spanIDs) {
  std::lock_guard l(mu_);
  for (const auto& id : spanIDs) {
    if (auto it = entries_.find(id); it != entries_.end()) {
      bytes_ -= it->second.Record.BytesCompressed;
      entries_.erase(it);
    }
  }
  if (bytes_ < 0) bytes_ = 0;
}

FileSpill::FileSpill(std::string dir, int64_t maxBytes, const base::Clock* clock)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes > 0 ? maxBytes : kDefaultSpillMaxBytes),
      clock_(clock ? clock : &base::RealClock()),
      log_(DefaultLogger()) {}

void FileSpill::SetLogger(log::LoggerPtr logger) {
  if (!logger) return;
  std::lock_guard l(mu_);
  log_ = std::move(logger);
}

FileSpill::WriteResult FileSpill::Write(std::string_view id, std::string_view data) {
  // A payload over the cap would evict every older file and then itself: refuse it first.
  if (static_cast<int64_t>(data.size()) > maxBytes_) {
    return {{},
            base::Errorf("queue: spill payload of %d bytes exceeds the cap of %d bytes",
                         static_cast<int64_t>(data.size()), maxBytes_)};
  }
  std::lock_guard l(mu_);
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  std::string path = base::fs::Join({dir_, base::Sprintf("%d_%s.env", nanos, internal::sanitizeID(id))});
  if (base::Error err = base::fs::WriteFile(path, data, 0600)) return {{}, err};
  return {std::move(path), enforceCapLocked()};
}

base::Error FileSpill::enforceCapLocked() {
  auto entries = base::fs::ReadDir(dir_);
  if (!entries) return entries.error();
  struct fileInfo {
    std::string path;
    int64_t size;
    std::string name;
  };
  std::vector<fileInfo> files;
  int64_t total = 0;
  for (const auto& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".env")) continue;
    const std::string path = base::fs::Join({dir_, e.name});
    auto st = base::fs::Stat(path);
    if (!st) continue;
    files.push_back({path, st->size, e.name});
    total += st->size;
  }
  std::sort(files.begin(), files.end(), [](const fileInfo& a, const fileInfo& b) { return a.name < b.name; });
  int64_t evictedFiles = 0, evictedBytes = 0;
  for (size_t i = 0; i < files.size() && total > maxBytes_; ++i) {
    if (base::Error err = base::fs::Remove(files[i].path); err && !base::Is(err, base::ErrNotExist))
      return err;
    total -= files[i].size;
    ++evictedFiles;
    evictedBytes += files[i].size;
  }
  if (evictedFiles > 0) {
    log_->WithFields({"files", evictedFiles, "bytes", evictedBytes, "capBytes", maxBytes_, "dir", dir_})
        ->Warn("queue: spill cap exceeded, evicted oldest span envelopes");
  }
  return {};
}

base::Result<std::vector<std::string>> FileSpill::List() const {
  std::lock_guard l(mu_);
  auto entries = base::fs::ReadDir(dir_);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.IsDir() && e.name.ends_with(".env")) out.push_back(base::fs::Join({dir_, e.name}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> FileSpill::Read(const std::string& path) const { return base::fs::ReadFile(path); }

base::Error FileSpill::Delete(const std::string& path) {
  std::lock_guard l(mu_);
  return base::fs::Remove(path);
}

base::Result<FileSpillPtr> NewFileSpill(std::string dir, int64_t maxBytes, const base::Clock* clock) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = base::fs::Join({tmp && *tmp ? tmp : "/tmp", "ut-client-spill"});
  }
  if (base::Error err = base::fs::MkdirAll(dir, 0700))
    return std::unexpected(base::Errorf("queue: spill dir: %w", err));
  return std::make_shared<FileSpill>(std::move(dir), maxBytes, clock);
}

}  // namespace unified_tracing::sdk::client::queue

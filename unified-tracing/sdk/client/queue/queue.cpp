#include "unified-tracing/sdk/client/queue/queue.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/fmt.h"
#include "base/fs.h"

namespace unified_tracing::sdk::client::queue {

const base::Error ErrSpillUndecodable = base::New("queue: spill file does not decode");

namespace {

// The header of a spill file: the magic, then the payload's length and CRC-32, little-endian. The
// magic's first byte begins no sealed payload (the record's version byte 1, or Base64 text), so a
// bare payload of an earlier version is told apart from a file cut inside its header.
constexpr std::string_view kSpillMagic{"\x7fspill\x01\n", 8};
constexpr size_t kSpillHeaderBytes = kSpillMagic.size() + 8;
// A temporary older than this was left by a writer that is gone.
constexpr base::Duration kSpillTempAge = std::chrono::minutes(1);

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getLE32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

uint32_t crcOf(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// looksSealed says whether a bare file has the form of a sealed payload: an ECIES record (version
// byte 1, at least its 73 bytes of framing) or the envelope's text (two Base64 parts around "|").
bool looksSealed(std::string_view data) {
  if (data.size() >= 73 && data[0] == '\x01') return true;
  const size_t bar = data.find('|');
  if (bar == std::string_view::npos || data.find('|', bar + 1) != std::string_view::npos) return false;
  auto base64 = [](std::string_view part) {
    if (part.empty() || part.size() % 4 != 0) return false;
    const size_t pad = part.find('=');
    if (pad != std::string_view::npos &&
        (part.size() - pad > 2 || part.find_first_not_of('=', pad) != std::string_view::npos))
      return false;
    return std::all_of(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(std::min(pad, part.size())),
                       [](char c) {
                         return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '+' || c == '/';
                       });
  };
  return base64(data.substr(0, bar)) && base64(data.substr(bar + 1));
}

}  // namespace

namespace internal {

std::string encodeSpill(std::string_view payload) {
  std::string out;
  out.reserve(kSpillHeaderBytes + payload.size());
  out.append(kSpillMagic);
  putLE32(out, static_cast<uint32_t>(payload.size()));
  putLE32(out, crcOf(payload));
  out.append(payload);
  return out;
}

base::Result<std::string> decodeSpill(std::string file) {
  auto undecodable = [](std::string why) {
    return std::unexpected(base::Errorf("%w: %s", ErrSpillUndecodable, why));
  };
  if (file.empty()) return undecodable("empty");
  const std::string_view head = std::string_view(file).substr(0, kSpillMagic.size());
  if (!kSpillMagic.starts_with(head)) {
    if (looksSealed(file)) return file;
    return undecodable("not a spill file");
  }
  if (file.size() < kSpillHeaderBytes) {
    return undecodable(base::Sprintf("%d of %d header bytes", static_cast<int64_t>(file.size()),
                                     static_cast<int64_t>(kSpillHeaderBytes)));
  }
  const std::string_view view(file);
  const uint32_t length = getLE32(view.substr(kSpillMagic.size(), 4));
  const uint32_t crc = getLE32(view.substr(kSpillMagic.size() + 4, 4));
  const size_t got = file.size() - kSpillHeaderBytes;
  if (got != length) {
    return undecodable(
        base::Sprintf("%d of %d payload bytes", static_cast<int64_t>(got), static_cast<int64_t>(length)));
  }
  if (crcOf(view.substr(kSpillHeaderBytes)) != crc) return undecodable("checksum mismatch");
  file.erase(0, kSpillHeaderBytes);
  return file;
}

bool isSpillTemp(std::string_view name) {
  const size_t tmp = name.rfind(".tmp-");
  if (!name.starts_with('.') || tmp == std::string_view::npos) return false;
  const std::string_view base = name.substr(1, tmp - 1);
  return base.ends_with(".env") && base::fs::IsAtomicTempName(name, base);
}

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
  // A file over the cap would evict every older file and then itself: refuse it first.
  const int64_t fileBytes = static_cast<int64_t>(kSpillHeaderBytes + data.size());
  if (fileBytes > maxBytes_ || data.size() > std::numeric_limits<uint32_t>::max()) {
    return {{},
            base::Errorf("queue: spill file of %d bytes exceeds the cap of %d bytes", fileBytes, maxBytes_)};
  }
  const std::string content = internal::encodeSpill(data);
  std::lock_guard l(mu_);
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  std::string path = base::fs::Join({dir_, base::Sprintf("%d_%s.env", nanos, internal::sanitizeID(id))});
  // A temporary beside it, synced, renamed into place and the folder synced: a crash leaves the
  // whole file or none (and a temporary that List never names).
  if (base::Error err = base::fs::WriteFileAtomic(path, content, 0600)) return {{}, err};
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

base::Result<std::string> FileSpill::Read(const std::string& path) const {
  auto file = base::fs::ReadFile(path);
  if (!file) return file;
  return internal::decodeSpill(std::move(*file));
}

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
  auto spill = std::make_shared<FileSpill>(std::move(dir), maxBytes, clock);
  // File times are the system's, whatever clock names the files.
  auto removed = base::fs::RemoveStaleFiles(spill->Dir(), internal::isSpillTemp,
                                            base::RealClock().Now() - kSpillTempAge);
  if (!removed) {
    spill->log_->WithFields({"dir", spill->Dir(), "error", removed.error().Text()})
        ->Warn("queue: leftover spill temporaries not removed");
  } else if (*removed > 0) {
    spill->log_->WithFields({"files", static_cast<int64_t>(*removed), "dir", spill->Dir()})
        ->Info("queue: leftover spill temporaries removed");
  }
  return spill;
}

}  // namespace unified_tracing::sdk::client::queue

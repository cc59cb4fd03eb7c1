#include "adk/sandbox/exec/connector_skill.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>

#include "adk/sandbox/exec/skill_folders.h"
#include "adk/sandbox/exec/skill_meta.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/libzip/libzip.h"

namespace adk::sandbox::exec {

namespace http = rer_over::pkg::httpclient;

namespace {

struct installedConnectorSkill {
  std::string SHA256;
  int64_t SizeBytes = 0;
  static constexpr std::string_view kRecordName = "installedConnectorSkill";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sha256", s.SHA256);
    v("size_bytes", s.SizeBytes);
  }
};

const http::HTTPClientPtr& defaultConnectorSkillClient() {
  static const http::HTTPClientPtr c = http::NewClient({.Timeout = std::chrono::seconds(30)});
  return c;
}

int64_t effectiveLimit(int64_t maxBytes) {
  return maxBytes >= 1 && maxBytes <= MaxConnectorSkillArchiveBytes ? maxBytes : MaxConnectorSkillArchiveBytes;
}

base::Error extractedTooLarge(int64_t limit) {
  return base::Errorf("connector skill archive exceeds extracted size limit of %d bytes", limit);
}

// zipEntryError is a libzip failure of one archive as an error value.
base::Error zipEntryError(zip_t* za) { return base::New(zip_error_strerror(zip_get_error(za))); }

struct openArchive {
  zip_t* za = nullptr;
  ~openArchive() {
    if (za) zip_discard(za);
  }
};

bool unsafeEntryName(std::string_view name) {
  return name.starts_with('/') || name.find("../") != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name == "..";
}

bool isLinkEntry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// copyEntry copies at most budget bytes of the entry to fd; exceeded is set when the entry holds
// more.
base::Error copyEntry(zip_file_t* f, int fd, int64_t budget, int64_t& copied, bool& exceeded) {
  std::array<char, 64 * 1024> buf;
  while (copied < budget) {
    const zip_uint64_t want = std::min<zip_uint64_t>(buf.size(), static_cast<zip_uint64_t>(budget - copied));
    const zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) return base::New(zip_error_strerror(zip_file_get_error(f)));
    if (n == 0) return {};
    if (base::Error err = base::WriteFull(fd, std::string_view(buf.data(), static_cast<size_t>(n))))
      return err;
    copied += n;
  }
  char extra;
  const zip_int64_t n = zip_fread(f, &extra, 1);
  exceeded = n != 0;  // more data, or anything other than the end of the data
  return {};
}

}  // namespace

namespace internal {

base::Error extractConnectorSkillWithLimit(std::string_view archive, const std::string& staging,
                                           const std::string& dir, int64_t limit) {
  if (limit <= 0) return base::New("connector skill extract size limit is invalid");
  if (auto err = rer_over::pkg::libzip::Open()) return err;
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  openArchive a;
  if (src) a.za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!a.za) {
    if (src) zip_source_free(src);
    base::Error err = base::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return base::Errorf("open connector skill archive: %w", err);
  }
  const zip_int64_t count = zip_get_num_entries(a.za, 0);
  std::vector<std::pair<std::string, std::string>> names;  // raw, without one leading "./"
  bool hasTop = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(a.za, i, ZIP_FL_ENC_RAW);
    std::string r = raw ? raw : "";
    std::string n(base::TrimPrefix(r, "./"));
    if (n.starts_with(dir + "/")) hasTop = true;
    names.emplace_back(std::move(r), std::move(n));
  }
  int64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto& [raw, n] = names[i];
    if (n.empty() || n.ends_with('/')) continue;
    if (unsafeEntryName(n)) return base::Errorf("unsafe connector skill archive path: %s", raw);
    if (isLinkEntry(a.za, i)) return base::Errorf("connector skill archive contains symlink: %s", raw);
    std::string name = n;
    const std::string first = n.substr(0, n.find('/'));
    if (first != dir) {
      if (hasTop || n != "SKILL.md") continue;
      name = dir + "/SKILL.md";
    }
    const std::string target = base::fs::Join({staging, name});
    if (auto err = base::fs::MkdirAll(base::fs::Dir(target), 0755)) return err;
    const int64_t budget = limit - written;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.za, i, 0, &st) != 0) return zipEntryError(a.za);
    if (budget <= 0 || ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(budget))) {
      return extractedTooLarge(limit);
    }
    zip_file_t* f = zip_fopen_index(a.za, i, 0);
    if (!f) return zipEntryError(a.za);
    // Modes stored in the archive are not applied: no unpacked file is executable.
    const int fd = base::fs::RetryEINTR(
        [&] { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    if (fd < 0) {
      const int e = errno;
      zip_fclose(f);
      return base::Errorf("create %s: %w", n, base::PathErr("open", target, e));
    }
    int64_t copied = 0;
    bool exceeded = false;
    base::Error copyErr = copyEntry(f, fd, budget, copied, exceeded);
    const int targetClose = ::close(fd) == 0 ? 0 : errno;
    if (copyErr) {
      zip_fclose(f);
      return base::Errorf("extract %s: %w", n, copyErr);
    }
    const int entryClose = zip_fclose(f);
    if (targetClose != 0) return base::Errorf("close %s: %w", n, base::Errno(targetClose));
    if (entryClose != 0) return base::Errorf("close %s: %w", n, base::New(zip_error_strerror(&zerr)));
    if (exceeded) return extractedTooLarge(limit);
    written += copied;
  }
  return {};
}

}  // namespace internal

ConnectorSkillManager::ConnectorSkillManager(ConnectorSkillManagerOptions opts)
    : opts_(std::move(opts)), maxBytes_(effectiveLimit(opts_.MaxBytes)) {}

std::shared_ptr<std::mutex> ConnectorSkillManager::lockFor(const std::string& dest) {
  std::lock_guard g(lockMu_);
  auto& m = locks_[dest];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

base::Result<std::string> ConnectorSkillManager::download(const base::Context& ctx, const std::string& url,
                                                          int64_t size) {
  auto req = http::NewRequest(ctx, "GET", url);
  if (!req) return std::unexpected(base::Errorf("create connector skill request: %w", req.error()));
  const http::HTTPClientPtr& client = opts_.HTTPClient ? opts_.HTTPClient : defaultConnectorSkillClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) return std::unexpected(base::Errorf("download connector skill: %w", resp.error()));
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(base::Errorf("download connector skill: HTTP %d", resp->StatusCode));
  }
  // At most the limit and one byte are read; only the manifest's length and one byte are kept,
  // so a longer body costs no memory and still fails as a size mismatch with its length.
  const int64_t readLimit = maxBytes_ + 1;
  const int64_t keep = size + 1;
  std::string body;
  body.reserve(static_cast<size_t>(keep));
  int64_t total = 0;
  std::array<char, 64 * 1024> buf;
  while (total < readLimit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), readLimit - total));
    auto n = resp->Body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(base::Errorf("read connector skill archive: %w", n.error()));
    }
    if (*n == 0) continue;
    if (total < keep) body.append(buf.data(), static_cast<size_t>(std::min<int64_t>(*n, keep - total)));
    total += static_cast<int64_t>(*n);
  }
  if (total != size) return std::unexpected(base::Errorf("connector skill size mismatch: expected %d, got %d", size, total));
  return body;
}

base::Error ConnectorSkillManager::InstallAt(const base::Context& ctx, const std::string& root,
                                             const ConnectorSkillManifest& m) {
  const std::string rootDir(base::TrimSpace(root));
  if (rootDir.empty()) return base::New("connector skill root directory is not configured");
  const std::string dir(base::TrimSpace(m.Directory));
  if (auto err = internal::validateSkillDirName(dir)) return base::Errorf("invalid connector skill directory: %w", err);
  if (m.DownloadURL.empty()) return base::New("connector skill download url is empty");
  const std::string digest = base::ToLower(base::TrimSpace(m.SHA256));
  if (digest.empty()) return base::New("connector skill sha256 is empty");
  if (m.SizeBytes <= 0) return base::New("connector skill size is invalid");
  if (m.SizeBytes > maxBytes_) return base::Errorf("connector skill archive exceeds size limit of %d bytes", maxBytes_);
  auto lock = lockFor(base::fs::Join({rootDir, dir}));
  std::lock_guard g(*lock);
  return install(ctx, rootDir, dir, digest, m);
}

namespace {

// isCurrent: the install record matches and the folder's SKILL.md still parses.
bool isCurrent(const std::string& root, const std::string& dir, const std::string& digest, int64_t size) {
  auto raw = base::fs::ReadFile(base::fs::Join({root, "." + dir + ".manifest.json"}));
  if (!raw) return false;
  auto rec = base::record::Decode<installedConnectorSkill>(*raw);
  if (!rec || base::ToLower(base::TrimSpace(rec->SHA256)) != digest || rec->SizeBytes != size) return false;
  return bool(LoadSkillMeta(base::fs::Join({root, dir})));
}

// tempName makes a unique file or folder in root from a mkstemp-style template.
base::Result<std::string> makeTempDir(const std::string& root, std::string_view prefix) {
  std::string path = base::fs::Join({root, std::string(prefix) + "XXXXXX"});
  if (!::mkdtemp(path.data())) return std::unexpected(base::PathErr("mkdtemp", path, errno));
  return path;
}

}  // namespace

base::Error ConnectorSkillManager::install(const base::Context& ctx, const std::string& root, const std::string& dir,
                                           const std::string& digest, const ConnectorSkillManifest& m) {
  if (isCurrent(root, dir, digest, m.SizeBytes)) return {};
  if (auto err = base::fs::MkdirAll(root, 0755)) return base::Errorf("create connector skill root: %w", err);
  auto archive = download(ctx, m.DownloadURL, m.SizeBytes);
  if (!archive) return archive.error();
  if (rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(*archive)) != digest) {
    return base::New("connector skill sha256 mismatch");
  }
  auto staging = makeTempDir(root, ".connector-skill-");
  if (!staging) return base::Errorf("create connector skill staging dir: %w", staging.error());
  struct removeAll {
    std::string path;
    ~removeAll() { (void)base::fs::RemoveAll(path); }  // every way out; nothing is left after a rename
  } stagingGuard{*staging};
  if (auto err = internal::extractConnectorSkillWithLimit(*archive, *staging, dir, MaxConnectorSkillExtractBytes)) {
    return err;
  }
  archive->clear();
  archive->shrink_to_fit();
  const std::string unpacked = base::fs::Join({*staging, dir});
  if (auto meta = LoadSkillMeta(unpacked); !meta) return base::Errorf("validate connector SKILL.md: %w", meta.error());

  auto record = base::record::Marshal(installedConnectorSkill{.SHA256 = digest, .SizeBytes = m.SizeBytes});
  if (!record) return base::Errorf("encode connector skill metadata: %w", record.error());
  std::string tmp = base::fs::Join({root, ".connector-skill-manifest-XXXXXX"});
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("stage connector skill metadata: %w", base::PathErr("mkstemp", tmp, errno));
  removeAll tmpGuard{tmp};
  (void)::fchmod(fd, 0644);  // the record is written as the host's files are
  if (base::Error err = base::WriteFull(fd, *record, tmp)) {
    ::close(fd);
    return base::Errorf("write connector skill metadata: %w", err);
  }
  if (::close(fd) != 0) return base::Errorf("close connector skill metadata: %w", base::PathErr("close", tmp, errno));

  auto rename = [this](const std::string& from, const std::string& to) {
    return opts_.Rename ? opts_.Rename(from, to) : base::fs::Rename(from, to);
  };
  const std::string dest = base::fs::Join({root, dir});
  const std::string old = dest + ".old";
  const std::string manifest = base::fs::Join({root, "." + dir + ".manifest.json"});
  const std::string oldManifest = manifest + ".old";
  (void)base::fs::RemoveAll(old);  // leftovers of a crash
  (void)base::fs::Remove(oldManifest);
  bool hadManifest = false;
  if (auto st = base::fs::Lstat(manifest)) {
    if (auto err = rename(manifest, oldManifest)) return base::Errorf("stage previous connector skill metadata: %w", err);
    hadManifest = true;
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return base::Errorf("inspect connector skill metadata: %w", st.error());
  }
  // restoreManifest puts the previous record back (best effort: the failure is what is reported).
  auto restoreManifest = [&] {
    (void)base::fs::Remove(manifest);
    if (hadManifest) (void)rename(oldManifest, manifest);
  };
  bool hadDest = false;
  if (auto st = base::fs::Lstat(dest)) {
    if (auto err = rename(dest, old)) {
      restoreManifest();
      return base::Errorf("stage previous connector skill: %w", err);
    }
    hadDest = true;
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    restoreManifest();
    return base::Errorf("inspect connector skill destination: %w", st.error());
  }
  if (auto err = rename(unpacked, dest)) {
    if (hadDest) (void)rename(old, dest);
    restoreManifest();
    return base::Errorf("activate connector skill: %w", err);
  }
  if (auto err = rename(tmp, manifest)) {
    (void)base::fs::RemoveAll(dest);
    if (hadDest) (void)rename(old, dest);
    restoreManifest();
    return base::Errorf("activate connector skill metadata: %w", err);
  }
  (void)base::fs::RemoveAll(old);
  (void)base::fs::Remove(oldManifest);
  return {};
}

}  // namespace adk::sandbox::exec

#include "adk/sandbox/exec/fileops.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/confined/road.h"
#include "adk/sandbox/exec/paths.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace adk::sandbox::exec {

namespace {

constexpr std::array<std::string_view, 8> imageExts = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".tiff"};
constexpr std::array<std::string_view, 9> audioExts = {".mp3", ".wav", ".pcm", ".opus", ".m4a",
                                                       ".aac", ".amr", ".ogg", ".silk"};
constexpr std::array<std::string_view, 22> unsupportedExts = {
    ".docx", ".xlsx", ".pptx", ".pdf", ".mp4", ".avi", ".mov", ".zip", ".rar", ".7z", ".tar",
    ".gz",   ".exe",  ".dll",  ".so",  ".bin", ".pyc", ".class", ".wasm", ".db", ".sqlite", ".pkl"};

template <size_t N>
bool inSet(const std::array<std::string_view, N>& set, std::string_view ext) {
  return !ext.empty() && std::find(set.begin(), set.end(), ext) != set.end();
}

// pieceCount: newline-separated pieces (newlines plus one).
int64_t pieceCount(std::string_view s) { return int64_t(std::count(s.begin(), s.end(), '\n')) + 1; }

// summaryText: the first 30 bytes of a find text, cut back to the start of a character.
std::string summaryText(std::string_view find) { return std::string(base::utf8::CutAtBoundary(find, 30)); }

// globValid: a shell pattern whose brackets close and that does not end in a lone backslash.
bool globValid(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

// countOpen streams an open file for its byte length and newline-separated pieces.
base::Error countOpen(int fd, const std::string& path, int64_t& bytes, int64_t& pieces) {
  bytes = 0;
  pieces = 1;
  std::string buf(64 << 10, '\0');
  for (;;) {
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) return {};
    bytes += n;
    pieces += std::count(buf.data(), buf.data() + n, '\n');
  }
}

// tempName is a fresh name beside name for a replacement's temporary file.
std::string tempName(const std::string& name) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return base::Sprintf(".%s.tmp-%06x", name, unsigned(gen() & 0xFFFFFF));
}

}  // namespace

std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(last.substr(dot));
}

bool isImageExtension(std::string_view ext) { return inSet(imageExts, ext); }
bool isAudioExtension(std::string_view ext) { return inSet(audioExts, ext); }
bool isUnsupportedExtension(std::string_view ext) { return inSet(unsupportedExts, ext); }

FileOps::FileOps(std::string baseDir)
    : baseDir_(std::move(baseDir)), telemetry_(std::make_shared<telemetry::NoopRecorder>()) {}

void FileOps::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r) {
  telemetry_ = r ? std::move(r) : std::make_shared<telemetry::NoopRecorder>();
}
void FileOps::SetMaxFileSize(int64_t bytes) { maxFileSize_ = bytes; }
void FileOps::SetSkillsDir(const std::string& dir) {
  skillRoots_.clear();
  if (!dir.empty()) skillRoots_.push_back(dir);
}
void FileOps::SetSkillRoots(const std::vector<std::string>& roots) {
  skillRoots_.clear();
  for (const auto& r : roots)
    if (!r.empty()) skillRoots_.push_back(r);
}
void FileOps::AddSkillRoot(const std::string& dir) {
  if (dir.empty() || std::find(skillRoots_.begin(), skillRoots_.end(), dir) != skillRoots_.end()) return;
  skillRoots_.push_back(dir);
}
void FileOps::SetLegacyDecoderProvider(std::function<shell::Decoder()> provider) {
  legacyDecoderProvider_ = std::move(provider);
}
void FileOps::SetProtectedFiles(std::shared_ptr<const protectedfiles::Policy> policy) {
  protected_ = std::move(policy);
}
void FileOps::SetAccessMap(std::shared_ptr<const accessmap::Map> map) { access_ = std::move(map); }
void FileOps::SetConfined(std::shared_ptr<confined::Helper> helper) { confined_ = std::move(helper); }
void FileOps::SetUnavailable(base::Error err) { unavailable_ = std::move(err); }
base::Error FileOps::Close() const { return confined_ ? confined_->Close() : base::Error(); }
void FileOps::SetShareFolder(std::string dir) { shareDir_ = std::move(dir); }

confined::Helper* FileOps::confinedRoad() const {
  return confined_ && !accessmap::HostViewScope::On() ? confined_.get() : nullptr;
}

base::Error FileOps::unavailable() const {
  return accessmap::HostViewScope::On() ? base::Error() : unavailable_;
}

shell::Decoder FileOps::textDecoder() const {
  return legacyDecoderProvider_ ? legacyDecoderProvider_() : shell::Decoder();
}

base::Result<std::string> FileOps::resolvePath(const std::string& path) const {
  auto r = ResolvePath(baseDir_, path.empty() ? "." : path);
  if (!r) return std::unexpected(base::Errorf("resolve path: %w", r.error()));
  return r;
}

int64_t FileOps::contentLengthForPath(const std::string& resolved) const {
  for (const auto& root : skillRoots_)
    if (IsPathSafe(root, resolved)) return SkillTextCharLimit;
  return TextCharLimit;
}

FileOps::openedFile::~openedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int errnoOf(const base::Error& err) {
  const auto* code = base::As<base::ErrnoError>(err);
  return code ? code->Code() : EIO;
}

// refusedByKernel: the kernel refused the sandbox the step (a read-only or hidden part, or a
// path the sandbox holds by a mount).
bool refusedByKernel(const base::Error& err) {
  const int e = errnoOf(err);
  return e == EROFS || e == EACCES || e == EPERM || e == EBUSY;
}

// writeRefused words a step of a write the kernel refused the sandbox: "Write not allowed: <path as
// given>: read-only file system"; any other failure keeps its own words.
base::Error writeRefused(const std::string& given, const base::Error& err) {
  if (!refusedByKernel(err)) return err;
  return base::Errorf("Write not allowed: %s: %s", given, base::Errno(errnoOf(err)).Text());
}

base::fs::FileInfo infoOf(const confined::Status& st) {
  return {.size = st.Size, .mode = st.Mode, .mod_time = st.ModTime, .dev = st.Dev, .ino = st.Ino};
}

}  // namespace

std::string internal::statFailure(const base::Error& err, const std::string& given) {
  if (base::Is(err, base::ErrNotExist)) return base::Sprintf("File not found: %s", given);
  const int e = errnoOf(err);
  if (e == EACCES || e == EPERM) return base::Sprintf("Read not allowed: %s", given);
  return err.Text();
}

base::Result<base::fs::FileInfo> FileOps::statSeen(const base::Context& ctx, const std::string& resolved) const {
  if (auto err = unavailable()) return std::unexpected(err);
  if (confined::Helper* h = confinedRoad()) {
    auto st = h->Stat(ctx, resolved);
    if (!st) return std::unexpected(st.error());
    return infoOf(*st);
  }
  return base::fs::Stat(seenAt(resolved));
}

std::string FileOps::seenAt(const std::string& resolved) const {
  if (!access_) return resolved;
  // Where neither the path nor where it leads lies in the sandbox's own view, the host's path is
  // the sandbox's, read as the kernel reads it (a magic link of /proc included).
  auto at = access_->Resolve(resolved);
  if (!at) return access_->Mounted(resolved) ? std::string() : resolved;
  return access_->Mounted(resolved) || access_->Mounted(at->Real) ? at->Host : resolved;
}

base::Result<FileOps::openedFile> FileOps::openForRead(const base::Context& ctx, const std::string& resolved,
                                                      const std::string& given) const {
  if (auto err = unavailable()) return std::unexpected(err);
  auto fd = confined::OpenToRead(ctx, {.Map = access_, .Helper = confined_, .Protected = protected_}, resolved);
  if (!fd) {
    if (base::Is(fd.error(), accessmap::ErrNotAllowed)) return std::unexpected(base::Errorf("Read not allowed: %s", given));
    return std::unexpected(fd.error());
  }
  return openedFile(fd->release());
}

// openWriteTarget opens the folder a write of resolved lands in, making the folders missing
// below the deepest existing one, and judges the folder and the file there now: a file the host
// keeps from tools, a hidden part or a read-only part of a writable root is never written, and
// a path that leads through a link is written only where the sandbox could write itself.
base::Result<FileOps::writeTarget> FileOps::openWriteTarget(const base::Context& ctx, const std::string& resolved,
                                                            const std::string& given) const {
  if (auto err = unavailable()) return std::unexpected(err);
  if (confined::Helper* h = confinedRoad()) return confinedWriteTarget(ctx, *h, resolved, given);
  // Where the sandbox's path leads, and the host's path of that.
  std::string host;
  auto real = [&]() -> base::Result<std::string> {
    if (!access_) return RealPath(resolved);
    auto at = access_->Resolve(resolved);
    if (!at) return std::unexpected(at.error());
    host = at->Host;
    return at->Real;
  }();
  if (!real) return std::unexpected(real.error());
  if (!access_) host = *real;
  // The workspace's own path may hold links (it is the user's setting); below it none is taken
  // unjudged.
  std::string lexical = resolved;
  if (auto base = resolvePath("."); base && IsPathSafe(*base, resolved)) {
    if (auto realBase = RealPath(*base))
      lexical = base::fs::Clean(base::fs::Join({*realBase, resolved.substr(std::min(resolved.size(), base->size()))}));
  }
  const bool viaLink = *real != lexical;
  const std::string refused = base::Sprintf("Write not allowed: %s", given);
  auto judged = [&](accessmap::Access a) -> base::Error {
    if (a == accessmap::Access::Hidden || a == accessmap::Access::ReadOnly) return base::New(refused);
    if (viaLink && a != accessmap::Access::Write)
      return base::Errorf("Write not allowed: %s leads through a symbolic link to %s", given, *real);
    return {};
  };
  auto accessOf = [&](int fd, int folder) {
    if (protectedfiles::Protects(protected_.get(), fd)) return accessmap::Access::Hidden;
    return access_ ? access_->Of(fd, folder) : accessmap::Access::Write;
  };
  // The deepest folder that exists now, opened without links, then the rest made one by one.
  std::string dir = base::fs::Dir(host);
  std::vector<std::string> missing;
  base::Result<accessmap::OwnedFD> at = accessmap::OpenBeneath(AT_FDCWD, dir, O_PATH | O_DIRECTORY);
  while (!at && errnoOf(at.error()) == ENOENT && dir != "/") {
    missing.push_back(base::fs::Base(dir));
    dir = base::fs::Dir(dir);
    at = accessmap::OpenBeneath(AT_FDCWD, dir, O_PATH | O_DIRECTORY);
  }
  if (!at) return std::unexpected(base::PathErr("open", resolved, errnoOf(at.error())));
  accessmap::OwnedFD folder = std::move(*at);
  if (auto err = judged(accessOf(folder.get(), -1))) return std::unexpected(err);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool made = ::mkdirat(folder.get(), it->c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return std::unexpected(base::PathErr("mkdir", resolved, errno));
    accessmap::OwnedFD next(::openat(folder.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(base::PathErr("open", resolved, errno));
    // A folder made is judged as it stands: one the policy names (a start-up folder held read-only,
    // a part of the server's) is no place to make anything in, and goes again.
    if (auto err = judged(accessOf(next.get(), folder.get()))) {
      if (made) (void)::unlinkat(folder.get(), it->c_str(), AT_REMOVEDIR);
      return std::unexpected(err);
    }
    folder = std::move(next);
  }
  writeTarget out{.Name = base::fs::Base(host)};
  out.Folder = accessmap::OwnedFD(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.Folder.get() < 0) return std::unexpected(base::PathErr("open", resolved, errno));
  struct stat st {};
  if (::fstatat(out.Folder.get(), out.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link here was made after the path was resolved.
    if (S_ISLNK(st.st_mode)) return std::unexpected(base::PathErr("open", resolved, ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(base::PathErr("open", resolved, EISDIR));
    accessmap::OwnedFD file(::openat(out.Folder.get(), out.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(base::PathErr("open", resolved, errno));
    if (auto err = judged(accessOf(file.get(), out.Folder.get()))) return std::unexpected(err);
    out.Exists = true;
    out.Perm = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(base::PathErr("stat", resolved, errno));
  }
  return out;
}

// confinedWriteTarget is openWriteTarget through the confined helper: where the path leads in the
// sandbox, the folders missing there made by the sandbox (a held folder refuses them), and the
// folder and the file there judged by the map as opened.
base::Result<FileOps::writeTarget> FileOps::confinedWriteTarget(const base::Context& ctx, confined::Helper& helper,
                                                                const std::string& resolved,
                                                                const std::string& given) const {
  const std::string refused = base::Sprintf("Write not allowed: %s", given);
  auto accessOf = [&](int fd, int folder) {
    if (confined::HiddenInPlace(fd, resolved) || protectedfiles::Protects(protected_.get(), fd))
      return accessmap::Access::Hidden;
    return access_ ? access_->Of(fd, folder) : accessmap::Access::Write;
  };
  auto real = helper.Resolve(ctx, resolved);
  if (!real) return std::unexpected(writeRefused(given, real.error()));
  writeTarget out{.Name = base::fs::Base(*real), .FolderPath = base::fs::Dir(*real), .Helper = &helper};
  // The folder, made by the sandbox (with the missing ones above it) where it is missing.
  auto folder = helper.Open(ctx, out.FolderPath, O_RDONLY | O_DIRECTORY);
  if (!folder && base::Is(folder.error(), base::ErrNotExist)) {
    if (auto err = helper.Mkdir(ctx, out.FolderPath, 0755, true)) return std::unexpected(writeRefused(given, err));
    folder = helper.Open(ctx, out.FolderPath, O_RDONLY | O_DIRECTORY);
  }
  if (!folder) return std::unexpected(writeRefused(given, folder.error()));
  const accessmap::Access in = accessOf(folder->File.get(), -1);
  if (in == accessmap::Access::Hidden || in == accessmap::Access::ReadOnly) return std::unexpected(base::New(refused));
  out.Folder = std::move(folder->File);
  // What is at the name now, not followed.
  auto file = helper.Open(ctx, *real, O_PATH | O_NOFOLLOW);
  if (!file) {
    if (!base::Is(file.error(), base::ErrNotExist)) return std::unexpected(writeRefused(given, file.error()));
    return out;
  }
  // A link here was made after the path was resolved.
  if (file->Of.IsLink()) return std::unexpected(base::PathErr("open", resolved, ELOOP));
  if (file->Of.IsDir()) return std::unexpected(base::PathErr("open", resolved, EISDIR));
  const accessmap::Access at = accessOf(file->File.get(), out.Folder.get());
  if (at == accessmap::Access::Hidden || at == accessmap::Access::ReadOnly) return std::unexpected(base::New(refused));
  out.Exists = true;
  out.Perm = file->Of.Mode & 07777;
  return out;
}

base::Result<accessmap::OwnedFD> FileOps::openIn(const base::Context& ctx, const writeTarget& t,
                                                 const std::string& name, int flags, mode_t mode) const {
  if (t.Helper) {
    auto opened = t.Helper->Open(ctx, base::fs::Join({t.FolderPath, name}), flags | O_NOFOLLOW, mode);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->File);
  }
  accessmap::OwnedFD fd(base::fs::RetryEINTR(
      [&] { return ::openat(t.Folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return std::unexpected(base::PathErr("open", name, errno));
  return fd;
}

base::Error FileOps::renameIn(const base::Context& ctx, const writeTarget& t, const std::string& from,
                              const std::string& to) const {
  if (t.Helper) return t.Helper->Rename(ctx, base::fs::Join({t.FolderPath, from}), base::fs::Join({t.FolderPath, to}));
  if (::renameat(t.Folder.get(), from.c_str(), t.Folder.get(), to.c_str()) != 0) return base::PathErr("rename", to, errno);
  return {};
}

void FileOps::unlinkIn(const base::Context& ctx, const writeTarget& t, const std::string& name) const {
  // Best effort: what is left is a hidden temporary file beside the target.
  if (t.Helper) {
    (void)t.Helper->Unlink(ctx, base::fs::Join({t.FolderPath, name}));
    return;
  }
  (void)::unlinkat(t.Folder.get(), name.c_str(), 0);
}

// replaceFile writes data to a temporary file beside the file path names (links followed as
// openWriteTarget allows), syncs it, gives it the old file's permissions (0644 for a new file)
// and renames it over.
base::Error FileOps::replaceFile(const base::Context& ctx, const std::string& path, std::string_view data,
                                 const std::string& given) const {
  auto target = openWriteTarget(ctx, path, given);
  if (!target) return target.error();
  const int dir = target->Folder.get();
  auto fail = [&](std::string_view step) { return replaceStep_ ? replaceStep_(step) : 0; };
  std::string tmp;
  int fd = -1;
  if (int e = fail("create")) {
    errno = e;
  } else {
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
      tmp = tempName(target->Name);
      auto made = openIn(ctx, *target, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (made) {
        fd = made->release();
      } else if (!base::Is(made.error(), base::ErrExist)) {
        if (target->Helper) return writeRefused(given, made.error());
        errno = errnoOf(made.error());
        break;
      }
    }
  }
  if (fd < 0) return base::PathErr("open", path, errno);
  auto abandon = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    unlinkIn(ctx, *target, tmp);
    return err;
  };
  if (int e = fail("write")) return abandon(base::PathErr("write", path, e));
  if (auto err = base::WriteFull(fd, data, path)) return abandon(err);
  if (int e = fail("sync")) return abandon(base::PathErr("sync", path, e));
  if (base::fs::RetryEINTR([&] { return ::fsync(fd); }) != 0) return abandon(base::PathErr("sync", path, errno));
  if (int e = fail("chmod")) return abandon(base::PathErr("chmod", path, e));
  if (::fchmod(fd, target->Perm) != 0) return abandon(base::PathErr("chmod", path, errno));
  const int closeErr = fail("close");
  const int closed = ::close(fd);
  fd = -1;
  if (closeErr) return abandon(base::PathErr("close", path, closeErr));
  if (closed != 0) return abandon(base::PathErr("close", path, errno));
  if (int e = fail("rename")) return abandon(base::PathErr("rename", path, e));
  if (auto err = renameIn(ctx, *target, tmp, target->Name)) {
    if (target->Helper) return abandon(writeRefused(given, err));
    return abandon(base::PathErr("rename", path, errnoOf(err)));
  }
  // The file is in place; a folder that cannot be synced does not undo that.
  (void)::fsync(dir);
  return {};
}

WriteFileResult FileOps::WriteFileDetailed(const base::Context& ctx, const std::string& path, const std::string& content,
                                           const std::string& mode) const {
  WriteFileResult out;
  auto resolved = resolvePath(path);
  if (!resolved) {
    out.Err = resolved.error().Text();
    return out;
  }
  const std::string m = mode.empty() ? "write" : mode;
  if (m != "write" && m != "append") {
    out.Err = base::Sprintf("Invalid mode: %s. Must be 'write' or 'append'", mode);
    out.Path = *resolved;
    return out;
  }
  const std::string ext = extensionOf(path);
  if (isUnsupportedExtension(ext) || isImageExtension(ext) || isAudioExtension(ext)) {
    out.Err = base::Sprintf("Unsupported file type: %s", ext);
    out.Path = *resolved;
    return out;
  }
  out.Path = *resolved;
  if (m == "write") {
    if (auto err = replaceFile(ctx, *resolved, content, path)) {
      out.Err = err.Text();
      return out;
    }
    out.TotalChars = int64_t(content.size());
    out.TotalLines = pieceCount(content);
    return out;
  }
  auto target = openWriteTarget(ctx, *resolved, path);
  if (!target) {
    out.Err = target.error().Text();
    return out;
  }
  // Non-blocking: a fifo put at the name holds nothing, and is refused below.
  auto opened = openIn(ctx, *target, target->Name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644);
  if (!opened) {
    out.Err = target->Helper ? writeRefused(path, opened.error()).Text()
                             : base::PathErr("open", *resolved, errnoOf(opened.error())).Text();
    return out;
  }
  accessmap::OwnedFD fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.Err = base::Sprintf("Not a regular file: %s", *resolved);
    return out;
  }
  if (protectedfiles::Protects(protected_.get(), fd.get())) {
    out.Err = base::Sprintf("Write not allowed: %s", path);
    return out;
  }
  base::Error writeErr = base::WriteFull(fd.get(), content, *resolved);
  const int closed = ::close(fd.release());
  if (writeErr) {
    out.Err = writeErr.Text();
    return out;
  }
  if (closed != 0) {
    out.Err = base::PathErr("close", *resolved, errno).Text();
    return out;
  }
  auto counted = openIn(ctx, *target, target->Name, O_RDONLY | O_NONBLOCK, 0);
  base::Error err = !counted ? base::PathErr("open", *resolved, errnoOf(counted.error()))
                             : countOpen(counted->get(), *resolved, out.TotalChars, out.TotalLines);
  if (err) {
    out.Err = err.Text();
    out.TotalChars = out.TotalLines = 0;
  }
  return out;
}

EditFileResult FileOps::EditFileDetailed(const base::Context& ctx, const std::string& path,
                                         const std::vector<Edit>& edits) const {
  EditFileResult out;
  auto resolved = resolvePath(path);
  if (!resolved) {
    out.Err = resolved.error().Text();
    return out;
  }
  out.Path = *resolved;
  if (edits.empty()) {
    out.Err = "Edits list is required";
    return out;
  }
  auto st = statSeen(ctx, *resolved);
  if (!st) {
    out.Err = internal::statFailure(st.error(), path);
    return out;
  }
  if (st->IsDir()) {
    out.Err = base::Sprintf("Cannot edit a directory: %s", path);
    return out;
  }
  // An edit reads the file: whether a text is found would tell what a protected file holds.
  auto read = readWhole(ctx, *resolved, path);
  if (!read) {
    out.Err = read.error().Text();
    return out;
  }
  std::string text = std::move(*read);
  const int64_t oldBytes = int64_t(text.size());
  const int64_t oldPieces = pieceCount(text);
  int64_t changes = 0;
  std::vector<EditDetail> details;
  details.reserve(edits.size());
  for (size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    EditDetail d{.Index = int64_t(i) + 1};
    const size_t first = e.Find.empty() ? std::string::npos : text.find(e.Find);
    if (e.Find.empty()) {
      d.Status = "not_found";
      d.Summary = "Skipped (empty find text)";
    } else if (first == std::string::npos) {
      d.Status = "not_found";
      d.Summary = base::Sprintf("'%s' not found", summaryText(e.Find));
    } else {
      std::string next;
      next.reserve(text.size());
      size_t from = 0, at = first;
      int64_t count = 0;
      do {
        next.append(text, from, at - from);
        next += e.Replace;
        from = at + e.Find.size();
        ++count;
        if (!e.All) break;
        at = text.find(e.Find, from);
      } while (at != std::string::npos);
      next.append(text, from, std::string::npos);
      text = std::move(next);
      d.Status = "replaced";
      d.Count = count;
      d.Summary = base::Sprintf("Replaced %d occurrence(s) of '%s'", count, summaryText(e.Find));
      changes += count;
    }
    details.push_back(std::move(d));
  }
  if (changes >= 1) {
    if (auto err = replaceFile(ctx, *resolved, text, path)) {
      out.Err = err.Text();
      return out;
    }
  }
  out.ChangesMade = changes;
  out.LineCount = pieceCount(text);
  out.LineDelta = out.LineCount - oldPieces;
  out.CharCount = int64_t(text.size());
  out.CharDelta = out.CharCount - oldBytes;
  out.EditDetails = std::move(details);
  return out;
}

namespace {

// listOpen lists the names of the folder fd is open on (confined::ListOpen) that keep keeps, each
// looked at by look (empty where it could not be).
base::Result<std::vector<internal::ListedEntry>> listOpen(
    int fd, const std::string& path, const std::function<bool(const std::string&)>& keep,
    const std::function<std::optional<base::fs::FileInfo>(const confined::Entry&)>& look) {
  auto names = confined::ListOpen(fd, path);
  if (!names) return std::unexpected(names.error());
  std::vector<internal::ListedEntry> out;
  out.reserve(names->size());
  for (const auto& e : *names) {
    if (!keep(e.Name)) continue;
    out.push_back({.Name = e.Name, .Info = look(e)});
  }
  return out;
}

}  // namespace

base::Result<std::vector<DirEntry>> FileOps::ListDirDetailed(const base::Context& ctx,
                                                             const std::string& path,
                                                             const ListDirOptions& opts) const {
  auto resolved = resolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  std::function<bool(const std::string&)> keep = [](const std::string&) { return true; };
  std::shared_ptr<RE2> re;
  if (!opts.Pattern.empty()) {
    if (opts.Pattern.find_first_of("*?") != std::string::npos) {
      const bool valid = globValid(opts.Pattern);
      keep = [p = opts.Pattern, valid](const std::string& n) {
        return valid && ::fnmatch(p.c_str(), n.c_str(), 0) == 0;
      };
    } else {
      RE2::Options o;
      o.set_log_errors(false);
      re = std::make_shared<RE2>(opts.Pattern, o);
      if (!re->ok()) return std::unexpected(base::Errorf("invalid regex pattern: %s", opts.Pattern));
      keep = [re](const std::string& n) { return RE2::PartialMatch(n, *re); };
    }
  }
  auto names = listFolder(ctx, *resolved, path,
                          [&keep](const std::string& n) { return !n.starts_with('.') && keep(n); });
  if (!names) return std::unexpected(names.error());
  std::vector<DirEntry> out;
  for (const auto& fi : *names) {
    DirEntry e{.Name = fi.Name};
    if (fi.Info) {
      e.IsDir = fi.Info->IsDir();
      e.Size = e.IsDir ? 0 : fi.Info->size;
      e.ModTime = fi.Info->mod_time;
    }
    out.push_back(std::move(e));
  }
  // Names come sorted; a stable sort by the key keeps name order among equal keys either way.
  const bool desc = opts.SortOrder == "desc";
  if (opts.SortBy == "size") {
    std::stable_sort(out.begin(), out.end(),
                     [desc](const DirEntry& a, const DirEntry& b) { return desc ? a.Size > b.Size : a.Size < b.Size; });
  } else if (opts.SortBy == "time") {
    std::stable_sort(out.begin(), out.end(), [desc](const DirEntry& a, const DirEntry& b) {
      return desc ? a.ModTime > b.ModTime : a.ModTime < b.ModTime;
    });
  } else if (desc) {
    std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name > b.Name; });
  }
  return out;
}

base::Result<std::vector<internal::ListedEntry>> FileOps::listFolder(
    const base::Context& ctx, const std::string& resolved, const std::string& given,
    const std::function<bool(const std::string&)>& keep) const {
  if (auto err = unavailable()) return std::unexpected(err);
  auto notFound = [&given] { return base::Errorf("directory not found: %s", given); };
  auto notAllowed = [&given] { return base::Errorf("Read not allowed: %s", given); };
  // A folder the sandbox hides is listed no more than it is read (another session's folders).
  auto hiddenByMap = [&]() {
    if (!access_) return false;
    auto at = access_->Resolve(resolved);
    if (!at) return false;
    auto fd = accessmap::OpenBeneath(AT_FDCWD, at->Host, O_PATH | O_DIRECTORY);
    return fd && (protectedfiles::Protects(protected_.get(), fd->get()) ||
                  access_->Of(fd->get()) == accessmap::Access::Hidden);
  };
  if (confined::Helper* h = confinedRoad()) {
    // Opened by the sandbox, as a confined ls opens it: what it may not list, the kernel refuses.
    auto st = h->Stat(ctx, resolved);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) return std::unexpected(notFound());
      if (refusedByKernel(st.error())) return std::unexpected(notAllowed());
      return std::unexpected(st.error());
    }
    if (!st->IsDir()) return std::unexpected(base::Errorf("not a directory: %s", given));
    auto opened = h->Open(ctx, resolved, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      if (refusedByKernel(opened.error())) return std::unexpected(notAllowed());
      return std::unexpected(opened.error());
    }
    // The folder the sandbox opened is the one judged, by what it is and by the kernel's name of it
    // (a hidden folder's stand-in is no object of the host's), and the one listed.
    if (protectedfiles::Protects(protected_.get(), opened->File.get()) ||
        (access_ && access_->OfOpened(opened->File.get(), opened->Folder.get()) == accessmap::Access::Hidden))
      return std::unexpected(notAllowed());
    // Each entry is looked at by the sandbox too, as a confined ls -l looks: in a folder it may
    // read but not enter it sees names alone, where the server's rights (root's) would see past
    // the folder's mode.
    return listOpen(opened->File.get(), resolved, keep,
                    [&](const confined::Entry& e) -> std::optional<base::fs::FileInfo> {
                      auto seen = h->Stat(ctx, base::fs::Join({resolved, e.Name}));
                      if (!seen) return std::nullopt;
                      return infoOf(*seen);
                    });
  }
  const std::string seen = seenAt(resolved);
  auto st = base::fs::Stat(seen);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::unexpected(notFound());
    return std::unexpected(st.error());
  }
  if (!st->IsDir()) return std::unexpected(base::Errorf("not a directory: %s", given));
  if (hiddenByMap()) return std::unexpected(notAllowed());
  accessmap::OwnedFD fd(::open(seen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::PathErr("open", seen, errno));
  return listOpen(fd.get(), seen, keep, [&](const confined::Entry& e) -> std::optional<base::fs::FileInfo> {
    if (!e.Looked) return std::nullopt;
    if (!e.Of.IsLink()) return infoOf(e.Of);
    auto linked = base::fs::Stat(base::fs::Join({seen, e.Name}));
    if (!linked) return std::nullopt;
    return *linked;
  });
}

StatFileResult FileOps::StatDetailed(const base::Context& ctx, const std::string& path) const {
  StatFileResult out;
  auto resolved = resolvePath(path);
  if (!resolved) {
    out.Err = resolved.error().Text();
    return out;
  }
  out.Path = *resolved;
  if (auto err = unavailable()) {
    out.Err = err.Text();
    return out;
  }
  const std::string seen = seenAt(*resolved);
  if (seen != out.Path) out.HostPath = seen;
  const std::string notAllowed = base::Sprintf("Read not allowed: %s", path);
  confined::Helper* helper = confinedRoad();
  // Looked at as the sandbox looks at it, through the helper: what it may not look at, the kernel
  // refuses.
  auto st = statSeen(ctx, *resolved);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return out;
    out.Err = helper && refusedByKernel(st.error()) ? notAllowed : st.error().Text();
    return out;
  }
  if (helper) {
    // What the sandbox shows in a hidden file's place is no file of the host's.
    auto opened = helper->Open(ctx, *resolved, O_PATH);
    if (!opened) {
      if (!base::Is(opened.error(), base::ErrNotExist))
        out.Err = refusedByKernel(opened.error()) ? notAllowed : opened.error().Text();
      return out;
    }
    if (confined::HiddenInPlace(opened->File.get(), *resolved) ||
        protectedfiles::Protects(protected_.get(), opened->File.get()) ||
        (access_ && access_->Of(opened->File.get(), opened->Folder.get()) == accessmap::Access::Hidden)) {
      out.Err = notAllowed;
      return out;
    }
  }
  // What the sandbox may not see is not shown either: the object the path leads to on the host is
  // judged too (a hidden folder the sandbox shows as an empty one of its own).
  auto real = [&]() -> base::Result<std::string> {
    if (!access_) return RealPath(seen);
    auto at = access_->Resolve(*resolved);
    if (!at) return std::unexpected(at.error());
    return at->Host;
  }();
  if (real) {
    if (auto fd = accessmap::OpenBeneath(AT_FDCWD, *real, O_PATH)) {
      if (protectedfiles::Protects(protected_.get(), fd->get()) ||
          (access_ && access_->Of(fd->get()) == accessmap::Access::Hidden)) {
        out.Err = notAllowed;
        return out;
      }
    }
  }
  out.Exists = true;
  out.Size = st->size;
  out.IsDir = st->IsDir();
  out.ModTime = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(st->mod_time));
  return out;
}

// ---- simple operations

base::Error FileOps::WriteFile(const std::string& path, const std::string& content) const {
  auto resolved = resolvePath(path);
  if (!resolved) return resolved.error();
  if (int64_t(content.size()) > maxFileSize_)
    return base::Errorf("content size %d exceeds max %d", int64_t(content.size()), maxFileSize_);
  if (auto err = replaceFile(base::Detached(), *resolved, content, path)) return base::Errorf("write file: %w", err);
  return {};
}

base::Error FileOps::EditFile(const std::string& path, const std::vector<Edit>& edits) const {
  auto resolved = resolvePath(path);
  if (!resolved) return resolved.error();
  auto read = readWhole(base::Detached(), *resolved, path);
  if (!read) return base::Errorf("read file for editing: %w", read.error());
  std::string text = std::move(*read);
  for (const auto& e : edits) {
    if (e.Find.empty()) return base::New("find string is empty");
    const size_t at = text.find(e.Find);
    if (at == std::string::npos) return base::Errorf("find string not found: %s", e.Find);
    text.replace(at, e.Find.size(), e.Replace);
  }
  if (auto err = replaceFile(base::Detached(), *resolved, text, path)) return base::Errorf("write edited file: %w", err);
  return {};
}

base::Result<std::vector<DirEntry>> FileOps::ListDir(const std::string& path) const {
  auto resolved = resolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string seen = seenAt(*resolved);
  if (!IsDir(seen)) return std::unexpected(base::Errorf("%s is not a directory", *resolved));
  auto names = base::fs::ReadDir(seen);
  if (!names) return std::unexpected(base::Errorf("read dir: %w", names.error()));
  std::vector<DirEntry> out;
  for (const auto& fi : *names) {
    auto s = base::fs::Stat(base::fs::Join({seen, fi.name}));
    if (!s) continue;
    out.push_back({.Name = fi.name, .IsDir = s->IsDir(), .Size = s->size});
  }
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace adk::sandbox::exec

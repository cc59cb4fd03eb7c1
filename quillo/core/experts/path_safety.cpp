#include "quillo/core/experts/path_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "adk/sandbox/resolve/resolve.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::core::experts {

namespace {

// isIrregular: neither a directory, a regular file nor a symbolic link (devices, pipes, sockets).
bool isIrregular(const base::fs::FileInfo& info) {
  return !info.IsDir() && !info.IsRegular() && !info.IsSymlink();
}

std::vector<std::string> pathElements(std::string_view cleaned) {
  std::vector<std::string> out;
  for (auto& part : base::Split(cleaned, "/"))
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  return out;
}

}  // namespace

bool isSafeSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  return base::fs::Base(text) == text && !base::fs::IsAbs(text);
}

bool isRealDirectory(const base::fs::FileInfo& info) {
  return info.IsDir() && !info.IsSymlink() && !isIrregular(info);
}

std::optional<std::string> pathWithin(std::string_view base, std::string_view target) {
  const std::string b = base::fs::Clean(base);
  const std::string t = base::fs::Clean(target);
  if (base::fs::IsAbs(b) != base::fs::IsAbs(t)) return std::nullopt;
  const auto be = pathElements(b);
  const auto te = pathElements(t);
  if (te.size() < be.size()) return std::nullopt;
  for (size_t i = 0; i < be.size(); ++i)
    if (be[i] != te[i]) return std::nullopt;
  std::string rel;
  for (size_t i = be.size(); i < te.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += te[i];
  }
  if (rel.empty()) return std::string(".");
  if (rel == ".." || rel.starts_with("../")) return std::nullopt;
  return rel;
}

bool samePath(std::string_view a, std::string_view b) { return base::fs::Clean(a) == base::fs::Clean(b); }

base::Error validateUnredirectedPath(const std::string& root, const std::string& target) {
  auto absRoot = base::fs::Abs(root);
  if (!absRoot) return absRoot.error();
  auto absTarget = base::fs::Abs(target);
  if (!absTarget) return absTarget.error();
  auto rel = pathWithin(*absRoot, *absTarget);
  if (!rel) return base::New("path escapes expert package");
  auto rootInfo = base::fs::Lstat(*absRoot);
  if (!rootInfo) return rootInfo.error();
  if (!isRealDirectory(*rootInfo)) return base::New("root is not a real directory");
  std::string current = *absRoot;
  for (const auto& element : pathElements(*rel)) {
    current = base::fs::Join({current, element});
    auto info = base::fs::Lstat(current);
    if (!info) return info.error();
    if (info->IsSymlink() || isIrregular(*info)) return base::New("path redirection is not allowed");
  }
  auto realRoot = adk::sandbox::resolve::ResolveExisting(*absRoot);
  if (!realRoot) return realRoot.error();
  auto realTarget = adk::sandbox::resolve::ResolveExisting(*absTarget);
  if (!realTarget) return realTarget.error();
  if (!samePath(base::fs::Join({*realRoot, *rel}), *realTarget)) return base::New("path redirection is not allowed");
  if (!pathWithin(*realRoot, *realTarget)) return base::New("resolved path escapes expert package");
  return {};
}

base::Error validateDirectory(const std::string& root, const std::string& directory) {
  auto info = base::fs::Lstat(directory);
  if (!info) return info.error();
  if (!isRealDirectory(*info)) return base::New("path is not a real directory");
  return validateUnredirectedPath(root, directory);
}

base::Result<std::string> readLimitedFile(const std::string& root, const std::string& path, size_t limit) {
  auto info = base::fs::Lstat(path);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return std::unexpected(base::New("path is not a regular file"));
  if (auto err = validateUnredirectedPath(root, path)) return std::unexpected(err);
  // O_NONBLOCK: should the file have been swapped for a pipe since it was examined, the open does
  // not wait for a writer.
  const int fd = base::fs::RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return std::unexpected(base::PathErr("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnExit{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::New("path is not a regular file"));
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, buf, want); });
    if (n < 0) return std::unexpected(base::PathErr("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) return std::unexpected(base::Errorf("file exceeds %d-byte limit", limit));
  return out;
}

}  // namespace quillo::core::experts

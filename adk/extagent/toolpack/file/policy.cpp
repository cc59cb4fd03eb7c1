#include "adk/extagent/toolpack/file/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::file {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// relativeTo: p below (or at) root, lexically; both are clean and absolute.
std::string relativeTo(const std::string& root, const std::string& p) {
  if (p == root) return ".";
  const std::string prefix = root == "/" ? "/" : root + "/";
  if (p.starts_with(prefix)) return p.substr(prefix.size());
  // p is elsewhere: climb from the root to their common folder, then down.
  auto rs = base::Split(root == "/" ? "" : root.substr(1), "/");
  auto ps = base::Split(p == "/" ? "" : p.substr(1), "/");
  if (root == "/") rs.clear();
  if (p == "/") ps.clear();
  size_t common = 0;
  while (common < rs.size() && common < ps.size() && rs[common] == ps[common]) ++common;
  std::string out;
  for (size_t i = common; i < rs.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < ps.size(); ++i) out += (out.empty() ? "" : "/") + ps[i];
  return out;
}

std::string policyExtension(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

}  // namespace

base::Error FileAccessPolicy::Check(std::string_view action, std::string_view path) const {
  if (Root.empty() || !Root.starts_with('/')) return base::New("file access: absolute workspace root required");
  const std::string root = base::fs::Clean(Root);
  const std::string p = base::fs::Clean(path.starts_with('/') ? std::string(path) : base::fs::Join({root, path}));
  const std::string rel = relativeTo(root, p);
  if (rel == ".." || rel.starts_with("../")) return base::New("file access: path outside memory workspace");
  const bool writable = listed(WritePaths, rel);
  bool allowed = writable;
  if (action == "read") {
    allowed = allowed || listed(ReadPaths, rel);
    for (const auto& prefix : ReadPrefixes) {
      if (base::TrimSpace(prefix).empty()) continue;
      const std::string q = base::fs::Clean(prefix);
      allowed = allowed || q == "." || rel == q || rel.starts_with(q + "/");
    }
    const std::string ext = policyExtension(rel);
    if (!allowed && !ext.empty() &&
        std::any_of(ReadExtensions.begin(), ReadExtensions.end(),
                    [&](const std::string& e) { return base::EqualFold(e, ext); })) {
      allowed = true;
      for (const auto& seg : base::Split(rel, "/"))
        if (!seg.empty() && seg.starts_with('.')) allowed = false;
    }
  }
  if (!allowed) return base::Errorf("file access: %s is not allowed for %s", std::string(action), rel);
  // No entry from the root down to the path may be a link (a missing one is passed over).
  std::string at = root;
  std::vector<std::string> segs = rel == "." ? std::vector<std::string>{} : base::Split(rel, "/");
  for (size_t i = 0;; ++i) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return base::PathErr("lstat", at, errno);
    } else if (S_ISLNK(st.st_mode)) {
      return base::New("file access: symbolic links are not allowed");
    }
    if (i >= segs.size()) break;
    at = base::fs::Join({at, segs[i]});
  }
  return {};
}

}  // namespace adk::extagent::toolpack::file

// FakeHost describes a machine for tests of sandbox code: its environment variables and a small
// file tree of directories, files and links (a /tmp that leads to /private/tmp, say), resolved the
// way the kernel resolves paths.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/domain/host.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::domain {

class FakeHost : public Host {
 public:
  // Env replaces the environment; unset variables read as absent.
  std::map<std::string, std::string> Env;
  std::string Cwd = "/";
  // Mounts is the mount table's text (mountinfo's lines).
  std::string Mounts;

  FakeHost& Dir(const std::string& path) { return add(path, {FileKind::Directory, ""}); }
  // File is a file with something in it; EmptyFile one with nothing.
  FakeHost& File(const std::string& path) { return add(path, {FileKind::Regular, "", 1}); }
  FakeHost& EmptyFile(const std::string& path) { return add(path, {FileKind::Regular, "", 0}); }
  // Socket is a UNIX socket (an object of kind Other).
  FakeHost& Socket(const std::string& path) { return add(path, {FileKind::Other, ""}); }
  FakeHost& Link(const std::string& path, const std::string& target) {
    return add(path, {FileKind::Symlink, target});
  }
  // Remove takes the object at path away, with all below it.
  FakeHost& Remove(const std::string& path) {
    const std::string clean = base::fs::Clean(path);
    std::erase_if(nodes_,
                  [&clean](const auto& n) { return n.first == clean || n.first.starts_with(clean + "/"); });
    return *this;
  }

  std::optional<std::string> Getenv(std::string_view name) const override {
    auto it = Env.find(std::string(name));
    if (it == Env.end()) return std::nullopt;
    return it->second;
  }
  base::Result<FileKind> Lstat(const std::string& path) const override {
    std::string clean = base::fs::Clean(path);
    if (clean == "/") return FileKind::Directory;
    auto dir = resolve(base::fs::Dir(clean), 0);
    if (!dir) return std::unexpected(dir.error());
    auto it = nodes_.find(base::fs::Join({*dir, base::fs::Base(clean)}));
    if (it == nodes_.end()) return std::unexpected(base::PathErr("lstat", path, ENOENT));
    return it->second.kind;
  }
  base::Result<FileKind> Stat(const std::string& path) const override {
    auto real = resolve(path, 0);
    if (!real) return std::unexpected(real.error());
    if (*real == "/") return FileKind::Directory;
    return nodes_.at(*real).kind;
  }
  base::Result<int64_t> Size(const std::string& path) const override {
    std::string clean = base::fs::Clean(path);
    if (clean == "/") return 0;
    auto dir = resolve(base::fs::Dir(clean), 0);
    if (!dir) return std::unexpected(dir.error());
    auto it = nodes_.find(base::fs::Join({*dir, base::fs::Base(clean)}));
    if (it == nodes_.end()) return std::unexpected(base::PathErr("lstat", path, ENOENT));
    return it->second.size;
  }
  base::Result<std::string> Readlink(const std::string& path) const override {
    auto it = nodes_.find(base::fs::Clean(path));
    if (it == nodes_.end() || it->second.kind != FileKind::Symlink)
      return std::unexpected(base::PathErr("readlink", path, EINVAL));
    return it->second.target;
  }
  base::Result<std::string> EvalSymlinks(const std::string& path) const override { return resolve(path, 0); }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    auto real = resolve(path, 0);
    if (!real) return std::unexpected(real.error());
    std::vector<DirEntry> out;
    for (const auto& [p, n] : nodes_) {
      if (p != "/" && base::fs::Dir(p) == *real) out.push_back({base::fs::Base(p), n.kind});
    }
    return out;
  }
  base::Result<std::string> Getwd() const override { return Cwd; }
  std::string MountTable() const override { return Mounts; }

 private:
  struct node {
    FileKind kind;
    std::string target;
    int64_t size = 0;
  };

  FakeHost& add(const std::string& path, node n) {
    std::string clean = base::fs::Clean(path);
    for (std::string d = base::fs::Dir(clean); d != "/" && !nodes_.contains(d); d = base::fs::Dir(d))
      nodes_[d] = {FileKind::Directory, ""};
    nodes_[clean] = std::move(n);
    return *this;
  }

  // resolve follows every link of an absolute path; every component must exist.
  base::Result<std::string> resolve(const std::string& path, int depth) const {
    if (depth > 40) return std::unexpected(base::PathErr("lstat", path, ELOOP));
    std::string cur = "/";
    auto parts = base::Split(base::fs::Clean(path), "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      std::string next = base::fs::Join({cur, parts[i]});
      auto it = nodes_.find(next);
      if (it == nodes_.end()) return std::unexpected(base::PathErr("lstat", path, ENOENT));
      if (it->second.kind == FileKind::Symlink) {
        std::string target = it->second.target;
        if (!target.starts_with('/')) target = base::fs::Join({cur, target});
        for (size_t j = i + 1; j < parts.size(); ++j) target = base::fs::Join({target, parts[j]});
        return resolve(target, depth + 1);
      }
      cur = next;
    }
    return cur;
  }

  std::map<std::string, node> nodes_;
};

}  // namespace adk::sandbox::domain

// Helpers the skillpack tests share: skill folders written below a temporary directory, and a
// sandbox whose files live in memory and fail on demand.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "adk/extagent/extensionmanager/services.h"
#include "adk/extagent/skillpack/source.h"
#include "base/fs.h"

namespace adk::extagent::skillpack::testing {

// WriteSkill writes root/dir/SKILL.md naming the skill name with a description.
inline void WriteSkill(const std::string& root, const std::string& dir, const std::string& name,
                       const std::string& description = "does things", const std::string& body = "Body.",
                       const std::string& extraFrontMatter = "") {
  (void)base::fs::MkdirAll(base::fs::Join({root, dir}));
  (void)base::fs::WriteFile(base::fs::Join({root, dir, "SKILL.md"}), "---\nname: " + name + "\ndescription: " +
                                                                         description + "\n" + extraFrontMatter +
                                                                         "---\n" + body);
}

// DiskSource serves the skill folders below root on disk, all labelled with origin.
inline std::shared_ptr<EmbeddedSource> DiskSource(const std::string& root, std::string origin = "") {
  EmbeddedSourceOptions opts{.Tree = std::make_shared<const DiskFS>(root), .Root = "."};
  if (!origin.empty()) opts.Origin = [origin](std::string_view) { return origin; };
  return std::make_shared<EmbeddedSource>(std::move(opts));
}

// MemFiles is a sandbox file service over a map of absolute paths; "." is Workspace. The n-th
// write fails when FailWriteAt is n (counted from 1), removals fail while FailRemove is set, and a
// read first calls OnRead.
class MemFiles final : public extensionmanager::FileService {
 public:
  std::string Workspace = "/ws";
  int FailWriteAt = 0;
  bool FailRemove = false;
  std::function<void()> OnRead;

  std::map<std::string, std::string> Files() const {
    std::lock_guard l(mu_);
    return files_;
  }
  int Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }

  base::Result<extensionmanager::EntryInfo> GetInfo(const base::Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    if (path == ".") return extensionmanager::EntryInfo{.Name = ".", .Path = Workspace, .IsDir = true};
    if (auto it = files_.find(path); it != files_.end())
      return extensionmanager::EntryInfo{.Name = base::fs::Base(path), .Path = path, .Size = int64_t(it->second.size())};
    return std::unexpected(base::Errorf("stat %s: no such file", path));
  }
  base::Result<std::string> Read(const base::Context&, const std::string& path) override {
    if (OnRead) OnRead();
    std::lock_guard l(mu_);
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    return std::unexpected(base::Errorf("open %s: no such file", path));
  }
  base::Result<extensionmanager::EntryInfo> Write(const base::Context&, const std::string& path,
                                                  std::string_view data) override {
    std::lock_guard l(mu_);
    if (++writes_ == FailWriteAt) return std::unexpected(base::New("disk full"));
    files_[path] = std::string(data);
    return extensionmanager::EntryInfo{.Name = base::fs::Base(path), .Path = path, .Size = int64_t(data.size())};
  }
  base::Error Remove(const base::Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    if (FailRemove) return base::New("device busy");
    std::erase_if(files_, [&](const auto& kv) { return kv.first == path || kv.first.starts_with(path + "/"); });
    return {};
  }

  base::Result<bool> Exists(const base::Context&, const std::string&) override { return unsupported<bool>(); }
  base::Result<std::vector<extensionmanager::EntryInfo>> List(const base::Context&, const std::string&) override {
    return unsupported<std::vector<extensionmanager::EntryInfo>>();
  }
  base::Error MakeDir(const base::Context&, const std::string&) override { return base::New("unsupported"); }
  base::Result<std::unique_ptr<base::ReadCloser>> ReadStream(const base::Context&, const std::string&) override {
    return unsupported<std::unique_ptr<base::ReadCloser>>();
  }
  base::Result<std::string> ReadText(const base::Context&, const std::string&) override {
    return unsupported<std::string>();
  }
  base::Error Rename(const base::Context&, const std::string&, const std::string&) override {
    return base::New("unsupported");
  }
  base::Result<std::vector<extensionmanager::EntryInfo>> WriteFiles(const base::Context&,
                                                                    const std::vector<extensionmanager::WriteEntry>&) override {
    return unsupported<std::vector<extensionmanager::EntryInfo>>();
  }

 private:
  template <class T>
  static base::Result<T> unsupported() {
    return std::unexpected(base::New("unsupported"));
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  int writes_ = 0;
};

// MemSandbox is a sandbox with MemFiles, and a Python kernel when asked for. Its commands are
// never used by the skill code.
class MemSandbox final : public extensionmanager::Sandbox {
 public:
  explicit MemSandbox(bool withKernel = false) : withKernel_(withKernel) {}
  extensionmanager::ProcessService& Commands() override { std::abort(); }
  extensionmanager::FileService& Files() override { return files; }
  extensionmanager::PythonKernel* Kernel() override { return withKernel_ ? &kernel_ : nullptr; }

  MemFiles files;

 private:
  bool withKernel_;
  extensionmanager::PythonKernel kernel_;
};

}  // namespace adk::extagent::skillpack::testing

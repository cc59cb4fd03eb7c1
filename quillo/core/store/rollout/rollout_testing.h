// What the rollout store's tests share: item makers, file helpers, and FaultFS, the fault-injecting
// file system that fails a chosen step of the store's file work and logs every step.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "quillo/core/store/rollout/fs.h"
#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout.h"
#include "testsupport/gate.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::store::rollout::testing {

inline base::Context Ctx() { return base::Context::Background(); }

// Item makes a valid item: content {"n":id} unless given.
inline RolloutItem Item(int64_t id, std::string session, int64_t group, std::string content = "",
                        std::string extra = "") {
  return RolloutItem{.ID = id,
                     .SessionID = std::move(session),
                     .GroupID = group,
                     .Type = "message",
                     .Content = content.empty() ? "{\"n\":" + std::to_string(id) + "}" : std::move(content),
                     .Status = CCMessageStatusNormal,
                     .CreateTime = 1700000000000 + id,
                     .Extra = std::move(extra)};
}

// ReadText reads a whole file; "<missing>" when it does not exist.
inline std::string ReadText(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

inline void WriteText(const std::string& path, std::string_view data) {
  ASSERT_FALSE(base::fs::MkdirAll(base::fs::Dir(path), 0755));
  ASSERT_FALSE(base::fs::WriteFile(path, data, 0644));
}

inline std::vector<int64_t> IDs(const std::vector<ItemPtr>& items) {
  std::vector<int64_t> out;
  for (const ItemPtr& it : items) out.push_back(it->ID);
  return out;
}

inline std::vector<int64_t> GroupsOf(const std::vector<ItemPtr>& items) {
  std::vector<int64_t> out;
  for (const ItemPtr& it : items) {
    if (out.empty() || out.back() != it->GroupID) out.push_back(it->GroupID);
  }
  return out;
}

inline std::unique_ptr<LocalRolloutStore> OpenStore(const std::string& root,
                                                    std::shared_ptr<FileSystem> fs = nullptr) {
  auto store = LocalRolloutStore::Open(root, fs ? std::move(fs) : std::make_shared<OSFileSystem>());
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Text());
  return store ? std::move(*store) : nullptr;
}

// FaultFS passes every operation to the real file system, numbering each one (open files' reads,
// writes, synchronisations, truncations, sizes and closes included) and logging it as "op path"
// (an open that may create the file is logged as "create").
// The operation that fail_ picks fails with EIO instead of running.
class FaultFS : public FileSystem, public std::enable_shared_from_this<FaultFS> {
 public:
  using Picker = std::function<bool(int step, std::string_view op, std::string_view path)>;

  // FailStep fails the n-th operation counted from now (1-based).
  void FailStep(int n) {
    std::lock_guard l(mu_);
    step_ = 0;
    fired_ = false;
    pick_ = [n](int step, std::string_view, std::string_view) { return step == n; };
  }
  // FailWhen fails the first operation the picker chooses.
  void FailWhen(Picker pick) {
    std::lock_guard l(mu_);
    step_ = 0;
    fired_ = false;
    pick_ = std::move(pick);
  }
  void Clear() {
    std::lock_guard l(mu_);
    pick_ = nullptr;
  }
  // WriteInChunks makes each later write of more than n bytes reach the file as chunks of n bytes,
  // each a step of its own, so that a step can fall inside the bytes of one write. 0: whole writes.
  void WriteInChunks(size_t n) {
    std::lock_guard l(mu_);
    chunk_ = n;
  }
  size_t chunkSize() const {
    std::lock_guard l(mu_);
    return chunk_;
  }
  // HoldSyncs makes each later sync of a file whose path holds part wait, outside the file
  // system's own lock, until the returned function is called (at most the tests' wait bound);
  // onHeld runs as each starts waiting.
  std::function<void()> HoldSyncs(std::string part, std::function<void()> onHeld = nullptr) {
    auto gate = std::make_shared<testsupport::Gate>();
    {
      std::lock_guard l(mu_);
      hold_ = [gate, part, onHeld](std::string_view path) {
        if (path.find(part) == std::string_view::npos) return;
        if (onHeld) onHeld();
        (void)gate->Wait();
      };
    }
    return [gate] { gate->Open(); };
  }
  void holdSync(std::string_view path) {
    std::function<void(std::string_view)> hold;
    {
      std::lock_guard l(mu_);
      hold = hold_;
    }
    if (hold) hold(path);
  }
  // RefuseLocks makes every later lock attempt find a file system that keeps no locks.
  void RefuseLocks() {
    std::lock_guard l(mu_);
    refuseLocks_ = true;
  }
  bool refusesLocks() const {
    std::lock_guard l(mu_);
    return refuseLocks_;
  }
  // FailWithErrno makes the failed step fail with code instead of EIO (ENOSPC: a full disk).
  void FailWithErrno(int code) {
    std::lock_guard l(mu_);
    errno_ = code;
  }
  bool Fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard l(mu_);
    return std::exchange(log_, {});
  }

  // step counts and logs one operation and reports whether it must fail.
  base::Error step(std::string_view op, std::string_view path) {
    std::lock_guard l(mu_);
    ++step_;
    log_.push_back(std::string(op) + " " + std::string(path));
    if (!fired_ && pick_ && pick_(step_, op, path)) {
      fired_ = true;
      pick_ = nullptr;
      log_.back() += " (failed)";
      return base::PathErr(std::string(op), std::string(path), errno_);
    }
    return {};
  }

  base::Error MkdirAll(const std::string& path, mode_t mode) override {
    if (base::Error e = step("mkdir", path)) return e;
    return os_.MkdirAll(path, mode);
  }
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;
  base::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& path) override {
    if (base::Error e = step("readdir", path)) return std::unexpected(e);
    return os_.ReadDir(path);
  }
  base::Result<std::string> ReadFile(const std::string& path) override {
    if (base::Error e = step("readfile", path)) return std::unexpected(e);
    return os_.ReadFile(path);
  }
  base::Error Remove(const std::string& path) override {
    if (base::Error e = step("remove", path)) return e;
    return os_.Remove(path);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (base::Error e = step("rename", from + " " + to)) return e;
    return os_.Rename(from, to);
  }
  base::Result<base::fs::FileInfo> Stat(const std::string& path) override {
    if (base::Error e = step("stat", path)) return std::unexpected(e);
    return os_.Stat(path);
  }
  base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    if (base::Error e = step("writefile", path)) return e;
    return os_.WriteFile(path, data, mode);
  }

 private:
  class faultFile : public File {
   public:
    faultFile(std::shared_ptr<FaultFS> fs, std::unique_ptr<File> f) : fs_(std::move(fs)), f_(std::move(f)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (base::Error e = fs_->step("read", Path())) return std::unexpected(e);
      return f_->Read(buf);
    }
    base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
      if (base::Error e = fs_->step("readat", Path())) return std::unexpected(e);
      return f_->ReadAt(buf, offset);
    }
    base::Error Write(std::string_view data) override {
      const size_t chunk = fs_->chunkSize();
      if (chunk == 0 || data.size() <= chunk) {
        if (base::Error e = fs_->step("write", Path())) return e;
        return f_->Write(data);
      }
      for (size_t at = 0; at < data.size(); at += chunk) {
        if (base::Error e = fs_->step("write", Path())) return e;
        if (base::Error e = f_->Write(data.substr(at, chunk))) return e;
      }
      return {};
    }
    base::Error Sync() override {
      if (base::Error e = fs_->step("sync", Path())) return e;
      fs_->holdSync(Path());
      return f_->Sync();
    }
    base::Error Truncate(int64_t size) override {
      if (base::Error e = fs_->step("truncate", Path())) return e;
      return f_->Truncate(size);
    }
    base::Result<int64_t> Size() override {
      if (base::Error e = fs_->step("size", Path())) return std::unexpected(e);
      return f_->Size();
    }
    base::Error Close() override {
      base::Error e = fs_->step("close", Path());
      base::Error c = f_->Close();  // the descriptor goes either way
      return e ? e : c;
    }
    base::Result<LockState> TryLock() override {
      if (base::Error e = fs_->step("lock", Path())) return std::unexpected(e);
      if (fs_->refusesLocks()) return LockState::Unsupported;
      return f_->TryLock();
    }
    std::string LockHolder() override { return f_->LockHolder(); }
    base::Result<base::fs::FileInfo> Stat() override {
      if (base::Error e = fs_->step("fstat", Path())) return std::unexpected(e);
      return f_->Stat();
    }
    const std::string& Path() const override { return f_->Path(); }

   private:
    std::shared_ptr<FaultFS> fs_;
    std::unique_ptr<File> f_;
  };

  OSFileSystem os_;
  mutable std::mutex mu_;
  int step_ = 0;
  size_t chunk_ = 0;
  bool fired_ = false;
  bool refuseLocks_ = false;
  int errno_ = EIO;
  Picker pick_;
  std::function<void(std::string_view)> hold_;
  std::vector<std::string> log_;
};

inline base::Result<std::unique_ptr<File>> FaultFS::OpenFile(const std::string& path, int flags,
                                                             mode_t mode) {
  if (base::Error e = step((flags & O_CREAT) ? "create" : "open", path)) return std::unexpected(e);
  auto f = os_.OpenFile(path, flags, mode);
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<faultFile>(shared_from_this(), std::move(*f)));
}

}  // namespace quillo::core::store::rollout::testing

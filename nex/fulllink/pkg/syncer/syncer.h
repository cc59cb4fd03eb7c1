// The writers of the full-link logger's output chain: the lock-free asynchronous writer, the
// sanitizing writer and a locked file-descriptor writer for standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "nex/fulllink/pkg/sanitizer/sanitizer.h"
#include "nex/fulllink/types/types.h"

namespace nex::fulllink::pkg::syncer {

// What a full ring does with a line.
enum OnBufferFullStrategy : int { DropOnBufferFull = 0, WaitOnBufferFull = 1 };

// AsyncWriteSyncer queues lines in a fixed ring and writes them to its delegate on one drain task.
// Write claims a slot with one compare-and-swap and never waits for output; with the drop strategy a
// full ring drops the line (counted) and the caller still sees success.
class AsyncWriteSyncer : public types::WriteSyncer, public base::Closer {
 public:
  using Option = std::function<void(AsyncWriteSyncer&)>;
  ~AsyncWriteSyncer() override;

  std::pair<size_t, base::Error> Write(std::string_view line) override;
  // Sync syncs the delegate (a terminal's or pipe's EINVAL/ENOTTY count as success); it does not
  // wait for queued lines.
  base::Error Sync() override;
  // Close drains every published line, stops the drain task, syncs and closes the delegate.
  base::Error Close() override;
  // Flush waits until every line queued before the call has been handed to the delegate, or the
  // timeout passes; true when drained.
  bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  size_t Capacity() const { return capacity_; }

  // Options, applied before the ring is made.
  friend Option WithCapacity(size_t capacity);
  friend Option WithOnBufferFull(OnBufferFullStrategy s);
  friend Option WithDropCallback(std::function<void()> cb);

 private:
  friend std::shared_ptr<AsyncWriteSyncer> NewAsyncWriteSyncer(std::shared_ptr<types::WriteSyncer>,
                                                               std::vector<Option>);
  // One cache line per entry: producers publishing neighbouring entries do not disturb each other
  // or the drain task.
  struct alignas(64) logEntry {
    std::string data;
    std::atomic<uint32_t> ready{0};
  };
  // The ring's entries are made a block at a time, when a line first lands in the block: a process
  // that logs little keeps a few of the ring's pages, not all of them.
  static constexpr size_t kBlockEntries = 64;
  explicit AsyncWriteSyncer(std::shared_ptr<types::WriteSyncer> delegate);
  // entry is the entry of ring position pos, its block made if need be; madeEntry is null while
  // the block is not made (no line has landed in it, so none is ready).
  logEntry& entry(uint64_t pos);
  logEntry* madeEntry(uint64_t pos) const;
  void processLogs();
  bool drainBuffer(bool final);
  void wake();

  std::shared_ptr<types::WriteSyncer> delegate_;
  std::unique_ptr<std::atomic<logEntry*>[]> blocks_;
  size_t blockEntries_ = kBlockEntries;  // the capacity, for a ring smaller than a block
  uint64_t mask_ = 0;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint32_t> closed_{0};
  size_t capacity_ = 4096;
  OnBufferFullStrategy onBufferFull_ = DropOnBufferFull;
  std::function<void()> dropCb_;

  // The one-slot wake-up: a pending flag and the drain task's wait.
  std::atomic<bool> signal_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  // Flush waiters are told each time head moves.
  std::atomic<int> flushWaiters_{0};
  std::mutex flushMu_;
  std::condition_variable flushCv_;
  std::atomic<bool> drainDone_{false};
  std::thread drain_;
  std::mutex closeMu_;
};

AsyncWriteSyncer::Option WithCapacity(size_t capacity);  // rounded up to a power of two
AsyncWriteSyncer::Option WithOnBufferFull(OnBufferFullStrategy s);
AsyncWriteSyncer::Option WithDropCallback(std::function<void()> cb);

// NewAsyncWriteSyncer starts the drain task; Close stops it.
std::shared_ptr<AsyncWriteSyncer> NewAsyncWriteSyncer(std::shared_ptr<types::WriteSyncer> delegate,
                                                      std::vector<AsyncWriteSyncer::Option> options = {});

// SanitizeWriteSyncer masks each line with its sanitizer, unless the line carries "_safe_":"*".
class SanitizeWriteSyncer : public types::WriteSyncer, public base::Closer {
 public:
  SanitizeWriteSyncer(std::shared_ptr<types::WriteSyncer> delegate,
                      std::shared_ptr<const sanitizer::Sanitizer> s)
      : delegate_(std::move(delegate)), sanitizer_(std::move(s)) {}
  std::pair<size_t, base::Error> Write(std::string_view line) override;
  base::Error Sync() override { return delegate_->Sync(); }
  base::Error Close() override;

 private:
  std::shared_ptr<types::WriteSyncer> delegate_;
  std::shared_ptr<const sanitizer::Sanitizer> sanitizer_;
  std::string scratch_;
  std::mutex mu_;  // guards scratch_ when several tasks share the writer
};

// FdWriteSyncer writes to a file descriptor it does not own (standard output), whole lines at a
// time, behind a lock that serialises writes and syncs.
class FdWriteSyncer : public types::WriteSyncer {
 public:
  explicit FdWriteSyncer(int fd) : fd_(fd) {}
  std::pair<size_t, base::Error> Write(std::string_view line) override;
  base::Error Sync() override;

 private:
  int fd_;
  std::mutex mu_;
};

std::shared_ptr<FdWriteSyncer> Stdout();

}  // namespace nex::fulllink::pkg::syncer

#include "nex/fulllink/pkg/syncer/syncer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fmt.h"
#include "nex/fulllink/internal/buffer/buffer.h"
#include "nex/fulllink/internal/metrics/metrics.h"

namespace nex::fulllink::pkg::syncer {
namespace {

const base::Error& errAsyncClosed() {
  static const base::Error e = base::New("async logger closed");
  return e;
}

void printStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A slot that held an unusually long line gives its memory back once drained.
constexpr size_t kKeptSlotRoom = 4096;

size_t roundUpPow2(size_t n) {
  size_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

}  // namespace

AsyncWriteSyncer::AsyncWriteSyncer(std::shared_ptr<types::WriteSyncer> delegate)
    : delegate_(std::move(delegate)) {}

// Whoever closed the writer got Close's error; one dropped unclosed has no one to tell (a failed
// sync was printed by Sync itself).
AsyncWriteSyncer::~AsyncWriteSyncer() {
  (void)Close();
  for (size_t b = 0; blocks_ && b < capacity_ / blockEntries_; ++b) delete[] blocks_[b].load();
}

AsyncWriteSyncer::logEntry& AsyncWriteSyncer::entry(uint64_t pos) {
  const uint64_t i = pos & mask_;
  std::atomic<logEntry*>& block = blocks_[i / blockEntries_];
  logEntry* made = block.load(std::memory_order_acquire);
  if (made == nullptr) {
    auto* mine = new logEntry[blockEntries_];
    // Two writers may land in a new block at once: one block is kept, the other given back.
    if (block.compare_exchange_strong(made, mine, std::memory_order_acq_rel)) {
      made = mine;
    } else {
      delete[] mine;
    }
  }
  return made[i % blockEntries_];
}

AsyncWriteSyncer::logEntry* AsyncWriteSyncer::madeEntry(uint64_t pos) const {
  const uint64_t i = pos & mask_;
  logEntry* made = blocks_[i / blockEntries_].load(std::memory_order_acquire);
  return made == nullptr ? nullptr : &made[i % blockEntries_];
}

AsyncWriteSyncer::Option WithCapacity(size_t capacity) {
  return [capacity](AsyncWriteSyncer& w) { w.capacity_ = roundUpPow2(std::max<size_t>(capacity, 1)); };
}

AsyncWriteSyncer::Option WithOnBufferFull(OnBufferFullStrategy s) {
  return [s](AsyncWriteSyncer& w) { w.onBufferFull_ = s; };
}

AsyncWriteSyncer::Option WithDropCallback(std::function<void()> cb) {
  return [cb = std::move(cb)](AsyncWriteSyncer& w) { w.dropCb_ = cb; };
}

std::shared_ptr<AsyncWriteSyncer> NewAsyncWriteSyncer(std::shared_ptr<types::WriteSyncer> delegate,
                                                      std::vector<AsyncWriteSyncer::Option> options) {
  std::shared_ptr<AsyncWriteSyncer> w(new AsyncWriteSyncer(std::move(delegate)));
  for (auto& opt : options) {
    if (opt) opt(*w);
  }
  w->blockEntries_ = std::min(w->capacity_, AsyncWriteSyncer::kBlockEntries);
  w->blocks_ = std::make_unique<std::atomic<AsyncWriteSyncer::logEntry*>[]>(w->capacity_ / w->blockEntries_);
  w->mask_ = w->capacity_ - 1;
  w->drain_ = std::thread([raw = w.get()] { raw->processLogs(); });
  return w;
}

void AsyncWriteSyncer::wake() {
  // The entry this writer made ready is ordered before its look at the flag, as the drain task's
  // clearing of the flag is before its look at the entries: of the two, one sees the other, so
  // either the drain task finds the entry or this writer finds the flag down and notifies.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Only the writer that raises the flag notifies; reading first keeps the others from bouncing the
  // flag's cache line while a wake-up is pending.
  if (signal_.load(std::memory_order_relaxed) || signal_.exchange(true)) return;
  // Passing through the drain task's lock orders this notification after its check of the flag: a
  // notification sent between that check and its wait would be lost and cost it a full nap, during
  // which the ring fills. The lock is held only for that check, never while writing output.
  { std::lock_guard lock(waitMu_); }
  waitCv_.notify_one();
}

std::pair<size_t, base::Error> AsyncWriteSyncer::Write(std::string_view line) {
  if (closed_.load(std::memory_order_acquire)) return {0, errAsyncClosed()};
  const size_t n = line.size();
  std::optional<std::chrono::steady_clock::time_point> waitSince;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return {0, errAsyncClosed()};
    // head first: it never passes tail, so the difference cannot wrap.
    const uint64_t h = head_.load(std::memory_order_acquire);
    uint64_t t = tail_.load(std::memory_order_acquire);
    if (t - h < capacity_) {
      if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        logEntry& e = entry(t);
        internal::buffer::AppendLogLine(e.data, line);
        e.ready.store(1, std::memory_order_release);
        wake();
        return {n, {}};
      }
      std::this_thread::yield();
      continue;
    }
    if (onBufferFull_ == DropOnBufferFull) {
      internal::metrics::RecordAsyncBufferDrop();
      if (dropCb_) dropCb_();
      return {n, {}};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!waitSince) waitSince = now;
    if (now - *waitSince > std::chrono::milliseconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      waitSince = std::chrono::steady_clock::now();
    }
    std::this_thread::yield();
  }
}

bool AsyncWriteSyncer::drainBuffer(bool final) {
  uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  bool wrote = false;
  while (h < t) {
    const auto ready = [&]() -> logEntry* {
      logEntry* e = madeEntry(h);
      return e != nullptr && e->ready.load(std::memory_order_acquire) == 1 ? e : nullptr;
    };
    logEntry* made = ready();
    if (made == nullptr) {
      if (!final) break;
      std::this_thread::yield();
      made = ready();
      if (made == nullptr) break;
    }
    logEntry& e = *made;
    auto [_, err] = delegate_->Write(e.data);
    if (err) printStderr(base::Sprintf("nex-logging: async delegate write error: %v\n", err));
    internal::metrics::RecordLogSize(e.data.size());
    e.ready.store(0, std::memory_order_relaxed);
    if (e.data.capacity() > kKeptSlotRoom) {
      std::string().swap(e.data);
    } else {
      e.data.clear();
    }
    ++h;
    wrote = true;
  }
  head_.store(h, std::memory_order_seq_cst);
  if (wrote && flushWaiters_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(flushMu_);
    flushCv_.notify_all();
  }
  return wrote;
}

void AsyncWriteSyncer::processLogs() {
  for (;;) {
    const bool wrote = drainBuffer(false);
    if (closed_.load(std::memory_order_acquire) &&
        head_.load(std::memory_order_relaxed) >= tail_.load(std::memory_order_acquire)) {
      break;
    }
    if (wrote) continue;
    const auto woken = [&] { return signal_.load() || closed_.load(std::memory_order_acquire) != 0; };
    std::unique_lock lock(waitMu_);
    if (head_.load(std::memory_order_relaxed) < tail_.load(std::memory_order_acquire)) {
      // An entry is reserved and not filled yet: its writer wakes this task once it is, and the
      // short wait only bounds that hand-over.
      waitCv_.wait_for(lock, std::chrono::milliseconds(10), woken);
    } else {
      // Nothing pending: an idle process is not woken until a line comes or the writer closes.
      waitCv_.wait(lock, woken);
    }
    signal_.store(false);
    lock.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  drainBuffer(true);
  drainDone_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(flushMu_);
  flushCv_.notify_all();
}

bool AsyncWriteSyncer::Flush(std::chrono::milliseconds timeout) {
  const uint64_t target = tail_.load(std::memory_order_acquire);
  flushWaiters_.fetch_add(1, std::memory_order_seq_cst);
  wake();
  bool drained;
  {
    std::unique_lock lock(flushMu_);
    drained = flushCv_.wait_for(lock, timeout, [&] {
      return head_.load(std::memory_order_seq_cst) >= target || drainDone_.load(std::memory_order_seq_cst);
    });
  }
  flushWaiters_.fetch_sub(1, std::memory_order_seq_cst);
  return drained && head_.load() >= target;
}

base::Error AsyncWriteSyncer::Sync() {
  base::Error err = delegate_->Sync();
  if (!err) return {};
  if (const auto* e = base::As<base::ErrnoError>(err); e && (e->Code() == EINVAL || e->Code() == ENOTTY))
    return {};
  printStderr(base::Sprintf("nex-logging: syncing delegate failed: %v\n", err));
  return base::Errorf("error syncing delegate: %w", err);
}

base::Error AsyncWriteSyncer::Close() {
  uint32_t expected = 0;
  if (!closed_.compare_exchange_strong(expected, 1)) return {};
  {
    std::lock_guard lock(waitMu_);
    signal_.store(true);
  }
  waitCv_.notify_one();
  if (drain_.joinable()) drain_.join();
  base::Error syncErr = Sync();
  if (auto* c = dynamic_cast<base::Closer*>(delegate_.get())) {
    if (base::Error err = c->Close()) return base::Errorf("error closing delegate on close: %w", err);
  }
  return syncErr;
}

std::pair<size_t, base::Error> SanitizeWriteSyncer::Write(std::string_view line) {
  static constexpr std::string_view kSafe = R"("_safe_":"*")";
  std::unique_lock lock(mu_);
  std::string_view out =
      line.find(kSafe) != std::string_view::npos ? line : sanitizer_->Sanitize(line, scratch_);
  auto [_, err] = delegate_->Write(out);
  if (err) return {0, err};
  return {line.size(), {}};
}

base::Error SanitizeWriteSyncer::Close() {
  if (auto* c = dynamic_cast<base::Closer*>(delegate_.get())) return c->Close();
  return {};
}

std::pair<size_t, base::Error> FdWriteSyncer::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::Errno(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Error FdWriteSyncer::Sync() {
  std::lock_guard lock(mu_);
  if (::fsync(fd_) != 0) return base::Errno(errno);
  return {};
}

std::shared_ptr<FdWriteSyncer> Stdout() {
  static auto* s = new std::shared_ptr<FdWriteSyncer>(std::make_shared<FdWriteSyncer>(STDOUT_FILENO));
  return *s;
}

}  // namespace nex::fulllink::pkg::syncer

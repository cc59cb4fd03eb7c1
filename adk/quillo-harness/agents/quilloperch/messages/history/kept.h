// What the history compiler keeps for the process between compilations, by the shared record it
// was made of: a session's every compile reads the records of its stored history again (the store
// hands out the same shared record for an item that did not change), and what depends on a record
// alone never changes since no one changes a stored record. A record the store reads anew (a
// compaction, a restore, a tombstoned group) is another record and is made anew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace adk::quillo_harness::agents::quilloperch::messages::history {

// keptByRecord maps a record to a value made of it. An entry holds its record weakly: while it
// does, the record's control block lives, so a live record at the same address with the same
// owner is that record (one of another owner is not); an entry whose record is gone is dropped
// when next met, and replaced when another record at its address is kept. A record made with
// make_shared shares one block with its control block, which the entry keeps: so whenever the
// entries have doubled since they were last swept, those of records that are gone are dropped,
// and past maxEntries, if that is not enough, all of them.
template <class V>
class keptByRecord {
 public:
  explicit keptByRecord(size_t maxEntries) : max_(maxEntries) {}

  template <class R>
  std::shared_ptr<const V> Find(const std::shared_ptr<R>& record) {
    if (!record) return nullptr;
    std::lock_guard g(mu_);
    auto it = kept_.find(record.get());
    if (it == kept_.end()) return nullptr;
    if (sameRecord(it->second.record, record)) return it->second.value;
    if (it->second.record.expired()) kept_.erase(it);
    return nullptr;
  }

  template <class R>
  void Keep(const std::shared_ptr<R>& record, std::shared_ptr<const V> value) {
    if (!record || !value) return;
    std::lock_guard g(mu_);
    if (kept_.size() >= sweepAt_ || kept_.size() >= max_) {
      std::erase_if(kept_, [](const auto& e) { return e.second.record.expired(); });
      if (kept_.size() >= max_) kept_.clear();
      sweepAt_ = std::max(kMinSweep, 2 * kept_.size());
    }
    kept_.insert_or_assign(record.get(), entry{std::weak_ptr<const void>(record), std::move(value)});
  }

  size_t Size() {
    std::lock_guard g(mu_);
    return kept_.size();
  }

 private:
  struct entry {
    std::weak_ptr<const void> record;
    std::shared_ptr<const V> value;
  };
  template <class R>
  static bool sameRecord(const std::weak_ptr<const void>& kept, const std::shared_ptr<R>& record) {
    return !kept.expired() && !kept.owner_before(record) && !record.owner_before(kept);
  }

  static constexpr size_t kMinSweep = 64;
  const size_t max_;
  std::mutex mu_;
  size_t sweepAt_ = kMinSweep;
  std::unordered_map<const void*, entry> kept_;
};

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history

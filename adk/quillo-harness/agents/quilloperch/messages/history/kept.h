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
#include <unordered_set>
#include <vector>

namespace adk::quillo_harness::agents::quilloperch::messages::history {

// appendRecords appends events[known..] to records, which holds events' first known: the list
// grows to the events and an eighth more when it must grow, since a session's history grows by a
// few records a run, and doubling would leave up to half of a long one's list unused for as long
// as it is kept.
template <class L, class Events>
void appendRecords(L& records, const Events& events, size_t known) {
  if (records.capacity() < events.size()) records.reserve(events.size() + events.size() / 8);
  records.insert(records.end(), events.begin() + std::ptrdiff_t(known), events.end());
}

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

  // Forget drops the entries of records (those of other records at the same addresses stay).
  template <class Records>
  void Forget(const Records& records) {
    std::lock_guard g(mu_);
    for (const auto& record : records) {
      if (!record) continue;
      auto it = kept_.find(record.get());
      if (it != kept_.end() && (sameRecord(it->second.record, record) || it->second.record.expired())) kept_.erase(it);
    }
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

// keptByPrefix keeps the last states of the process made of a run of records (a T with `records`,
// the run it was made of), one per run no later one extends: a pass takes the state of the longest
// run its records begin with, goes on from it and gives it back extended. At most 16 states, and
// 2^18 records in all, are kept; past that the oldest go.
template <class T>
class keptByPrefix {
 public:
  // Take takes the state of the longest run that events begins with, or null.
  template <class Events>
  std::unique_ptr<T> Take(const Events& events) {
    std::lock_guard g(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if ((best == kept_.end() || (*it)->records.size() > (*best)->records.size()) && begins(events, (*it)->records))
        best = it;
    if (best == kept_.end()) return nullptr;
    auto out = std::move(*best);
    kept_.erase(best);
    return out;
  }
  // Known is how many records of events the kept state they begin with holds.
  template <class Events>
  size_t Known(const Events& events) {
    std::lock_guard g(mu_);
    size_t known = 0;
    for (const auto& k : kept_)
      if (k->records.size() > known && begins(events, k->records)) known = k->records.size();
    return known;
  }
  // Keep keeps a state; those of the runs it extends go, and the oldest while too many are kept.
  void Keep(std::unique_ptr<T> k) {
    constexpr size_t maxKept = 16, maxRecords = 1 << 18;
    std::vector<std::unique_ptr<T>> gone;  // freed once the lock is left
    std::lock_guard g(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (!begins(k->records, (*it)->records)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(*it));
      it = kept_.erase(it);
    }
    kept_.push_back(std::move(k));
    size_t records = 0;
    for (const auto& e : kept_) records += e->records.size();
    while (kept_.size() > 1 && (kept_.size() > maxKept || records > maxRecords)) {
      records -= kept_.front()->records.size();
      gone.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
  }
  // Forget drops the states whose runs begin with one of events.
  template <class Events>
  void Forget(const Events& events) {
    if (std::empty(events)) return;
    std::unordered_set<const void*> of;
    of.reserve(std::size(events));
    for (const auto& e : events) of.insert(e.get());
    std::vector<std::unique_ptr<T>> gone;  // freed once the lock is left
    std::lock_guard g(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if ((*it)->records.empty() || !of.contains((*it)->records.front().get())) {
        ++it;
        continue;
      }
      gone.push_back(std::move(*it));
      it = kept_.erase(it);
    }
  }

 private:
  template <class A, class B>
  static bool begins(const A& events, const B& prefix) {
    if (std::empty(prefix) || std::size(prefix) > std::size(events)) return false;
    for (size_t i = 0; i < std::size(prefix); ++i)
      if (events[i] != prefix[i]) return false;
    return true;
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> kept_;  // oldest first
};

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history

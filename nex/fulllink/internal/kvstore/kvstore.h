// KvStore is the ordered metadata list a request context may carry. Copy-on-write operations
// (With..., AppendValue, DelValues) never change a store, so one store can be shared by many
// contexts; the ...InPlace operations are for a store still being built by one task.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nex/fulllink/internal/ctxkeys/ctxkeys.h"

namespace nex::fulllink::internal::kvstore {

struct Kv {
  std::string Key;
  std::string Value;
  ctxkeys::ContextLevel Level = 0;
  ctxkeys::ContextLifeCycle Life = 0;
  ctxkeys::DataSource Source = 0;
  ctxkeys::TransportMode TransportMode = 0;
  bool IsPrevious = false;
};

class KvStore;
// A null pointer is the absent store.
using KvStorePtr = std::shared_ptr<KvStore>;

class KvStore {
 public:
  KvStore() = default;
  explicit KvStore(std::vector<Kv> entries) : entries_(std::move(entries)) {}

  size_t Len() const { return entries_.size(); }
  const std::vector<Kv>& Entries() const { return entries_; }
  size_t Capacity() const { return entries_.capacity(); }

  // Lower-cases the other store's keys (in that store) and appends its entries.
  void ExtendInPlace(KvStore* other);
  // Lower-cases the entry's key and appends it; a null entry changes nothing.
  KvStore& AppendInPlace(Kv* entry);
  void ClearInPlace() { entries_.clear(); }
  void Visit(const std::function<void(Kv&)>& fn);

  // The value of the first entry with the key.
  std::pair<std::string_view, bool> GetValue(std::string_view key) const;
  std::pair<std::vector<std::string>, bool> GetMultiValues(std::string_view key) const;

 private:
  friend KvStorePtr Clone(const KvStorePtr&, size_t);
  std::vector<Kv> entries_;
};

// NewKVStore returns an empty store with room for 64 entries.
KvStorePtr NewKVStore();
// Clone copies the entries into a store with room for extra more; none gives none.
KvStorePtr Clone(const KvStorePtr& s, size_t extra);

// The copy-on-write operations; a null store counts as empty. Each lower-cases the keys of the
// entries it is given, in the caller's entries.
KvStorePtr WithValue(const KvStorePtr& s, Kv& entry);
KvStorePtr WithMultiValues(const KvStorePtr& s, std::span<Kv> entries);
KvStorePtr WithValues(const KvStorePtr& s, std::span<Kv> entries);
std::pair<KvStorePtr, bool> AppendValue(const KvStorePtr& s, Kv& entry);
std::pair<KvStorePtr, bool> DelValues(const KvStorePtr& s, std::span<const std::string> keys);

// Reads that tolerate the absent store.
std::pair<std::string_view, bool> GetValue(const KvStorePtr& s, std::string_view key);

}  // namespace nex::fulllink::internal::kvstore

#include "nex/fulllink/internal/kvstore/kvstore.h"

#include <unordered_map>

#include "base/strings.h"

namespace nex::fulllink::internal::kvstore {
namespace {

void lowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// keyEquals compares a stored (lower-case) key with a key given in any case.
bool keyEquals(std::string_view stored, std::string_view key) {
  if (stored.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stored[i] != c) return false;
  }
  return true;
}

const std::vector<Kv>& entriesOf(const KvStorePtr& s) {
  static const std::vector<Kv> empty;
  return s ? s->Entries() : empty;
}

}  // namespace

void KvStore::ExtendInPlace(KvStore* other) {
  if (!other) return;
  for (Kv& e : other->entries_) lowerInPlace(e.Key);
  entries_.insert(entries_.end(), other->entries_.begin(), other->entries_.end());
}

KvStore& KvStore::AppendInPlace(Kv* entry) {
  if (!entry) return *this;
  lowerInPlace(entry->Key);
  entries_.push_back(*entry);
  return *this;
}

void KvStore::Visit(const std::function<void(Kv&)>& fn) {
  for (Kv& e : entries_) fn(e);
}

std::pair<std::string_view, bool> KvStore::GetValue(std::string_view key) const {
  for (const Kv& e : entries_) {
    if (keyEquals(e.Key, key)) return {e.Value, true};
  }
  return {{}, false};
}

std::pair<std::vector<std::string>, bool> KvStore::GetMultiValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const Kv& e : entries_) {
    if (keyEquals(e.Key, key)) out.push_back(e.Value);
  }
  const bool found = !out.empty();
  return {std::move(out), found};
}

KvStorePtr NewKVStore() {
  auto s = std::make_shared<KvStore>();
  std::vector<Kv> room;
  room.reserve(64);
  *s = KvStore(std::move(room));
  return s;
}

KvStorePtr Clone(const KvStorePtr& s, size_t extra) {
  if (!s) return nullptr;
  std::vector<Kv> entries;
  entries.reserve(s->Len() + extra);
  entries.insert(entries.end(), s->entries_.begin(), s->entries_.end());
  return std::make_shared<KvStore>(std::move(entries));
}

KvStorePtr WithValue(const KvStorePtr& s, Kv& entry) {
  lowerInPlace(entry.Key);
  std::vector<Kv> entries = entriesOf(s);
  for (Kv& e : entries) {
    if (e.Key == entry.Key) {
      if (e.Value == entry.Value && s) return s;
      e = entry;
      return std::make_shared<KvStore>(std::move(entries));
    }
  }
  entries.push_back(entry);
  return std::make_shared<KvStore>(std::move(entries));
}

KvStorePtr WithMultiValues(const KvStorePtr& s, std::span<Kv> add) {
  if (add.empty()) return s;
  for (Kv& e : add) lowerInPlace(e.Key);
  std::vector<Kv> entries;
  for (const Kv& e : entriesOf(s)) {
    bool replaced = false;
    for (const Kv& n : add) replaced = replaced || n.Key == e.Key;
    if (!replaced) entries.push_back(e);
  }
  entries.insert(entries.end(), add.begin(), add.end());
  return std::make_shared<KvStore>(std::move(entries));
}

KvStorePtr WithValues(const KvStorePtr& s, std::span<Kv> add) {
  if (add.empty()) return s;
  for (Kv& e : add) lowerInPlace(e.Key);
  // One entry per key, the last of equal keys winning.
  std::vector<const Kv*> reduced;
  for (const Kv& n : add) {
    bool seen = false;
    for (const Kv*& r : reduced) {
      if (r->Key == n.Key) {
        r = &n;
        seen = true;
      }
    }
    if (!seen) reduced.push_back(&n);
  }
  std::vector<Kv> entries;
  for (const Kv& e : entriesOf(s)) {
    bool replaced = false;
    for (const Kv* r : reduced) replaced = replaced || r->Key == e.Key;
    if (!replaced) entries.push_back(e);
  }
  for (const Kv* r : reduced) entries.push_back(*r);
  return std::make_shared<KvStore>(std::move(entries));
}

std::pair<KvStorePtr, bool> AppendValue(const KvStorePtr& s, Kv& entry) {
  lowerInPlace(entry.Key);
  for (const Kv& e : entriesOf(s)) {
    if (e.Key == entry.Key && e.Value == entry.Value) return {s, false};
  }
  std::vector<Kv> entries = entriesOf(s);
  entries.push_back(entry);
  return {std::make_shared<KvStore>(std::move(entries)), true};
}

std::pair<KvStorePtr, bool> DelValues(const KvStorePtr& s, std::span<const std::string> keys) {
  if (!s) return {nullptr, false};
  std::vector<Kv> entries;
  for (const Kv& e : s->Entries()) {
    bool del = false;
    for (const std::string& k : keys) del = del || keyEquals(e.Key, k);
    if (!del) entries.push_back(e);
  }
  if (entries.size() == s->Len()) return {s, false};
  return {std::make_shared<KvStore>(std::move(entries)), true};
}

std::pair<std::string_view, bool> GetValue(const KvStorePtr& s, std::string_view key) {
  if (!s) return {{}, false};
  return s->GetValue(key);
}

}  // namespace nex::fulllink::internal::kvstore

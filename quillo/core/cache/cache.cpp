#include "quillo/core/cache/cache.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/time.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::cache {

namespace logs = ::rer_over::pkg::logs;

const base::Error ErrKeyNotExist = base::New("cache key not exist");
const base::Error ErrKeyAlreadyExists = base::New("cache key already exists");
const base::Error ErrCacheFailed = base::New("cache failed");

namespace internal {

void missingLoadFunction() {
  std::fputs("cache: NewMemoCache requires a non-nil load function\n", stderr);
  std::abort();
}

}  // namespace internal

// ---- Item

base::Result<std::string> Item::MarshalBinary() const {
  if (!V) return std::unexpected(base::New("cache item holds no value"));
  auto v = V->MarshalJSON();
  if (!v) return v;
  base::json::Writer w;
  w.BeginObject().Key("v").RawValue(*v).Key("e").String(base::FormatRFC3339(E, true)).EndObject();
  return w.Take();
}

base::Error Item::UnmarshalBinary(std::string_view data, Destination& dst) {
  auto members = base::json::Members(data);
  if (!members) return members.error();
  for (const auto& m : *members) {
    if (m.key == "v") {
      if (auto err = dst.UnmarshalJSON(m.value)) return err;
    } else if (m.key == "e") {
      auto text = base::json::Unquote(m.value);
      if (!text) return text.error();
      auto t = base::ParseRFC3339(*text);
      if (!t) return t.error();
      E = *t;
    }
  }
  return {};
}

// ---- LocalCache

std::shared_ptr<LocalCache> NewLocalCache(size_t capacityHint, const base::Clock& clock) {
  return std::make_shared<LocalCache>(capacityHint, clock);
}

LocalCache::LocalCache(size_t capacityHint, const base::Clock& clock) : clock_(clock) { m_.reserve(capacityHint); }

base::Error LocalCache::Get(const base::Context& ctx, std::string_view key, Destination& dst) {
  const std::string k(key);
  Item item;
  {
    std::shared_lock g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return ErrKeyNotExist;
    item = it->second;
  }
  if (item.Expired(clock_.Now())) {
    std::unique_lock g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return ErrKeyNotExist;
    if (it->second.Expired(clock_.Now())) {
      m_.erase(it);
      return ErrKeyNotExist;
    }
    item = it->second;  // stored afresh meanwhile
  }
  // The copy is made outside the lock, on the entry as it was found.
  auto encoded = item.MarshalBinary();
  if (!encoded) {
    {
      std::unique_lock g(mu_);
      if (auto it = m_.find(k); it != m_.end() && it->second.V == item.V) m_.erase(it);
    }
    logs::WithContext(ctx)->WithFields({"key", k})->Error("cached item marshal failed:", encoded.error());
    return ErrCacheFailed;
  }
  Item copy;
  if (auto err = copy.UnmarshalBinary(*encoded, dst)) {
    logs::WithContext(ctx)->WithFields({"key", k})->Error("unmarshal cached item into val failed:", err);
    return ErrCacheFailed;
  }
  return {};
}

void LocalCache::evictLocked() {
  if (m_.size() < LocalCacheOverloadAt) return;
  const base::Time now = clock_.Now();
  size_t evicted = 0;
  for (auto it = m_.begin(); it != m_.end() && evicted < LocalCacheEvictBatch;) {
    if (it->second.Expired(now)) {
      it = m_.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  if (evicted < LocalCacheEvictBatch) {
    logs::WithFields({"cap", static_cast<int64_t>(m_.size()), "evict", static_cast<int64_t>(evicted)})
        ->Warn("local cache overloaded");
  }
}

base::Error LocalCache::Set(const base::Context&, std::string_view key, std::shared_ptr<const Value> v,
                            base::Duration ttl) {
  Item item{.V = std::move(v), .E = clock_.Now() + ttl};
  std::unique_lock g(mu_);
  evictLocked();
  m_.insert_or_assign(std::string(key), std::move(item));
  return {};
}

base::Error LocalCache::SetNX(const base::Context&, std::string_view key, std::shared_ptr<const Value> v,
                              base::Duration ttl) {
  const base::Time now = clock_.Now();
  Item item{.V = std::move(v), .E = now + ttl};
  std::unique_lock g(mu_);
  evictLocked();
  const std::string k(key);
  if (auto it = m_.find(k); it != m_.end() && !it->second.Expired(now)) return ErrKeyAlreadyExists;
  m_.insert_or_assign(k, std::move(item));
  return {};
}

void LocalCache::Delete(std::string_view key) {
  std::unique_lock g(mu_);
  m_.erase(std::string(key));
}

size_t LocalCache::Len() const {
  std::shared_lock g(mu_);
  return m_.size();
}

}  // namespace quillo::core::cache

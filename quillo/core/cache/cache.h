// Small in-process caches: a key-value cache whose entries live for a given time, and MemoCache,
// which keeps the result of an expensive load per key for a fixed time and lets concurrent misses
// of one key share a single load.
//
//   auto local = cache::NewLocalCache(128);
//   cache::MemoCache<std::vector<Plan>> memo(local, loadPlans, std::chrono::seconds(30));
//   auto plans = memo.Get(ctx, "plans");   // Result<std::vector<Plan>>
//   memo.Invalidate("plans");
//
// Values are kept as given and read back as copies: Get writes the stored value as JSON (through
// the record codec) and decodes it into the caller's destination, so a value stored as one shape
// can be read into any type whose JSON form fits, and later changes to what Get returned never
// reach the cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/protocol/codec.h"

namespace quillo::core::cache {

// The caches' errors, compared by identity.
extern const base::Error ErrKeyNotExist;       // "cache key not exist"
extern const base::Error ErrKeyAlreadyExists;  // "cache key already exists"
extern const base::Error ErrCacheFailed;       // "cache failed"

// Value is a stored value as it was handed in; a cache writes it as JSON only when it is read.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// Destination receives the copy a read decodes.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual base::Error UnmarshalJSON(std::string_view data) = 0;
};

namespace internal {

template <class T>
class codecValue final : public Value {
 public:
  explicit codecValue(T v) : v_(std::move(v)) {}
  base::Result<std::string> MarshalJSON() const override { return protocol::Marshal(v_); }

 private:
  T v_;
};

template <class T>
class codecDestination final : public Destination {
 public:
  explicit codecDestination(T& dst) : dst_(dst) {}
  base::Error UnmarshalJSON(std::string_view data) override { return protocol::UnmarshalValue(data, dst_); }

 private:
  T& dst_;
};

}  // namespace internal

// ValueOf keeps v for a cache; Into lets Get decode into dst. Both go through the record codec.
template <class T>
std::shared_ptr<const Value> ValueOf(T v) {
  return std::make_shared<internal::codecValue<T>>(std::move(v));
}
template <class T>
internal::codecDestination<T> Into(T& dst) {
  return internal::codecDestination<T>(dst);
}

// Cache is what MemoCache stores into. A lifetime of 0 or less gives an entry that counts as
// expired from the next instant on.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual base::Error Get(const base::Context& ctx, std::string_view key, Destination& dst) = 0;
  virtual base::Error Set(const base::Context& ctx, std::string_view key, std::shared_ptr<const Value> v,
                          base::Duration ttl) = 0;
  // SetNX stores only when the key is absent or expired; else ErrKeyAlreadyExists, the old entry kept.
  virtual base::Error SetNX(const base::Context& ctx, std::string_view key, std::shared_ptr<const Value> v,
                            base::Duration ttl) = 0;
};

// Deleter is offered by caches whose entries can be dropped one by one.
class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual void Delete(std::string_view key) = 0;
};

// Item is one entry: the value and the instant after which it is expired. Its JSON (and binary)
// form is {"v": value, "e": RFC 3339 time with fraction and offset}.
struct Item {
  std::shared_ptr<const Value> V;
  base::Time E{};

  bool Expired(base::Time now) const { return now > E; }
  base::Result<std::string> MarshalBinary() const;
  // UnmarshalBinary decodes the value member into dst and the expiry into E.
  base::Error UnmarshalBinary(std::string_view data, Destination& dst);
};

// LocalCacheOverloadAt is the size from which every insertion first drops expired entries (at most
// LocalCacheEvictBatch of them) and warns "local cache overloaded" when it could not drop that many.
// Live entries are never dropped.
inline constexpr size_t LocalCacheOverloadAt = 4096;
inline constexpr size_t LocalCacheEvictBatch = 409;

// NewLocalCache is an in-process cache, safe for use from any thread. The result is both a Cache
// and a Deleter. capacityHint only sizes the first allocation.
class LocalCache;
std::shared_ptr<LocalCache> NewLocalCache(size_t capacityHint, const base::Clock& clock = base::RealClock());

class LocalCache final : public Cache, public Deleter {
 public:
  LocalCache(size_t capacityHint, const base::Clock& clock);

  base::Error Get(const base::Context& ctx, std::string_view key, Destination& dst) override;
  base::Error Set(const base::Context& ctx, std::string_view key, std::shared_ptr<const Value> v,
                  base::Duration ttl) override;
  base::Error SetNX(const base::Context& ctx, std::string_view key, std::shared_ptr<const Value> v,
                    base::Duration ttl) override;
  void Delete(std::string_view key) override;

  // Typed forms of the above.
  template <class T>
  base::Error Get(const base::Context& ctx, std::string_view key, T& dst) {
    auto d = Into(dst);
    return Get(ctx, key, static_cast<Destination&>(d));
  }

  size_t Len() const;

 private:
  void evictLocked();

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Item> m_;
};

namespace internal {

// flightGroup runs one load per key at a time; callers that arrive while it runs wait for its result.
template <class R>
class flightGroup {
 public:
  R Do(const std::string& key, const std::function<R()>& fn) {
    std::shared_ptr<call> c;
    {
      std::unique_lock g(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        c = it->second;
        c->cv.wait(g, [&] { return c->done; });
        return *c->result;
      }
      c = std::make_shared<call>();
      calls_.emplace(key, c);
    }
    R out = fn();
    {
      std::lock_guard g(mu_);
      c->result.emplace(out);
      c->done = true;
      calls_.erase(key);
    }
    c->cv.notify_all();
    return out;
  }

 private:
  struct call {
    std::condition_variable cv;
    bool done = false;
    std::optional<R> result;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<call>> calls_;
};

[[noreturn]] void missingLoadFunction();

}  // namespace internal

// MemoCache keeps what load returns per key for ttl on top of any Cache. Concurrent misses of one
// key wait for the one load in progress (run with the context of the caller that started it) and
// all receive its result; a failed load stores nothing.
template <class T>
class MemoCache {
 public:
  using LoadFunc = std::function<base::Result<T>(const base::Context&, const std::string&)>;

  // A missing load function is a programming error and stops the program.
  MemoCache(std::shared_ptr<Cache> cache, LoadFunc load, base::Duration ttl)
      : cache_(std::move(cache)), load_(std::move(load)), ttl_(ttl) {
    if (!load_) internal::missingLoadFunction();
  }

  base::Result<T> Get(const base::Context& ctx, const std::string& key) {
    if (auto hit = cached(ctx, key)) return std::move(*hit);
    return inflight_.Do(key, [&]() -> base::Result<T> {
      if (auto hit = cached(ctx, key)) return std::move(*hit);
      auto loaded = load_(ctx, key);
      if (!loaded) return loaded;
      (void)cache_->Set(ctx, key, ValueOf(*loaded), ttl_);  // a value not kept is only a later miss
      return loaded;
    });
  }

  // Invalidate drops the key when the cache can drop entries, so the next Get loads again.
  void Invalidate(std::string_view key) {
    if (auto* d = dynamic_cast<Deleter*>(cache_.get())) d->Delete(key);
  }

 private:
  std::optional<T> cached(const base::Context& ctx, const std::string& key) {
    T v{};
    auto dst = Into(v);
    if (cache_->Get(ctx, key, dst)) return std::nullopt;
    return v;
  }

  std::shared_ptr<Cache> cache_;
  LoadFunc load_;
  base::Duration ttl_;
  internal::flightGroup<base::Result<T>> inflight_;
};

}  // namespace quillo::core::cache

#include <atomic>
#include <thread>

#include "rer-over/pkg/etcd/etcd.h"

namespace rer_over::pkg::etcd {
namespace {

// prefixed turns the options' range into the namespaced key space: an explicit end moves with the
// key, and a prefix over the empty key covers the whole namespace rather than the whole store.
std::pair<std::string, OpOptions> prefixed(const std::string& ns, std::string_view key, OpOptions o) {
  std::string k = ns + std::string(key);
  if (!o.Prefix && !o.RangeEnd.empty()) {
    // "\0" means every key from key on: within the namespace that is up to the namespace's end.
    o.RangeEnd = o.RangeEnd == std::string(1, '\0') ? GetPrefixRangeEnd(ns) : ns + o.RangeEnd;
  }
  return {std::move(k), std::move(o)};
}

void strip(const std::string& ns, KeyValue& kv) {
  if (kv.Key.starts_with(ns)) kv.Key.erase(0, ns.size());
}

class kvNamespace final : public KV {
 public:
  kvNamespace(std::shared_ptr<KV> kv, std::string ns) : kv_(std::move(kv)), ns_(std::move(ns)) {}

  base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                const OpOptions& opts) override {
    auto [k, o] = prefixed(ns_, key, opts);
    auto r = kv_->Get(ctx, k, o);
    if (r)
      for (auto& kv : r->Kvs) strip(ns_, kv);
    return r;
  }
  base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key, std::string_view value,
                                const OpOptions& opts) override {
    auto r = kv_->Put(ctx, ns_ + std::string(key), value, opts);
    if (r && r->PrevKv) strip(ns_, *r->PrevKv);
    return r;
  }
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                      const OpOptions& opts) override {
    auto [k, o] = prefixed(ns_, key, opts);
    auto r = kv_->Delete(ctx, k, o);
    if (r)
      for (auto& kv : r->PrevKvs) strip(ns_, kv);
    return r;
  }

 private:
  std::shared_ptr<KV> kv_;
  std::string ns_;
};

class watcherNamespace final : public Watcher {
 public:
  watcherNamespace(std::shared_ptr<Watcher> w, std::string ns) : w_(std::move(w)), ns_(std::move(ns)) {}
  ~watcherNamespace() override {
    std::lock_guard g(mu_);
    for (auto& r : relays_)
      if (r->thread.joinable()) r->thread.join();
  }

  WatchChan Watch(const base::Context& ctx, std::string_view key, const OpOptions& opts) override {
    auto [k, o] = prefixed(ns_, key, opts);
    WatchChan in = w_->Watch(ctx, k, o);
    WatchChan out(in.Cap());
    auto relay = std::make_shared<Relay>();
    std::vector<std::shared_ptr<Relay>> finished;
    {
      std::lock_guard g(mu_);
      std::erase_if(relays_, [&](const std::shared_ptr<Relay>& r) {
        if (!r->done.load()) return false;
        finished.push_back(r);
        return true;
      });
      // The relay ends when the inner channel closes (the inner watch closes it when ctx ends or
      // the watcher is closed) or when ctx ends while the reader is behind.
      relay->thread = std::jthread([in, out, ctx, ns = ns_, relay = relay.get()] {
        for (;;) {
          auto r = in.Recv(ctx);
          if (!r) break;
          for (auto& e : r->Events) {
            strip(ns, e.Kv);
            if (e.PrevKv) strip(ns, *e.PrevKv);
          }
          if (out.Send(ctx, std::move(*r))) break;
        }
        out.Close();
        relay->done.store(true);
      });
      relays_.push_back(relay);
    }
    for (auto& r : finished) r->thread.join();
    return out;
  }

  base::Error Close() override { return w_->Close(); }

 private:
  std::shared_ptr<Watcher> w_;
  std::string ns_;
  struct Relay {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Relay>> relays_;
};

}  // namespace

std::shared_ptr<KV> NewKVNamespace(std::shared_ptr<KV> kv, std::string ns) {
  return std::make_shared<kvNamespace>(std::move(kv), std::move(ns));
}

std::shared_ptr<Watcher> NewWatcherNamespace(std::shared_ptr<Watcher> w, std::string ns) {
  return std::make_shared<watcherNamespace>(std::move(w), std::move(ns));
}

}  // namespace rer_over::pkg::etcd

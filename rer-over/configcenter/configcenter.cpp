#include "rer-over/configcenter/configcenter.h"

#include <atomic>
#include <mutex>

#include "rer-over/configcenter/sources/env/env_source.h"
#include "rer-over/configcenter/sources/etcd/etcd_source.h"
#include "rer-over/configcenter/sources/file/file_source.h"
#include "rer-over/objectstorage/errs/errs.h"

namespace rer_over::configcenter {
namespace {

// The default slot: read lock-free; the first construction is serialised by its own mutex so it
// runs once even when several threads ask at the same time.
struct defaultSlot {
  std::atomic<std::shared_ptr<sources::Source>> source;
  std::mutex initMu;
  std::atomic<bool> initialized{false};
};

defaultSlot& slot() {
  static defaultSlot s;
  return s;
}

}  // namespace

OptionFunc WithNamespace(std::string ns) {
  return [ns = std::move(ns)](Option& o) { o.namespace_ = ns; };
}
OptionFunc WithETCDClient(std::shared_ptr<pkg::etcd::Client> client) {
  return [client = std::move(client)](Option& o) { o.etcdClient = client; };
}
OptionFunc WithModifyConfigKeyFunc(std::function<std::string(const std::string&)> fn) {
  return [fn = std::move(fn)](Option& o) { o.modifyKeyFunc = fn; };
}
OptionFunc WithConfigFileDir(std::string dir) {
  return [dir = std::move(dir)](Option& o) { o.configFileDir = dir; };
}

base::Result<SourceConstructor> NewConfigSourceFactory(std::string_view kind, std::vector<OptionFunc> opts) {
  auto opt = std::make_shared<Option>();
  for (const auto& apply : opts) {
    if (apply) apply(*opt);
  }
  if (kind == "env") {
    return SourceConstructor([](const base::Context&) -> base::Result<std::shared_ptr<sources::Source>> {
      auto s = sources::env::NewEnvSource();
      if (!s) return std::unexpected(s.error());
      return std::shared_ptr<sources::Source>(*s);
    });
  }
  if (kind == "etcd") {
    return SourceConstructor(
        [opt](const base::Context& ctx) -> base::Result<std::shared_ptr<sources::Source>> {
          auto s = sources::etcd::NewETCDSource(ctx, opt->etcdClient, opt->namespace_, opt->modifyKeyFunc);
          if (!s) return std::unexpected(s.error());
          return std::shared_ptr<sources::Source>(*s);
        });
  }
  if (kind == "file") {
    return SourceConstructor([opt](const base::Context&) -> base::Result<std::shared_ptr<sources::Source>> {
      if (opt->configFileDir.empty()) return std::unexpected(base::New("file config dir can not be null"));
      return std::shared_ptr<sources::Source>(
          std::make_shared<sources::file::FileSource>(opt->configFileDir));
    });
  }
  return std::unexpected(objectstorage::errs::WithMessage(objectstorage::errs::InvalidArgument, "unsupported source type"));
}

std::shared_ptr<sources::Source> Default() {
  auto& s = slot();
  if (!s.initialized.load(std::memory_order_acquire)) {
    std::lock_guard l(s.initMu);
    if (!s.initialized.load(std::memory_order_relaxed)) {
      if (!s.source.load()) {
        // The environment source cannot fail for its built-in records.
        if (auto src = sources::env::NewEnvSource()) s.source.store(*src);
      }
      s.initialized.store(true, std::memory_order_release);
    }
  }
  return s.source.load();
}

void SetDefault(std::shared_ptr<sources::Source> source) { slot().source.store(std::move(source)); }

void ResetDefaultForTesting() {
  auto& s = slot();
  std::lock_guard l(s.initMu);
  s.initialized.store(false);
  s.source.store(nullptr);
}

}  // namespace rer_over::configcenter

// The configuration center's entry points: a factory of configuration sources by kind ("env",
// "etcd", "file") with options, and the process-wide default source that library code reads
// through. The host installs its own source with SetDefault at start-up; otherwise the first
// Default() builds an environment source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/configcenter/sources/source.h"

namespace rer_over::pkg::etcd {
class Client;
}

namespace rer_over::configcenter {

// Option holds the settings the factory passes to the source it builds.
struct Option {
  std::string namespace_;                                        // etcd: prepended to every key
  std::shared_ptr<pkg::etcd::Client> etcdClient;                 // etcd: the connected client
  std::string configFileDir;                                     // file: the directory of the files
  std::function<std::string(const std::string&)> modifyKeyFunc;  // etcd: record name -> key name
};

using OptionFunc = std::function<void(Option&)>;

OptionFunc WithNamespace(std::string ns);
OptionFunc WithETCDClient(std::shared_ptr<pkg::etcd::Client> client);
OptionFunc WithModifyConfigKeyFunc(std::function<std::string(const std::string&)> fn);
OptionFunc WithConfigFileDir(std::string dir);

// SourceConstructor builds a new source at each call; a source that watches does so under ctx.
using SourceConstructor =
    std::function<base::Result<std::shared_ptr<sources::Source>>(const base::Context& ctx)>;

// NewConfigSourceFactory returns the constructor of a source kind, compared exactly: "env",
// "etcd" or "file"; any other kind is the invalid-argument error "unsupported source type".
base::Result<SourceConstructor> NewConfigSourceFactory(std::string_view kind,
                                                       std::vector<OptionFunc> opts = {});

// Default returns the process-wide source, building an environment source on the first call when
// none was installed (once, even when called from several threads at a time).
std::shared_ptr<sources::Source> Default();

// SetDefault installs the process-wide source.
void SetDefault(std::shared_ptr<sources::Source> source);

// ResetDefaultForTesting empties the default slot and re-arms the first-call construction.
void ResetDefaultForTesting();

}  // namespace rer_over::configcenter

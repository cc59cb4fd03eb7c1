// The skills extension: it gives an agent its skills. Each agent build makes a fresh skill runtime
// (offered as the services "skillpack-runtime" and "tool-environment"), contributes the catalogue's
// skills listing to the system prompt, swaps that listing for the runtime's (installed locations)
// when the agent starts in a sandbox, and releases the runtime when the session shuts down.
//
//   extloader::Registry reg;
//   if (auto err = Register(&reg, catalog)) ...     // kind "skills", id "skillpack"
//   auto loaded = extloader::Load("skills:\n  - id: skillpack\n", &reg, &host);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extloader/extloader.h"
#include "adk/extagent/skillpack/catalog.h"
#include "adk/extagent/skillpack/env.h"
#include "adk/extagent/skillpack/runtime.h"
#include "base/error.h"

namespace adk::extagent::skillpack {

// The extension's registration and the names it contributes under.
inline constexpr std::string_view ExtensionID = "skillpack";
inline constexpr std::string_view SkillCatalogKey = "skill_catalog";  // the host's catalogue

// YAMLConfig is the extension's configuration; an absent enabled_names differs from an empty one.
struct YAMLConfig {
  EnvConfig Env;
  std::string InstallDir;
  Names EnabledNames;
  std::vector<std::string> OverrideNames;
  std::vector<std::string> Capabilities;
};
// DecodeConfig reads the configuration strictly: unknown keys, in it and in env, are refused.
base::Error DecodeConfig(const extloader::ConfigNode& node, YAMLConfig& out);

// CatalogValue is a catalogue as a host value, for the host's "skill_catalog".
extloader::HostValue CatalogValue(std::shared_ptr<Catalog> catalog);

// Bind makes the factory for a configuration, over the host's catalogue or the default one.
base::Result<extensionmanager::Factory> Bind(const extloader::HostContext* host, const YAMLConfig& cfg);
// New makes the factory: one skills extension with a fresh runtime at each call.
extensionmanager::Factory New(std::shared_ptr<Catalog> catalog, Options opts);

// Register registers the extension with the loader. With a catalogue, the binder hands it to Bind
// as the host's "skill_catalog", on a copy of the host context.
base::Error Register(extloader::Registry* r, std::shared_ptr<Catalog> catalog = nullptr);
// RegisterEach registers the extension so that each binding hands Bind the catalogue makeCatalog
// makes for it (null: the host's or the default one), for a registry that outlives its loads.
base::Error RegisterEach(extloader::Registry* r, std::function<std::shared_ptr<Catalog>()> makeCatalog);

namespace internal {

// catalogOf is the host's "skill_catalog" when it holds a catalogue, else a new default catalogue.
std::shared_ptr<Catalog> catalogOf(const extloader::HostContext* host);

// swapListing is prompt without the catalogue's and the runtime's listings, then the runtime's
// listing after a blank line, trimmed.
std::string swapListing(std::string_view prompt, std::string_view catalogListing, std::string_view runtimeListing);

}  // namespace internal
}  // namespace adk::extagent::skillpack

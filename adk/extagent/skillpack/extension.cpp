#include "adk/extagent/skillpack/extension.h"

#include <typeinfo>

#include "adk/extagent/extensionmanager/hooks.h"
#include "base/strings.h"

namespace adk::extagent::skillpack {

namespace {

namespace em = extensionmanager;

// catalogHolder offers the catalogue it holds; an empty one offers nothing.
class catalogHolder final : public em::Service {
 public:
  explicit catalogHolder(std::shared_ptr<Catalog> c) : c_(std::move(c)) {}
  void* Offer(const std::type_info& t) override { return t == typeid(Catalog) ? c_.get() : nullptr; }

 private:
  std::shared_ptr<Catalog> c_;
};

base::Error decodeText(const extloader::ConfigNode& node, std::string& out) {
  if (node.Absent() || node.Null()) return {};
  auto s = node.String();
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

base::Error decodeEnv(const extloader::ConfigNode& node, EnvConfig& out) {
  if (auto err = extloader::RejectUnknownKeys(node, EnvKeys(), "skillpack.EnvConfig")) return err;
  base::Error err;
  auto field = [&](std::string_view key, std::string& value) {
    if (!err) err = decodeText(node.Get(key), value);
  };
  EnvConfig::Fields(out, field);
  return err;
}

}  // namespace

base::Error DecodeConfig(const extloader::ConfigNode& node, YAMLConfig& out) {
  if (auto err = extloader::RejectUnknownKeys(
          node, {"env", "install_dir", "enabled_names", "override_names", "capabilities"}, "skillpack.YAMLConfig")) {
    return err;
  }
  if (auto err = decodeEnv(node.Get("env"), out.Env)) return err;
  if (auto err = decodeText(node.Get("install_dir"), out.InstallDir)) return err;
  if (auto enabled = node.Get("enabled_names"); !enabled.Absent() && !enabled.Null()) {
    auto names = enabled.StringList();
    if (!names) return names.error();
    out.EnabledNames = std::move(*names);
  }
  auto overrides = node.Get("override_names").StringList();
  if (!overrides) return overrides.error();
  out.OverrideNames = std::move(*overrides);
  auto capabilities = node.Get("capabilities").StringList();
  if (!capabilities) return capabilities.error();
  out.Capabilities = std::move(*capabilities);
  return {};
}

extloader::HostValue CatalogValue(std::shared_ptr<Catalog> catalog) {
  return em::ServicePtr(std::make_shared<catalogHolder>(std::move(catalog)));
}

base::Result<em::Factory> Bind(const extloader::HostContext* host, const YAMLConfig& cfg) {
  return New(internal::catalogOf(host), Options{.IncludeBuiltin = false,
                                                .Env = cfg.Env,
                                                .EnabledNames = cfg.EnabledNames,
                                                .OverrideNames = cfg.OverrideNames,
                                                .OnDiagnostics = {},
                                                .InstallDir = cfg.InstallDir,
                                                .Capabilities = cfg.Capabilities});
}

em::Factory New(std::shared_ptr<Catalog> catalog, Options opts) {
  return [catalog = std::move(catalog), opts = std::move(opts)]() -> base::Result<std::vector<em::Extension>> {
    if (!catalog) return std::unexpected(base::New("skillpack: catalog is nil"));
    std::shared_ptr<Runtime> rt = NewRuntime(catalog, opts);
    Selection sel = rt->selected();
    if (sel.Err) return std::unexpected(sel.Err);
    reportDiagnostics(opts.OnDiagnostics, sel.Diagnostics);
    const std::string listing = FormatSkillsForPrompt(sel.Skills);

    em::Extension ext;
    ext.Name = std::string(ExtensionID);
    ext.Services[std::string(SkillPackRuntimeService)] = rt;
    ext.Services[std::string(em::ToolEnvironmentKey.Name)] = rt;
    ext.PromptContributors.push_back([listing] { return listing; });
    ext.Handlers.push_back(em::SessionShutdown(
        [rt](const base::Context& ctx, const em::AgentContext&, em::SessionLifecycleEvent&) { return rt->Release(ctx); }));
    ext.Handlers.push_back(em::BeforeAgentStart(
        [rt, listing](const base::Context& ctx, const em::AgentContext& agent, em::BeforeAgentStartEvent& ev)
            -> base::Result<std::optional<em::BeforeAgentStartResult>> {
          if (!agent.Sandbox) return std::nullopt;
          auto installed = rt->Prompt(ctx, agent.Sandbox);
          if (!installed) return std::unexpected(installed.error());
          ev.SystemPrompt = internal::swapListing(ev.SystemPrompt, listing, *installed);
          return std::nullopt;
        }));
    return em::Only(std::move(ext));
  };
}

base::Error RegisterEach(extloader::Registry* r, std::function<std::shared_ptr<Catalog>()> makeCatalog) {
  return extloader::Add<YAMLConfig>(
      r, {.Kind = std::string(extloader::KindSkills),
          .ID = std::string(ExtensionID),
          .Slot = "",
          .Priority = 0,
          .New = [makeCatalog = std::move(makeCatalog)](const YAMLConfig& cfg, const extloader::HostContext* host) {
            if (!makeCatalog) return Bind(host, cfg);
            extloader::HostContext withCatalog = host ? *host : extloader::HostContext{};
            withCatalog.Extra[std::string(SkillCatalogKey)] = CatalogValue(makeCatalog());
            return Bind(&withCatalog, cfg);
          }});
}

base::Error Register(extloader::Registry* r, std::shared_ptr<Catalog> catalog) {
  if (!catalog) return RegisterEach(r, nullptr);
  return RegisterEach(r, [catalog] { return catalog; });
}

namespace internal {

std::shared_ptr<Catalog> catalogOf(const extloader::HostContext* host) {
  if (auto value = extloader::Lookup(host, std::string(SkillCatalogKey))) {
    if (const auto* svc = std::get_if<em::ServicePtr>(&*value)) {
      if (auto catalog = em::ServiceAs<Catalog>(*svc)) return catalog;
    }
  }
  return DefaultCatalog();
}

std::string swapListing(std::string_view prompt, std::string_view catalogListing, std::string_view runtimeListing) {
  std::string out(prompt);
  auto dropFirst = [&](std::string_view listing) {
    const std::string_view trimmed = base::TrimSpace(listing);
    if (trimmed.empty()) return;
    if (const size_t at = out.find(trimmed); at != std::string::npos) out.erase(at, trimmed.size());
  };
  dropFirst(catalogListing);
  dropFirst(runtimeListing);
  // One blank line before the listing, whatever the removals left at the end.
  std::string swapped(base::TrimSpace(out));
  swapped += "\n\n";
  swapped += base::TrimSpace(runtimeListing);
  return std::string(base::TrimSpace(swapped));
}

}  // namespace internal
}  // namespace adk::extagent::skillpack

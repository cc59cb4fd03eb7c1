#include "quillo/server/outbound_network.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/agent/backend_chat_model.h"
#include "quillo/core/config.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/outbound/outbound.h"
#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/dumper/dumper.h"
#include "rer-over/pkg/httpclient/user_endpoint.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"
#include "rer-over/qvoclients/drive_client.h"

namespace quillo::server {

namespace hostoverride = internal::hostoverride;

namespace {

const base::Error& errProfileConflict() {
  static const base::Error e = base::New("outbound network profile conflicts with the active process profile");
  return e;
}

}  // namespace

OutboundClientInstallers ProductionOutboundClientInstallers() {
  return {
      .ProcessDefault = [](http::TransportPtr t) { internal::cloudhttp::SetProcessDefaultTransport(std::move(t)); },
      .BackendChat = [](http::HTTPClientPtr c) { return core::agent::SetBackendChatHTTPClient(std::move(c)); },
      .CustomModel = [](http::HTTPClientPtr c) { return rer_over::ollmagent::httpclient::SetDisablePrivateClient(std::move(c)); },
      .ORB = [](http::TransportPtr t) { return rer_over::qvoclients::SetORBTransport(std::move(t)); },
      .PublicAPI = [](http::TransportPtr t) { return rer_over::qvoclients::SetPublicAPITransport(std::move(t)); },
      .FirstPartyBase = [](http::TransportPtr t) { return internal::cloudhttp::SetBaseTransport(std::move(t)); },
      .Direct = [] { return internal::outbound::InstallBackendTransport(); },
  };
}

base::Error InstallProcessOutboundTransport(const hostoverride::TransportPtr& transport,
                                            const OutboundClientInstallers& in) {
  if (!transport) return base::New("outbound network transport must not be nil");
  if (in.FirstPartyBase) {
    if (auto err = in.FirstPartyBase(transport)) return base::Errorf("install first-party base transport: %w", err);
  }
  auto chat = internal::cloudhttp::NewBackendChatClient(transport);
  // The user-endpoint client over the table keeps its guard: the table decides where a pinned host
  // is dialled, the guard what may be connected.
  auto custom = rer_over::pkg::httpclient::NewUserEndpointClientOver(
      {.TransportWrapper = [](http::TransportPtr t) { return rer_over::pkg::httpclient::dumper::NewDumpRoundTripper(std::move(t), {}); }},
      [table = transport->Table()](const http::ClientOptions& o) {
        return rer_over::pkg::httpclient::NewPlatformTransportConnectTo(o, false, hostoverride::ConnectToOf(table));
      });
  if (in.CustomModel) {
    if (auto err = in.CustomModel(custom)) return base::Errorf("install custom model HTTP client: %w", err);
  }
  if (in.BackendChat) {
    if (auto err = in.BackendChat(chat)) return base::Errorf("install backend chat HTTP client: %w", err);
  }
  // The service clients' requests are dumped masked, as on the direct profile.
  auto service = internal::cloudhttp::FirstPartyTransport(rer_over::pkg::masking::NewSafeDumpRoundTrip(transport));
  if (in.ORB) {
    if (auto err = in.ORB(service)) return base::Errorf("install ORB transport: %w", err);
  }
  if (in.PublicAPI) {
    if (auto err = in.PublicAPI(service)) return base::Errorf("install public-api transport: %w", err);
  }
  if (in.ProcessDefault) in.ProcessDefault(transport);
  return {};
}

base::Result<std::pair<hostoverride::TransportPtr, bool>> OutboundNetworkState::Enable(const hostoverride::MapPtr& table) {
  if (!table) return std::unexpected(base::New("outbound network transport must not be nil"));
  std::lock_guard g(mu_);
  switch (profile_) {
    case OutboundNetworkProfile::Unset: {
      auto t = hostoverride::NewTransport(table);
      if (auto err = InstallProcessOutboundTransport(t, installers_)) {
        return std::unexpected(base::Errorf("install outbound network transport: %w", err));
      }
      profile_ = OutboundNetworkProfile::HostOverrides;
      digest_ = table->Digest();
      transport_ = t;
      return std::pair{t, true};
    }
    case OutboundNetworkProfile::Direct:
      return std::unexpected(errProfileConflict());
    case OutboundNetworkProfile::HostOverrides:
      if (table->Digest() == digest_) return std::pair{transport_, false};
      return std::unexpected(errProfileConflict());
  }
  return std::unexpected(base::Errorf("unknown outbound network profile %d", static_cast<int>(profile_)));
}

base::Error OutboundNetworkState::Disable() {
  std::lock_guard g(mu_);
  switch (profile_) {
    case OutboundNetworkProfile::Unset:
      profile_ = OutboundNetworkProfile::Direct;
      return {};
    case OutboundNetworkProfile::Direct:
      return {};
    case OutboundNetworkProfile::HostOverrides:
      return errProfileConflict();
  }
  return base::Errorf("unknown outbound network profile %d", static_cast<int>(profile_));
}

OutboundNetworkProfile OutboundNetworkState::Profile() const {
  std::lock_guard g(mu_);
  return profile_;
}

OutboundNetworkState& ProcessOutboundNetworkState() {
  static auto* s = new OutboundNetworkState(ProductionOutboundClientInstallers());
  return *s;
}

base::Result<std::optional<std::string>> ResolveHostOverridesSource(const core::Config* cfg,
                                                                    const std::string& configPath,
                                                                    const std::optional<std::string>& launchSource) {
  if (launchSource) {
    auto wd = base::fs::Getwd();
    if (!wd) return std::unexpected(base::Errorf("resolve launch host override source: process working directory: %w", wd.error()));
    auto src = hostoverride::ResolveSource(*launchSource, *wd);
    if (!src) return std::unexpected(base::Errorf("resolve launch host override source: %w", src.error()));
    return std::optional<std::string>(*src);
  }
  if (!cfg || cfg->Network.HostOverridesSource.empty()) return std::optional<std::string>();
  std::string baseDir;
  if (!configPath.empty()) {
    baseDir = base::fs::Dir(configPath);
  } else {
    auto wd = base::fs::Getwd();
    if (!wd) {
      return std::unexpected(base::Errorf("resolve configured host override source: process working directory: %w", wd.error()));
    }
    baseDir = *wd;
  }
  auto src = hostoverride::ResolveSource(cfg->Network.HostOverridesSource, baseDir);
  if (!src) return std::unexpected(base::Errorf("resolve configured host override source: %w", src.error()));
  return std::optional<std::string>(*src);
}

base::Result<hostoverride::TransportPtr> PrepareOutboundNetwork(const base::Context& ctx, OutboundNetworkState& state,
                                                                const core::Config* cfg, const std::string& configPath,
                                                                const std::optional<std::string>& launchSource) {
  auto source = ResolveHostOverridesSource(cfg, configPath, launchSource);
  if (!source) return std::unexpected(source.error());
  if (*source) {
    auto loaded = hostoverride::Load(ctx, **source);
    if (!loaded) return std::unexpected(loaded.error());
    auto enabled = state.Enable(loaded->Table);
    if (!enabled) return std::unexpected(enabled.error());
    if (enabled->second) {
      const auto& r = loaded->Report;
      rer_over::pkg::logs::Infof(
          "app-server: host overrides enabled source=%q active_entries=%d unique_hosts=%d conflicts=%d", r.Source,
          r.ActiveEntries, r.UniqueHosts, static_cast<int>(r.Conflicts.size()));
      for (const auto& c : r.Conflicts) {
        rer_over::pkg::logs::Warnf(
            "app-server: host override conflict source=%q hostname=%q previous_ip=%s replacement_ip=%s line=%d", r.Source,
            c.Hostname, c.PreviousIP, c.ReplacementIP, c.Line);
      }
    }
    return enabled->first;
  }
  if (auto err = state.Disable()) return std::unexpected(err);
  const auto& in = state.Installers();
  // The user-endpoint client is guarded from the start: installing it makes the choice final.
  if (in.CustomModel) {
    if (auto err = in.CustomModel(rer_over::ollmagent::httpclient::UserEndpointClient())) {
      return std::unexpected(base::Errorf("install default custom model HTTP client: %w", err));
    }
  }
  if (in.Direct) {
    if (auto err = in.Direct()) return std::unexpected(err);
  }
  return hostoverride::TransportPtr();
}

}  // namespace quillo::server

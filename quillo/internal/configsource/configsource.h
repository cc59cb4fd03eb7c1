// The configuration source of the server: the service libraries read their settings through the
// configuration center's default source, which here answers from built-in values and one setting of
// the server's configuration file (orb_base_endpoint). Installed at start, before anything asks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillo/core/config_fwd.h"
#include "rer-over/configcenter/sources/source.h"

namespace quillo::internal::configsource {

// New is the static source with the backend engine's base endpoint.
std::shared_ptr<rer_over::configcenter::sources::Source> New(std::string orbBaseEndpoint);

// OrbBaseEndpointOf is the configuration's orb_base_endpoint trimmed, else the built-in endpoint.
std::string OrbBaseEndpointOf(const core::Config* cfg);

// Install makes the source from the configuration and installs it as the process default.
void Install(const core::Config* cfg);

}  // namespace quillo::internal::configsource

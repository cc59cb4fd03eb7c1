// The addresses of the official services, as the build names them (empty unless it does).
#include "quillo/core/connectors/official.h"

#ifndef QUILLO_CONNECTOR_ENDPOINTS
#define QUILLO_CONNECTOR_ENDPOINTS ""
#endif
#ifndef QUILLO_WIND_SERVERS
#define QUILLO_WIND_SERVERS ""
#endif
#ifndef QUILLO_IFIND_SERVERS
#define QUILLO_IFIND_SERVERS ""
#endif

namespace quillo::core::connectors {

OfficialEndpoints DefaultOfficialEndpoints() {
  return OfficialEndpoints{.Services = ParseEndpointTable(QUILLO_CONNECTOR_ENDPOINTS),
                           .Wind = ParseEndpointTable(QUILLO_WIND_SERVERS),
                           .Ifind = ParseEndpointTable(QUILLO_IFIND_SERVERS)};
}

}  // namespace quillo::core::connectors

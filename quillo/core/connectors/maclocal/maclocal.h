// The Mac local connectors: Calendar, Reminders, Notes, the whole disk read-only and the
// Documents, Desktop and Downloads folders, served in the server's process through the native
// executor (native.h), and the desktop client's one-shot authorisation mode.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/context.h"
#include "quillo/core/connectors/connector.h"
#include "quillo/core/connectors/router.h"

namespace quillo::core::connectors::maclocal {

class Native;

// MaxAuthorizationRequestBytes bounds the one request of the authorisation mode.
inline constexpr size_t MaxAuthorizationRequestBytes = 1 << 20;

// ServeAuthorization reads one request {"version":1,"method":"authorize","params":
// {"connector_name":…}} (at most 1 MiB; answered once the object has arrived, the input may stay
// open) from in and writes one answer line to out: {"result":{status map},"version":1} or
// {"error":text,"version":1}. It returns 0 when the answer was written, else 1.
int ServeAuthorization(const base::Context& ctx, int in, int out);

// New is the connector of a catalogue name over the executor.
base::Result<std::shared_ptr<Connector>> New(const std::string& id, const std::string& name,
                                             std::shared_ptr<Native> executor);

// LocalConnectorsOptions configure the router's Mac local connectors.
struct LocalConnectorsOptions {
  // Protected is the server's policy of the files no connector reads.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

// NewLocalConnectors are the connectors the router builds for kind "local", every one over the
// Linux layer through the process's native slot.
std::shared_ptr<LocalConnectors> NewLocalConnectors(LocalConnectorsOptions opts = {});

}  // namespace quillo::core::connectors::maclocal

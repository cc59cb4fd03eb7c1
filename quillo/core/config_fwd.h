// The configuration's records by name alone, for a header that passes them on (a pointer, a
// reference, a shared_ptr) without reading them: config.h defines them.
#pragma once

namespace quillo::core {

struct Config;
struct ConfigNotes;
struct CustomModelConfig;
struct FaultInjectionConfig;
struct SandboxConfig;
struct TracingConfig;

}  // namespace quillo::core

// The registry of metadata keys: which keys the tracing API answers and which the value store does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nex::fulllink::internal::ctxkeys {

using ContextKey = std::string;  // always lower case
using ContextLevel = int;
using ContextLifeCycle = int;
using TransportMode = uint8_t;
using DataSource = uint8_t;

struct CtxKeyInfo {
  ContextKey Key;
  ContextLevel Level = 0;
  ContextLifeCycle Life = 0;
  ctxkeys::TransportMode TransportMode = 0;
  bool IsTracingKey = false;
};

struct ContextPrefixKey {
  std::string prefix;
  size_t length = 0;
  ContextLevel Level = 0;
  ContextLifeCycle Life = 0;
  ctxkeys::TransportMode TransportMode = 0;
};

// RegistryCtxKey records a key's information, replacing an earlier registration of the same key.
// The registry is filled at start-up; registering while other tasks look keys up is not supported.
void RegistryCtxKey(std::string_view key, ContextLevel level, ContextLifeCycle life,
                    TransportMode transportMode, bool isTracingKey);
// RegistryPrefixKey adds a rule for every key that begins with the prefix.
void RegistryPrefixKey(std::string_view prefix, ContextLevel level, ContextLifeCycle life,
                       TransportMode transportMode);
// FindCtxKeyLevel returns the key's information: its exact registration, a matching prefix rule, or
// the default (Level 2, Life 0, TransportMode 1, not a tracing key).
CtxKeyInfo FindCtxKeyLevel(std::string_view key);

}  // namespace nex::fulllink::internal::ctxkeys

// Record of the assistant's public API.
#pragma once

#include <string>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

class PublicAPIConfig : public DefaultValue {
  CONFIG_RECORD(PublicAPIConfig)
  std::string Host;

  static constexpr std::string_view kTypeName = "configs.PublicAPIConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
  }
};

// DefaultPublicAPIHost is the built-in address of the public API (a deployment setting).
extern const std::string_view DefaultPublicAPIHost;

}  // namespace rer_over::configcenter::configs

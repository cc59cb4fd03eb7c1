// The metrics push client's side of the service base: the hook that turns a configured basic-auth
// password into its plain form. The registry metrics are declared through is api/ (metrics::api).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace rer_over::pkg::metrics {

// The basic-auth password hook: by default the text is returned unchanged. Key management replaces
// it at start-up.
using BasicAuthPasswordDecryptor = std::function<base::Result<std::string>(const std::string& text)>;
// SetBasicAuthPasswordDecryptor installs fn and returns the hook it replaced.
BasicAuthPasswordDecryptor SetBasicAuthPasswordDecryptor(BasicAuthPasswordDecryptor fn);
base::Result<std::string> DecryptBasicAuthPassword(const std::string& text);

}  // namespace rer_over::pkg::metrics

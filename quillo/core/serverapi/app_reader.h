// AppReader is the backend's look-up of a cloud app by its id, as the project binding asks it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/records.h"

namespace quillo::core::serverapi {

class AppReader {
 public:
  virtual ~AppReader() = default;
  virtual base::Result<AppInfo> GetApp(const base::Context& ctx, const std::string& appID) = 0;
};

}  // namespace quillo::core::serverapi

// The model methods: model/list, model/read, model/test, model/create, model/update and
// model/delete over the model catalog.
#pragma once

#include <functional>
#include <memory>

#include "quillo/core/dispatch/dispatch.h"

namespace quillo::core::models {
class ModelCatalog;
class ServerModelCatalog;
}  // namespace quillo::core::models

namespace quillo::core::methods::models {

// Services are what the model methods use.
struct Services {
  // Catalog is the model catalog requests work on; never null.
  std::function<std::shared_ptr<core::models::ModelCatalog>()> Catalog;
  // ServerCatalog is the backend's model list; null without a backend client.
  std::function<std::shared_ptr<core::models::ServerModelCatalog>()> ServerCatalog;
};

// Register adds the model methods to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::models

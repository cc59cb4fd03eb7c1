// The chat models the model catalogue's test builds for a custom definition: the Responses form
// is served by its own chat model behind the telemetry wrapper (its model-call metrics are the
// model's own, so the wrapper records the outbound call only); the other forms still by the
// catalogue's one-request models.
//
//   catalog->SetChatModelFactory(agent::CatalogChatModels());
#pragma once

#include "quillo/core/models/models.h"

namespace quillo::core::agent {

models::ChatModelFactory CatalogChatModels();

}  // namespace quillo::core::agent

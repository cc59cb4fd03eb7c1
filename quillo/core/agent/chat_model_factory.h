// The chat models the model catalogue's test builds for a custom definition: the chat model of
// its API format (chat completions, Responses or Anthropic Messages) behind the telemetry wrapper,
// which records the outbound call only.
//
//   catalog->SetChatModelFactory(agent::CatalogChatModels());
#pragma once

#include "quillo/core/models/models.h"

namespace quillo::core::agent {

models::ChatModelFactory CatalogChatModels();

}  // namespace quillo::core::agent

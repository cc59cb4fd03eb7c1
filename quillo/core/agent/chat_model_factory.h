// The chat models the model catalogue's test builds for a custom definition: the chat model of
// its API format (chat completions, Responses or Anthropic Messages) behind the telemetry wrapper,
// which records the outbound call only.
//
//   catalog->SetChatModelFactory(agent::CatalogChatModels());
//   catalog->SetClients(nullptr, agent::CatalogClientConstructors());
#pragma once

#include "quillo/core/models/models.h"

namespace quillo::core::agent {

models::ChatModelFactory CatalogChatModels();

// CatalogClientConstructors are the clients the catalogue registers for resolved models: the
// backend client, and for user endpoints the Anthropic Messages, Responses and chat-completions
// clients behind the telemetry wrapper and the idle bound (idle_bound.h).
models::ClientConstructors CatalogClientConstructors();

}  // namespace quillo::core::agent

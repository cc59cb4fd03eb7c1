// The model kit's clients of user endpoints, installed at start: the protocol adapters the model
// kit (and the catalogue's direct models) build a custom model's client with.
#pragma once

namespace quillo::server {

// InstallModelClients gives the model kit the Anthropic Messages, OpenRouter and OpenAI-compatible
// client constructors, keeping the gateway constructor it has.
void InstallModelClients();

}  // namespace quillo::server

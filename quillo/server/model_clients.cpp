#include "quillo/server/model_clients.h"

#include "rer-over/ollmagent/llm/anthropic/chat.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/llm/openrouter/chat.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::server {

namespace modelkit = ::rer_over::ollmagent::modelkit;
namespace llm = ::rer_over::ollmagent::llm;

void InstallModelClients() {
  modelkit::ClientConstructors c = modelkit::GetClientConstructors();
  c.NewAnthropicClient = [](const std::string& vendor, const std::string& endpoint,
                            const std::string& token) {
    return modelkit::ClientPtr(llm::anthropic::NewClient(vendor, endpoint, token));
  };
  c.NewOpenRouterClient = [](const std::string& endpoint, const std::string& token) {
    return modelkit::ClientPtr(llm::openrouter::NewClient(endpoint, token));
  };
  c.NewOpenAICompatibleClient = [](const std::string& vendor, const std::string& endpoint,
                                   const std::string& token) {
    return modelkit::ClientPtr(llm::openai::NewClient(vendor, endpoint, token));
  };
  modelkit::SetClientConstructors(std::move(c));
}

}  // namespace quillo::server

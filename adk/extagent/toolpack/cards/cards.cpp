#include "adk/extagent/toolpack/cards/cards.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/runctx/runctx.h"
#include "base/uuid.h"

namespace adk::extagent::toolpack::cards {

std::shared_ptr<Identifier> IdentifierOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return common::ManagerOf(m);
}

std::string CardID(const base::Context& ctx, Identifier* ids) {
  std::string id = ids ? ids->ID() : std::string();
  if (id.empty()) id = runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  return id;
}

std::string ParentOf(const base::Context& ctx, const common::SharedState* state) {
  if (state) return state->CurrentParentID;
  return runctx::ParentID(ctx);
}

void SendComplete(agents::Channel& ch, const std::string& id, const std::string& parentID, std::string_view type,
                  v3::Value payload) {
  v3::Component c(id, parentID, std::string(type));
  ch.Send(c.Start(std::move(payload)));
  ch.Send(c.End(std::monostate{}));
}

agents::ToolOutput Text(std::string s) {
  return {rer_over::ollmagent::llm::MakeContent<rer_over::ollmagent::llm::TextContent>(std::move(s)), {}};
}

Schema Map() { return Schema::object(); }

Schema Prop(std::string type, std::string description) {
  auto m = Map();
  m["type"] = std::move(type);
  m["description"] = std::move(description);
  return m;
}

Schema Object(Schema properties, std::vector<std::string> required) {
  auto m = Map();
  m["type"] = "object";
  m["properties"] = std::move(properties);
  m["required"] = std::move(required);
  return m;
}

}  // namespace adk::extagent::toolpack::cards

// What the conversation tools share when they show cards: where a card's id and parent come from,
// a record as a card payload, a card that is complete at its start, and the decoding of a call's
// arguments into the tool's record.
//
//   const std::string id = cards::CardID(ctx, ids.get());
//   cards::SendComplete(ch, id, cards::ParentOf(ctx, state), "c_switch_mode", cards::Payload(rec));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/extensionmanager/services.h"
#include "base/context.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::toolpack::cards {

namespace agents = rer_over::ollmagent::agents;
namespace v3 = rer_over::ollmagent::agui::v3;

using Identifier = extensionmanager::Identifier;

// IdentifierOf is the adapter's context manager as an id source, sharing the adapter's ownership
// (null for null).
std::shared_ptr<Identifier> IdentifierOf(std::shared_ptr<common::ExecutionContextManager> m);

// CardID is the id source's fresh id; without a source, or when it gives none, the run context's
// next id; when that is empty too, a random UUID.
std::string CardID(const base::Context& ctx, Identifier* ids);

// ParentOf is the state's current parent whenever there is a state (even when empty), else the
// run context's parent.
std::string ParentOf(const base::Context& ctx, const common::SharedState* state);

// Payload is a record as a card payload (its JSON); a record that cannot be encoded leaves the
// payload out.
template <class T>
v3::Value Payload(const T& rec) {
  auto out = base::record::Marshal(rec);
  if (!out) return std::monostate{};
  return v3::RawJSON{std::move(*out)};
}

// SendComplete sends a card that is complete at its start: the start with the payload, then at
// once the end without content.
void SendComplete(agents::Channel& ch, const std::string& id, const std::string& parentID, std::string_view type,
                  v3::Value payload);

// DecodeArguments writes the call's arguments as JSON and decodes that text into the tool's
// record; the error is the failing step's.
template <class T>
base::Result<T> DecodeArguments(const agents::ToolArguments& args) {
  auto text = args.MarshalJSON();
  if (!text) return std::unexpected(text.error());
  return base::record::Decode<T>(*text);
}

// Text is a tool's answer to the model, with no error.
agents::ToolOutput Text(std::string s);

// The item schemas of array parameters, members in the order they are set: Prop is {"type",
// "description"}; Object is {"type": "object", "properties", "required"}, keys in that order.
using Schema = nlohmann::ordered_json;
Schema Prop(std::string type, std::string description);
Schema Object(Schema properties, std::vector<std::string> required);
Schema Map();

}  // namespace adk::extagent::toolpack::cards

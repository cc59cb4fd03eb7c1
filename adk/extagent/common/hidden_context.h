// Three small things several parts of the agent share: the model-facing text of a hidden context
// message (SystemInjectMessage::ModelContext, declared with the record in shared_state.h), the
// reading of to-do payloads out of values and out of a session's stored agent-UI events, and the
// reading and normalising of failed tool results (llm::ToolFailureContent).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/runtime/desktop/event_list.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/streams.h"

namespace adk::extagent::common {

// EventList is a session's stored agent-UI events, oldest first.
using runtime::desktop::EventList;

// TodoComponentType is the component whose start carries a TodoPayload.
inline constexpr std::string_view TodoComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::Todo);

// ParseTodoPayload reads a to-do payload: a record as it is, a record that may be absent, or an
// event member through its JSON form. nullopt when the value is no to-do payload.
std::optional<TodoPayload> ParseTodoPayload(const TodoPayload& p);
std::optional<TodoPayload> ParseTodoPayload(const TodoPayload* p);
std::optional<TodoPayload> ParseTodoPayload(const rer_over::ollmagent::agui::v3::Value& v);

// ActiveTodosFromEvents is the latest non-empty to-do list among the "c_todo" component starts of
// the events, with its plan path; empty when there is none. An empty list never replaces an
// earlier one.
TodoPayload ActiveTodosFromEvents(const EventList& events);

// ResultError is the error a tool result carries: the first one among the parts of multimodal
// content, the ToolError of a failure (llm::ToolFailureContent); none otherwise.
base::Error ResultError(const rer_over::ollmagent::llm::ContentPtr& content);

// NormalizeToolResults turns every failure content of the list into plain content (text content
// with its text; multimodal content with its failing parts normalised the same way) so that a
// model request only ever carries kinds a provider knows. Contents are immutable and shared: the
// messages of the caller's list keep theirs.
std::vector<rer_over::ollmagent::llm::Message> NormalizeToolResults(
    std::vector<rer_over::ollmagent::llm::Message> messages);

}  // namespace adk::extagent::common

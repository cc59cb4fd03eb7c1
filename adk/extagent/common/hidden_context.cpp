#include "adk/extagent/common/hidden_context.h"

#include <typeinfo>

#include "base/json_record.h"

namespace adk::extagent::common {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

llm::ContentPtr normalizedContent(const llm::ContentPtr& c) {
  if (auto mm = llm::ContentAs<llm::MultimodalContent>(c)) {
    std::vector<llm::ContentPtr> parts;
    parts.reserve(mm->Parts.size());
    for (const auto& part : mm->Parts) parts.push_back(ResultError(part) ? normalizedContent(part) : part);
    return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
  }
  return llm::MakeContent<llm::TextContent>(c->Text());
}

}  // namespace

std::string SystemInjectMessage::ModelContext() const {
  if (Type != SystemInjectTurnBundle) return Context;
  // The joined text goes into the model's history for the run's length: it is made at its exact
  // size, not grown by appends that leave it up to twice as large.
  std::vector<std::string> texts;
  texts.reserve(Parts.size());
  size_t size = 0;
  for (const auto& part : Parts) {
    std::string text = part.ModelContext();
    if (text.empty()) continue;
    size += text.size() + (texts.empty() ? 0 : 2);
    texts.push_back(std::move(text));
  }
  if (texts.size() == 1) return std::move(texts.front());
  std::string out;
  out.reserve(size);
  for (const auto& text : texts) {
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::optional<TodoPayload> ParseTodoPayload(const TodoPayload& p) { return p; }

std::optional<TodoPayload> ParseTodoPayload(const TodoPayload* p) {
  if (!p) return std::nullopt;
  return *p;
}

std::optional<TodoPayload> ParseTodoPayload(const v3::Value& v) {
  // A null value decodes as an empty payload, as the peers' decoder reads null into a record.
  auto text = base::record::Marshal(v);
  if (!text) return std::nullopt;
  auto out = base::record::Decode<TodoPayload>(*text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

TodoPayload ActiveTodosFromEvents(const EventList& events) {
  TodoPayload active;
  for (const auto& ev : events) {
    const auto* start = v3::As<v3::ComponentStart>(ev.get());
    if (!start || v3::ComponentKindOf(start->Type) != v3::ComponentKind::Todo) continue;
    auto parsed = ParseTodoPayload(start->Payload);
    if (!parsed || parsed->Todos.empty()) continue;
    active = std::move(*parsed);
  }
  return active;
}

base::Error ResultError(const llm::ContentPtr& content) {
  if (!content) return {};
  if (const auto* mm = std::get_if<llm::MultimodalContent>(content.get())) {
    for (const auto& part : mm->Parts) {
      if (base::Error err = ResultError(part)) return err;
    }
    return {};
  }
  if (const auto* failing = std::get_if<llm::ToolFailureContent>(content.get())) return failing->ToolError();
  return {};
}

std::vector<llm::Message> NormalizeToolResults(std::vector<llm::Message> messages) {
  // Only a failure, or parts that may hold one, can tell an error: a text (most of a history) is
  // passed over without asking.
  for (auto& m : messages) {
    if (!m.Content || std::holds_alternative<llm::TextContent>(*m.Content)) continue;
    if (ResultError(m.Content)) m.Content = normalizedContent(m.Content);
  }
  return messages;
}

}  // namespace adk::extagent::common

#include "adk/quillo-harness/agents/quilloperch/history.h"

#include <map>
#include <variant>

#include "adk/extagent/prompt/structured_input.h"
#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace prompt = extagent::prompt;

struct storedFunction {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordName = "FunctionCall";
  static constexpr std::string_view kRecordPackage = "quilloperch";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};
struct storedToolCall {
  std::string ID;
  std::string Type;
  storedFunction Function;
  static constexpr std::string_view kRecordName = "ToolCall";
  static constexpr std::string_view kRecordPackage = "quilloperch";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("function", s.Function);
  }
};

// valueText: a free-form member as text (a JSON string decoded, other JSON kept as written).
std::string valueText(const v3::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* r = std::get_if<v3::RawJSON>(&v)) {
    if (auto text = base::json::Unquote(r->Bytes)) return *text;
    return r->Bytes;
  }
  if (const auto* p = std::get_if<v3::ReasoningEndPayload>(&v)) return p->Content;
  return {};
}

std::optional<llm::ToolCall> toolCallOf(const v3::Value& payload) {
  std::string raw;
  if (const auto* r = std::get_if<v3::RawJSON>(&payload)) raw = r->Bytes;
  else if (const auto* s = std::get_if<std::string>(&payload)) raw = *s;
  if (raw.empty()) return std::nullopt;
  auto got = base::record::Decode<storedToolCall>(raw);
  if (!got || got->ID.empty()) return std::nullopt;
  llm::ToolCall c;
  c.ID = got->ID;
  c.Type = got->Type.empty() ? "function" : got->Type;
  c.Function.Name = got->Function.Name;
  c.Function.Arguments = got->Function.Arguments;
  return c;
}

// historyBuilder gathers one assistant message per model turn and answers every call.
class historyBuilder {
 public:
  void userText(std::string text) {
    flush();
    out_.push_back(llm::UserMessage(std::move(text)));
  }
  void reasoning(std::string text) {
    afterResults();
    current().ReasoningContent += text;
  }
  void text(const std::string& text) {
    afterResults();
    auto& m = current();
    m.Content = std::make_shared<llm::TextContent>(m.Text() + text);
  }
  void call(llm::ToolCall c) {
    afterResults();
    auto& m = current();
    pending_.push_back(c.ID);
    m.ToolCalls.push_back(std::move(c));
  }
  void result(const std::string& id, std::string content) { results_[id] = std::move(content); }
  std::vector<llm::Message> take() {
    flush();
    return std::move(out_);
  }

 private:
  // afterResults: output after tool results belongs to the next model turn.
  void afterResults() {
    if (!results_.empty()) flush();
  }
  llm::Message& current() {
    if (!open_) {
      open_ = llm::Message{};
      open_->Role = llm::Role::Assistant;
    }
    return *open_;
  }
  void flush() {
    if (!open_) return;
    if (!open_->Content && !open_->ToolCalls.empty()) open_->Content = std::make_shared<llm::TextContent>("");
    const bool hasCalls = !open_->ToolCalls.empty();
    if (open_->Content || hasCalls || !open_->ReasoningContent.empty()) out_.push_back(std::move(*open_));
    open_.reset();
    for (const auto& id : pending_) {
      llm::Message m;
      m.Role = llm::Role::Tool;
      m.ToolCallID = id;
      auto it = results_.find(id);
      m.Content = std::make_shared<llm::TextContent>(it != results_.end() ? it->second
                                                                           : std::string(MissingToolResultText));
      out_.push_back(std::move(m));
    }
    pending_.clear();
    results_.clear();
  }

  std::vector<llm::Message> out_;
  std::optional<llm::Message> open_;
  std::vector<std::string> pending_;
  std::map<std::string, std::string> results_;
};

std::string inputText(const extagent::common::UserInput& in, bool isIM, bool cloudDoc) {
  return prompt::RenderStructuredInput(in, {}, {.IsIM = isIM, .DeliverFilesAsCloudDoc = cloudDoc});
}

}  // namespace

std::vector<llm::Message> CompileHistory(const extagent::common::EventList& events) {
  historyBuilder b;
  std::map<std::string, std::string> callOfComponent;  // tool-call component id -> call id
  for (const auto& ev : events) {
    if (!ev) continue;
    if (const auto* in = dynamic_cast<const v3::UserInput*>(ev.get())) {
      extagent::common::UserInput u;
      if (in->JSON.empty() || u.DecodeJSON(in->JSON)) continue;
      b.userText(inputText(u, u.ClientIngress == "im", false));
    } else if (const auto* st = dynamic_cast<const v3::ComponentStart*>(ev.get())) {
      if (st->Type != "c_tool_call") continue;
      if (auto c = toolCallOf(st->Payload)) {
        callOfComponent[st->ID] = c->ID;
        b.call(std::move(*c));
      }
    } else if (const auto* end = dynamic_cast<const v3::ComponentEnd*>(ev.get())) {
      if (end->Type == "c_text") {
        b.text(valueText(end->FullContent));
      } else if (end->Type == "c_reasoning") {
        b.reasoning(valueText(end->FullContent));
      } else if (end->Type == "c_tool_call") {
        auto it = callOfComponent.find(end->ID);
        if (it != callOfComponent.end()) b.result(it->second, valueText(end->FullContent));
      }
    }
  }
  return b.take();
}

std::vector<llm::Message> RenderCurrentInput(const CompileDeps& deps) {
  std::vector<llm::Message> out;
  out.push_back(llm::UserMessage(inputText(deps.Input, deps.IsIM, deps.DeliverFilesAsCloudDoc)));
  for (const auto& m : deps.SystemInjectMessages) {
    std::string text = m.ModelContext();
    if (!text.empty()) out.push_back(llm::UserMessage(std::move(text)));
  }
  return out;
}

std::vector<llm::Message> HistoryCompileReducer::Reduce(const base::Context&, std::vector<llm::Message> messages,
                                                        rer_over::ollmagent::agents::Channel&) {
  std::vector<llm::Message> out;
  {
    std::lock_guard g(mu_);
    if (!compiled_) {
      compiled_ = CompileHistory(events_);
      auto current = RenderCurrentInput(deps_);
      compiled_->insert(compiled_->end(), current.begin(), current.end());
    }
    out = *compiled_;
  }
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch

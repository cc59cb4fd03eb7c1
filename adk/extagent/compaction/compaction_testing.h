// Test helpers of compaction and its users: a scripted model with a chosen window, messages of an
// exact token count, a channel that keeps the agent-UI events it is sent, and a dispatcher that
// answers the before-compact gate as told and notes the hooks. Test code only.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/compaction/compaction.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::compaction::testing {

namespace at = rer_over::ollmagent::agents::testing;
namespace v3 = rer_over::ollmagent::agui::v3;

// WindowModel is a scripted model with the given context window and output limit.
class WindowModel : public at::ScriptedModel {
 public:
  WindowModel(int64_t window, int64_t maxNew, std::vector<std::vector<llm::Piece>> scripts = {})
      : at::ScriptedModel(std::move(scripts)), window_(window), maxNew_(maxNew) {}
  int64_t MaxContextTokens() const override { return window_; }
  int64_t MaxNewTokens() const override { return maxNew_; }

 private:
  int64_t window_, maxNew_;
};

// Digits is a text the estimating tokenizer counts as n tokens (one per digit).
inline std::string Digits(int64_t n, char d = '7') { return std::string(static_cast<size_t>(n), d); }

inline llm::Message Msg(llm::Role role, std::string text) {
  llm::Message m;
  m.Role = role;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return m;
}
inline llm::Message Sys(int64_t tokens) { return Msg(llm::Role::System, Digits(tokens, '1')); }
inline llm::Message User(int64_t tokens, char d = '2') { return Msg(llm::Role::User, Digits(tokens, d)); }
inline llm::Message Asst(int64_t tokens, char d = '3') { return Msg(llm::Role::Assistant, Digits(tokens, d)); }
inline llm::Message ToolResult(int64_t tokens, std::string id = "c1") {
  auto m = Msg(llm::Role::Tool, Digits(tokens, '4'));
  m.ToolCallID = std::move(id);
  return m;
}
inline llm::Message FileCall(std::string action, std::string path, std::string id = "c1") {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.ToolCalls.push_back({"function", std::move(id), 0,
                         {"file", R"({"action":")" + action + R"(","path":")" + path + R"("})"}, ""});
  return m;
}

// Event is one agent-UI event as its type and JSON.
struct Event {
  std::string Type;
  std::string JSON;
};

class RecordingChannel : public agents::Channel {
 public:
  base::Context Context() const override { return base::Context::Background(); }
  void Send(agents::Message msg) override {
    auto ev = std::get_if<rer_over::ollmagent::agents::UIEvent>(&msg);
    if (!ev || !*ev) return;
    std::lock_guard l(mu_);
    events_.push_back({(*ev)->EventType(), (*ev)->MarshalJSON().value_or("")});
  }
  std::vector<Event> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// FakeDispatcher answers the before-compact gate with Answer and notes every hook as text.
class FakeDispatcher : public Dispatcher {
 public:
  BeforeCompact Answer;
  std::vector<std::string> Notes;
  std::optional<Entry> Emitted;

  BeforeCompact DispatchBeforeCompact(const base::Context&, const Preparation&, const Reason& reason,
                                      const std::string&, agents::RunningAgent*) override {
    Notes.push_back("before " + reason);
    return Answer;
  }
  base::Error EmitCompact(const base::Context&, const Entry& entry, const Reason& reason) override {
    Notes.push_back("compact " + reason);
    Emitted = entry;
    return {};
  }
  base::Error EmitCompactFailed(const base::Context&, const Reason& reason, const std::string& message,
                                bool aborted, bool fromExtension) override {
    Notes.push_back("failed " + reason + " " + message + (aborted ? " aborted" : "") +
                    (fromExtension ? " from_extension" : ""));
    return {};
  }
};

}  // namespace adk::extagent::compaction::testing

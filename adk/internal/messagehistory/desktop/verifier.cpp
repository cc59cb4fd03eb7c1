#include <unordered_map>
#include <unordered_set>

#include "adk/internal/messagehistory/desktop/desktop.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace vlogs = rer_over::pkg::logs;

bool isToolResult(const llm::Message& m) { return m.Role == llm::Role::Tool; }
bool isCallMessage(const llm::Message& m) { return m.Role == llm::Role::Assistant && !m.ToolCalls.empty(); }

// emptyMessage: no calls, no text, no reasoning; content made of parts counts as present.
bool emptyMessage(const llm::Message& m) {
  if (!m.ToolCalls.empty() || !m.ReasoningContent.empty() || !m.EncryptedContent.empty()) return false;
  if (!m.Content) return true;
  auto t = llm::ContentAs<llm::TextContent>(m.Content);
  return t && t->Value.empty();
}

llm::Message missingToolResult(const base::Context& ctx, const llm::ToolCall& call) {
  vlogs::WithContext(ctx)->Warnf("ToolCallVerifier: missing tool_result for id=%s name=%s, filling placeholder", call.ID,
                                 call.Function.Name);
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.Name = call.Function.Name;
  m.ToolCallID = call.ID;
  m.Content = llm::MakeContent<llm::TextContent>(std::string(MissingToolResultText));
  return m;
}

// dropOrphan drops a result no call of its place names: a provider refuses a tool message without
// its call, and would refuse every later request of the session with it.
void dropOrphan(const base::Context& ctx, const llm::Message& m) {
  vlogs::WithContext(ctx)->Warnf("ToolCallVerifier: dropping tool_result id=%s name=%s without its tool_call",
                                 m.ToolCallID, m.Name);
}

}  // namespace

std::vector<llm::Message> ToolCallVerifier::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                   agents::Channel*) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    llm::Message& m = messages[i];
    if (isToolResult(m) && m.ToolCallID.empty()) {
      ++i;
      continue;
    }
    if (!isCallMessage(m)) {
      if (isToolResult(m)) {
        dropOrphan(ctx, m);
      } else {
        out.push_back(std::move(m));  // nothing refers to it again
      }
      ++i;
      continue;
    }
    std::vector<const llm::Message*> calls{&m};
    std::vector<const llm::Message*> results;
    std::unordered_map<std::string, const llm::Message*> byID;
    for (++i; i < messages.size() && (isToolResult(messages[i]) || isCallMessage(messages[i])); ++i) {
      const llm::Message& g = messages[i];
      if (isCallMessage(g)) {
        calls.push_back(&g);
      } else if (!g.ToolCallID.empty()) {
        results.push_back(&g);
        byID[g.ToolCallID] = &g;
      }
    }
    std::unordered_set<std::string> answered;
    for (const llm::Message* a : calls) {
      llm::Message copy = *a;
      std::erase_if(copy.ToolCalls, [](const llm::ToolCall& c) { return c.ID.empty(); });
      if (emptyMessage(copy)) continue;
      std::vector<llm::ToolCall> kept = copy.ToolCalls;
      out.push_back(std::move(copy));
      for (const auto& c : kept) {
        auto it = byID.find(c.ID);
        if (!answered.contains(c.ID) && it != byID.end()) {
          answered.insert(c.ID);
          out.push_back(*it->second);
        } else {
          out.push_back(missingToolResult(ctx, c));
        }
      }
    }
    for (const llm::Message* r : results) {
      if (answered.contains(r->ToolCallID)) continue;
      answered.insert(r->ToolCallID);
      dropOrphan(ctx, *byID[r->ToolCallID]);
    }
  }
  return out;
}

}  // namespace adk::internal::messagehistory::desktop

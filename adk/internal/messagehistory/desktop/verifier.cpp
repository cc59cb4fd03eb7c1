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
                                 m.ToolCallID.str(), m.Name.str());
}

}  // namespace

namespace {

// wellFormedGroup: the group [from, to) is one call message whose calls all have ids, none twice,
// each answered by the result after it in call order; such a group is its own verified form.
bool wellFormedGroup(const std::vector<llm::Message>& messages, size_t from, size_t to) {
  const auto& calls = messages[from].ToolCalls;
  if (to - from != calls.size() + 1) return false;
  for (size_t k = 0; k < calls.size(); ++k) {
    const llm::Message& r = messages[from + 1 + k];
    if (!isToolResult(r) || calls[k].ID.empty() || r.ToolCallID != calls[k].ID) return false;
    for (size_t e = 0; e < k; ++e)
      if (calls[e].ID == calls[k].ID) return false;
  }
  return true;
}

}  // namespace

std::vector<llm::Message> ToolCallVerifier::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                   agents::Channel*) {
  // The messages are verified in place: messages[0, w) is what is verified so far, each message
  // moved only once something before it went (a history that verifies as it is moves nothing).
  // A group that comes out longer than it went in (results filled in) sends what follows through
  // out instead.
  std::vector<llm::Message> out;
  bool spilled = false;
  size_t w = 0;
  auto place = [&](llm::Message&& m) {
    if (spilled) {
      out.push_back(std::move(m));
      return;
    }
    messages[w++] = std::move(m);
  };
  auto keep = [&](size_t i) {
    if (spilled) out.push_back(std::move(messages[i]));
    else if (w != i) messages[w++] = std::move(messages[i]);
    else ++w;
  };
  size_t i = 0;
  while (i < messages.size()) {
    // A run of messages that neither call nor answer, with nothing moved before them, stays as it
    // is: most of a long history.
    if (!spilled && w == i) {
      const size_t count = messages.size();  // nothing is added or removed before the end
      while (i < count && !isToolResult(messages[i]) && !isCallMessage(messages[i])) ++i;
      w = i;
      if (i == count) break;
    }
    llm::Message& m = messages[i];
    if (isToolResult(m) && m.ToolCallID.empty()) {
      ++i;
      continue;
    }
    if (!isCallMessage(m)) {
      if (isToolResult(m)) {
        dropOrphan(ctx, m);
      } else {
        keep(i);  // nothing refers to it again
      }
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < messages.size() && (isToolResult(messages[end]) || isCallMessage(messages[end]))) ++end;
    if (wellFormedGroup(messages, i, end)) {
      for (; i < end; ++i) keep(i);
      continue;
    }
    std::vector<const llm::Message*> calls{&m};
    std::vector<const llm::Message*> results;
    std::unordered_map<std::string, const llm::Message*> byID;
    for (++i; i < end; ++i) {
      const llm::Message& g = messages[i];
      if (isCallMessage(g)) {
        calls.push_back(&g);
      } else if (!g.ToolCallID.empty()) {
        results.push_back(&g);
        byID[g.ToolCallID] = &g;
      }
    }
    std::vector<llm::Message> group;
    std::unordered_set<std::string> answered;
    for (const llm::Message* a : calls) {
      llm::Message copy = *a;
      std::erase_if(copy.ToolCalls, [](const llm::ToolCall& c) { return c.ID.empty(); });
      if (emptyMessage(copy)) continue;
      std::vector<llm::ToolCall> kept = copy.ToolCalls;
      group.push_back(std::move(copy));
      for (const auto& c : kept) {
        auto it = byID.find(c.ID);
        if (!answered.contains(c.ID) && it != byID.end()) {
          answered.insert(c.ID);
          group.push_back(*it->second);
        } else {
          group.push_back(missingToolResult(ctx, c));
        }
      }
    }
    for (const llm::Message* r : results) {
      if (answered.contains(r->ToolCallID)) continue;
      answered.insert(r->ToolCallID);
      dropOrphan(ctx, *byID[r->ToolCallID]);
    }
    // The group's own messages were copied: their places, and those before them not yet used, take
    // its verified form while it fits.
    if (!spilled && w + group.size() > end) {
      spilled = true;
      out.reserve(messages.size() + group.size());
      for (size_t k = 0; k < w; ++k) out.push_back(std::move(messages[k]));
    }
    for (auto& g : group) place(std::move(g));
  }
  if (spilled) return out;
  messages.resize(w);
  return messages;
}

}  // namespace adk::internal::messagehistory::desktop

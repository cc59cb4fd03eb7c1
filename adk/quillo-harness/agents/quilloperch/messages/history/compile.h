// The history compiler: a session's stored events become the model messages of a run through the
// IR and a fixed series of stages: the replay baseline, the decoded facts (with tool exchanges
// sanitised and every diagnostic logged once), control items folded into the exchanges, plan and
// todo state derived and the history adapted (snip, images), missing outcomes settled and the
// current input applied, rendering prepared, and last the deferred effects carried out and the
// messages rendered. No stage fails: what cannot be placed is logged.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/replay.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

struct Compiled {
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  HistoryState State;
  // What the messages after the settled part were rendered from: rendering it again gives them
  // again (the settled part's messages are kept, not what they were rendered from).
  HistoryIR Rendered;
};

// compileHistory compiles events (oldest first); ch (may be null) receives the components of the
// effects after the messages are rendered.
Compiled compileHistory(const base::Context& ctx, const ec::EventList& events, rer_over::ollmagent::agents::Channel* ch,
                        const CompileDeps& deps);

// SettledMessages are the settled part's messages as it keeps them, for the whole life of a
// session's runtime: a message is its role and content (shared with every list made of it), and only
// one with other members (a tool call, a name) keeps a whole message (40 bytes a message instead of
// a whole message's 128).
class SettledMessages {
 public:
  size_t size() const { return kept_.size(); }
  bool empty() const { return kept_.empty(); }
  // Add keeps the messages, in order, after those kept.
  void Add(std::span<rer_over::ollmagent::llm::Message> messages);
  // AppendTo appends a copy of each kept message to out, in order (each equal to the one added).
  void AppendTo(std::vector<rer_over::ollmagent::llm::Message>& out) const;
  std::vector<rer_over::ollmagent::llm::Message> List() const;

 private:
  struct kept {
    rer_over::ollmagent::llm::Role role = rer_over::ollmagent::llm::Role::User;
    rer_over::ollmagent::llm::ContentPtr content;
    std::shared_ptr<const rer_over::ollmagent::llm::Message> whole;  // a message with more members
  };
  static void appendOne(std::vector<rer_over::ollmagent::llm::Message>& out, const kept& k);
  std::vector<kept> kept_;
};

// SettledHistory is the part of a session's compiled history that no later record changes: its
// messages, never changed once handed out, and not what they were rendered from (nothing renders
// them again).
struct SettledHistory {
  SettledMessages Messages;
};

// CompiledParts is a compile as the settled part of the history the session's last compile left
// (may be null: none), then the messages of the rest, rendered from Rendered.
struct CompiledParts {
  std::shared_ptr<const SettledHistory> Settled;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  HistoryState State;
  HistoryIR Rendered;
};

// CompileHistoryParts is compileHistory in parts: Settled's messages, then Messages, are the
// messages compileHistory gives. Only the records after the settled part are compiled again.
CompiledParts CompileHistoryParts(const base::Context& ctx, const ec::EventList& events,
                                  rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps);
// Of a list its maker shares and never changes: what the compile keeps for the next holds that
// list instead of a copy of its events.
CompiledParts CompileHistoryParts(const base::Context& ctx,
                                  const std::shared_ptr<const ec::EventList>& events,
                                  rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps);

// WarmHistory decodes what a compile of events, or of events and the records stored after them,
// decodes, and keeps it for that compile; it has no effect and may run on any thread (beside what
// the run does before its compile).
void WarmHistory(const base::Context& ctx, const ec::EventList& events);

// ForgetHistory drops what compiles of events kept for the next (the decode and the records it
// holds): the session's runtime is retired, and a later run reads its history anew.
void ForgetHistory(const ec::EventList& events);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history

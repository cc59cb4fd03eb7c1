// The history event decoder: the stored agent-UI events of the replay window become the history
// IR. The stream is first made canonical (events that carry nothing for the model are dropped, a
// stored environment record becomes a hidden context, the calls of the hidden write tools vanish),
// then read in one pass with a small state machine (text and reasoning wait for the step they
// belong to, parallel calls share a step, ends inside a turn are skipped), and last the
// authorisation cards are bound to the calls they guarded. Nothing fails: what cannot be placed is
// a diagnostic, and the rest of the history survives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adk/extagent/common/hidden_context.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"
#include "base/context.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

using EventSpan = std::span<const std::shared_ptr<const v3::Event>>;

// ctx carries the logger of what decoding reports.
HistoryIR DecodeHistoryIR(const base::Context& ctx, EventSpan events);
HistoryIR DecodeHistoryIR(const base::Context& ctx, const ec::EventList& events);
// DecodeKnownHistoryIR is DecodeHistoryIR for a list that may begin with the records of an earlier
// decode of the process (a session's next compile): it goes on from where that decode ended, over
// the records that follow only, and keeps where it ended (and those records) for the next. Safe
// from any thread.
HistoryIR DecodeKnownHistoryIR(const base::Context& ctx, EventSpan events);
HistoryIR DecodeKnownHistoryIR(const base::Context& ctx, const ec::EventList& events);
// WarmKnownHistoryIR is DecodeKnownHistoryIR for a compile to come: it keeps where it ended and gives
// nothing.
void WarmKnownHistoryIR(const base::Context& ctx, EventSpan events);
// ForgetKnownHistoryIR drops the kept decodes of records of events.
void ForgetKnownHistoryIR(EventSpan events);

// DecodedToolCall is a stored tool-call start: an id and a function name, both not empty.
struct DecodedToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
  int64_t Index = 0;
  bool IndexKnown = false;
};
std::optional<DecodedToolCall> DecodeToolCall(const v3::Value& payload);

// decodeContent reads a tool-call end's full content; nullopt only when it cannot be re-encoded.
std::optional<Content> decodeContent(const v3::Value& full);

// decodeStoredUserInput reads a stored turn by the main agent's one reading (GetUserInputEvent,
// logged on ctx's logger): an environment record or an empty payload is no turn (empty input); a
// payload that does not decode is logged and read as far as it goes.
ec::UserInput decodeStoredUserInput(const base::Context& ctx, std::string_view raw);
// decodeStoredUserInputShared is decodeStoredUserInput as the turn kept for the text (one the
// decoder reads without a fault is the same every time); faultless (may be null) tells which.
std::shared_ptr<const ec::UserInput> decodeStoredUserInputShared(const base::Context& ctx, std::string_view raw,
                                                                 bool* faultless);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history

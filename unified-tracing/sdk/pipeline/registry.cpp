#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {

namespace pcv = ::unified_tracing::sdk::conventions;

namespace internal {

// registryState is what the registry form remembers: per conversation the ids already defined and
// the last output, per trace the ids its spans carry, each bounded by a ring of 4,096.
struct registryState {
  static constexpr int64_t kRing = 4096;

  std::mutex mu;
  std::unordered_map<std::string, std::unordered_set<std::string>> defSent;
  std::unordered_map<std::string, std::unordered_set<std::string>> traceCarriers;
  std::vector<std::string> traceRing;
  int64_t traceHead = 0;
  int64_t traceCount = 0;
  std::unordered_map<std::string, int64_t> epoch;
  std::unordered_map<std::string, pcv::OutputMessages> lastOutput;
  std::vector<std::string> convRing;
  int64_t convHead = 0;
  int64_t convCount = 0;
  std::atomic<uint64_t> satisfiedViaOutput{0};
  std::atomic<uint64_t> satisfiedViaToolResult{0};

  void noteConversationLocked(const std::string& conv) {
    if (convRing.empty()) convRing.resize(kRing);
    for (int64_t i = 0; i < convCount; ++i) {
      if (convRing[(convHead + i) % kRing] != conv) continue;
      // Found: the later entries move one slot towards the head, the conversation to the end.
      for (int64_t j = i; j + 1 < convCount; ++j) convRing[(convHead + j) % kRing] = convRing[(convHead + j + 1) % kRing];
      convRing[(convHead + convCount - 1) % kRing] = conv;
      return;
    }
    if (convCount == kRing) {
      const std::string gone = std::move(convRing[convHead]);
      convRing[convHead].clear();
      convHead = (convHead + 1) % kRing;
      --convCount;
      defSent.erase(gone);
      epoch.erase(gone);
      lastOutput.erase(gone);
    }
    convRing[(convHead + convCount) % kRing] = conv;
    ++convCount;
  }

  void noteTraceIDLocked(const std::string& trace) {
    if (traceRing.empty()) traceRing.resize(kRing);
    for (int64_t i = 0; i < traceCount; ++i) {
      if (traceRing[(traceHead + i) % kRing] == trace) return;
    }
    if (traceCount == kRing) {
      const std::string gone = std::move(traceRing[traceHead]);
      traceRing[traceHead].clear();
      traceHead = (traceHead + 1) % kRing;
      --traceCount;
      traceCarriers.erase(gone);
    }
    traceRing[(traceHead + traceCount) % kRing] = trace;
    ++traceCount;
  }
};

}  // namespace internal

Processor::Processor() : registry(std::make_unique<internal::registryState>()) {}
Processor::~Processor() = default;

namespace {

void noteRegistryDefsSent(const Processor* p, const std::string& conv, const std::vector<std::string>& ids) {
  if (!p || conv.empty()) return;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  auto& set = r.defSent[conv];
  for (const auto& id : ids) set.insert(id);
  r.noteConversationLocked(conv);
}

bool registryDefAlreadySent(const Processor* p, const std::string& conv, const std::string& id) {
  if (!p || conv.empty()) return false;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  auto it = r.defSent.find(conv);
  return it != r.defSent.end() && it->second.contains(id);
}

void noteTraceRegistryCarriers(const Processor* p, const std::string& trace, const std::vector<std::string>& ids) {
  if (!p || trace.empty() || ids.empty()) return;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  auto it = r.traceCarriers.find(trace);
  if (it == r.traceCarriers.end()) {
    it = r.traceCarriers.emplace(trace, std::unordered_set<std::string>{}).first;
    r.noteTraceIDLocked(trace);
    it = r.traceCarriers.find(trace);  // the ring may have evicted a set: look it up again
    if (it == r.traceCarriers.end()) return;
  }
  for (const auto& id : ids) {
    if (!id.empty()) it->second.insert(id);
  }
}

bool registryTraceCarrierPresent(const Processor* p, const std::string& trace, const std::string& id) {
  if (!p || trace.empty() || id.empty()) return false;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  auto it = r.traceCarriers.find(trace);
  return it != r.traceCarriers.end() && it->second.contains(id);
}

bool registryDefSkipForEncode(const Processor* p, const std::string& id, const TrimContext& ctx) {
  if (!ctx.TraceID.empty()) return registryTraceCarrierPresent(p, ctx.TraceID, id);
  return registryDefAlreadySent(p, ctx.ConversationID, id);
}

int64_t nextCompactionEpoch(const Processor* p, const std::string& conv) {
  if (!p) return 0;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  int64_t& e = r.epoch[conv];
  return e++;
}

std::optional<pcv::OutputMessages> previousChatOutput(const Processor* p, const std::string& conv) {
  if (!p || conv.empty()) return std::nullopt;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  auto it = r.lastOutput.find(conv);
  if (it == r.lastOutput.end()) return std::nullopt;
  return it->second;
}

// toolCallIDFromMessage is the id of the first tool call response among the parts, maybe empty.
std::string toolCallIDFromMessage(const pcv::ChatMessage& m) {
  if (!m.Parts) return {};
  for (const auto& part : *m.Parts) {
    if (const auto* r = std::get_if<pcv::ToolCallResponsePart>(&part)) return r->ID;
    auto enc = pcv::Marshal(part);
    if (!enc) continue;
    auto back = pcv::UnmarshalPart(*enc);
    if (!back) continue;
    if (const auto* r = std::get_if<pcv::ToolCallResponsePart>(&*back); r && r->Type == "tool_call_response") {
      return r->ID;
    }
  }
  return {};
}

bool chatMessageCanonicallyEqual(pcv::ChatMessage a, pcv::ChatMessage b) {
  a.ID.clear();
  b.ID.clear();
  auto ja = pcv::Marshal(a);
  auto jb = pcv::Marshal(b);
  return ja && jb && *ja == *jb;
}

std::vector<pcv::ChatMessage> selectDefsForEncode(const Processor* p, const pcv::InputMessages& prepared,
                                                  const TrimContext& ctx) {
  if (ctx.Compacted) return prepared;
  std::vector<pcv::ChatMessage> defs;
  for (const auto& m : prepared) {
    if (!registryDefSkipForEncode(p, m.ID, ctx)) defs.push_back(m);
  }
  return defs;
}

std::pair<pcv::InputMessages, std::vector<otel::Attribute>> snipRegistryDefs(const Processor* p,
                                                                             pcv::InputMessages defs,
                                                                             const TrimContext& ctx) {
  SnipResult snip = ctx.SnipProbe ? *ctx.SnipProbe
                                  : RegisterSystemPromptSnip(p ? p->snipRegistrar.get() : nullptr, defs,
                                                             ctx.SystemInstructions);
  if (!snip.MessagesSystemHash.empty() && !defs.empty() && defs.front().Role == "system") defs.erase(defs.begin());
  return {std::move(defs), snipExtrasFromResult(snip)};
}

std::vector<std::string> idsOf(const pcv::InputMessages& msgs) {
  std::vector<std::string> ids;
  ids.reserve(msgs.size());
  for (const auto& m : msgs) ids.push_back(m.ID);
  return ids;
}

}  // namespace

bool MessageTrimEnabled(const Processor* p) {
  if (const char* v = std::getenv("ZEB_MESSAGE_TRIM")) {
    const std::string_view s(v);
    if (s == "on") return true;
    if (s == "off") return false;
  }
  return p && p->messageTrim;
}

bool SdkProcessorEnabled() {
  const char* v = std::getenv("ZEB_SDK_PROCESSOR_ENABLED");
  return !(v && std::string_view(v) == "off");
}

std::vector<std::string> AssistantIDsFromOutput(const pcv::OutputMessages& out) {
  std::vector<std::string> ids;
  for (const auto& m : out) {
    if (m.Role == "assistant" && !m.ID.empty()) ids.push_back(m.ID);
  }
  return ids;
}

bool RegistryChatEncode(const Processor* p, const TrimContext* ctx) {
  return ctx && MessageTrimEnabled(p) && (ctx->Operation == "chat" || ctx->Operation.empty());
}

base::Result<std::string> MessageIDFor(const pcv::ChatMessage& m) {
  if (!m.ID.empty()) return m.ID;
  if (m.Role == "tool") {
    if (std::string id = toolCallIDFromMessage(m); !id.empty()) return "tool:" + id;
  }
  pcv::ChatMessage bare = m;
  bare.ID.clear();
  auto json = pcv::Marshal(bare);
  if (!json) return std::unexpected(json.error());
  return "sha1:" + rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA1(*json));
}

base::Result<pcv::InputMessages> AssignMessageIDs(const pcv::InputMessages& msgs) {
  pcv::InputMessages out = msgs;
  for (auto& m : out) {
    if (!m.ID.empty() || m.Role == "assistant") continue;
    auto id = MessageIDFor(m);
    if (!id) return std::unexpected(id.error());
    m.ID = std::move(*id);
  }
  return out;
}

base::Error AlignAssistantIDs(pcv::InputMessages& msgs, const pcv::OutputMessages& previous) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto& m = msgs[i];
    if (m.Role != "assistant" || !m.ID.empty()) continue;
    for (const auto& out : previous) {
      if (out.Role != "assistant" || out.ID.empty()) continue;
      if (chatMessageCanonicallyEqual({.ID = out.ID, .Role = out.Role, .Parts = out.Parts, .Name = out.Name}, m)) {
        m.ID = out.ID;
        break;
      }
    }
    if (m.ID.empty()) {
      return base::Errorf("pipeline: assistant message at index %d has no id and cannot align from previous output", i);
    }
  }
  return {};
}

base::Result<pcv::InputMessages> prepareRegistryMessages(const Processor* p, const pcv::InputMessages& msgs,
                                                         const TrimContext& ctx) {
  auto out = AssignMessageIDs(msgs);
  if (!out) return out;
  std::optional<pcv::OutputMessages> previous = ctx.PreviousOutput ? ctx.PreviousOutput
                                                                   : previousChatOutput(p, ctx.ConversationID);
  if (auto err = AlignAssistantIDs(*out, previous ? *previous : pcv::OutputMessages{})) return std::unexpected(err);
  return out;
}

base::Error ValidateRegistryChatInput(const Processor* p, const pcv::InputMessages& msgs, const TrimContext& ctx) {
  auto r = prepareRegistryMessages(p, msgs, ctx);
  return r ? base::Error() : r.error();
}

base::Result<std::vector<otel::Attribute>> encodeInputMessagesRegistry(const Processor* p,
                                                                       const pcv::InputMessages& msgs,
                                                                       const std::string& userID, Stage stage,
                                                                       const TrimContext& ctx) {
  auto prepared = prepareRegistryMessages(p, msgs, ctx);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<std::string> seq;
  seq.reserve(prepared->size());
  for (const auto& m : *prepared) {
    if (m.ID.empty()) return std::unexpected(base::New("pipeline: message_seq requires assigned ids"));
    seq.push_back(m.ID);
  }
  auto [defs, attrs] = snipRegistryDefs(p, selectDefsForEncode(p, *prepared, ctx), ctx);
  if (!seq.empty()) {
    attrs.push_back(otel::StringAttribute("gen_ai.storage.message_codec", "seq_v1"));
    base::json::Writer w;
    w.BeginArray();
    for (const auto& id : seq) w.String(id);
    w.EndArray();
    attrs.push_back(encodeWithBudgetMeta(p, "gen_ai.input.message_seq", w.Take(), userID, MaskSanitize(stage)).Attr);
  }
  if (ctx.Compacted) {
    attrs.push_back(otel::BoolAttribute("gen_ai.conversation.baseline", true));
    attrs.push_back(otel::Int64Attribute("gen_ai.conversation.epoch", nextCompactionEpoch(p, ctx.ConversationID)));
  }
  if (!defs.empty()) {
    auto d = encodeBudgetedInputMessagesKey(p, "gen_ai.input.message_defs", defs, userID, stage);
    if (!d) return std::unexpected(d.error());
    attrs.insert(attrs.end(), d->begin(), d->end());
  }
  const std::vector<std::string> defIDs = idsOf(defs);
  noteRegistryDefsSent(p, ctx.ConversationID, defIDs);
  if (!ctx.TraceID.empty()) noteTraceRegistryCarriers(p, ctx.TraceID, defIDs);
  log::FrameworkLogger()->Debugable([&] {
    return base::Sprintf("pipeline: encoded input messages (registry) seq_len=%d defs=%d conv=%s", seq.size(),
                         defs.size(), ctx.ConversationID);
  });
  return attrs;
}

base::Result<std::vector<otel::Attribute>> EncodeToolResultMessage(const Processor* p, const std::string& userID,
                                                                   Stage stage, const pcv::ChatMessage& m) {
  if (!MessageTrimEnabled(p)) return std::vector<otel::Attribute>{};
  auto withID = AssignMessageIDs({m});
  if (!withID) return std::unexpected(withID.error());
  const pcv::ChatMessage& msg = withID->front();
  auto json = pcv::Marshal(msg);
  if (!json) return std::unexpected(json.error());
  std::vector<otel::Attribute> out{otel::StringAttribute("gen_ai.tool.result_message_id", msg.ID)};
  if (p) {
    out.push_back(encodeWithBudgetMeta(p, "gen_ai.tool.result_message_def", *json, userID, stage).Attr);
  } else {
    out.push_back(otel::StringAttribute("gen_ai.tool.result_message_def", std::move(*json)));
  }
  return out;
}

void NoteChatOutput(const Processor* p, const std::string& conv, const pcv::OutputMessages& out) {
  if (!p || conv.empty()) return;
  auto& r = *p->registry;
  std::lock_guard l(r.mu);
  r.lastOutput[conv] = out;
  r.noteConversationLocked(conv);
}

namespace {
void noteSatisfied(const Processor* p, const std::string& conv, const std::string& trace,
                   const std::vector<std::string>& ids, std::atomic<uint64_t> internal::registryState::*counter) {
  if (!p || ids.empty()) return;
  if (!trace.empty()) {
    noteTraceRegistryCarriers(p, trace, ids);
  } else if (!conv.empty()) {
    noteRegistryDefsSent(p, conv, ids);
  }
  ((*p->registry).*counter).fetch_add(ids.size());
}
}  // namespace

void NoteRegistrySatisfiedIDs(const Processor* p, const std::string& conv, const std::string& trace,
                              const std::vector<std::string>& ids) {
  noteSatisfied(p, conv, trace, ids, &internal::registryState::satisfiedViaOutput);
}

void NoteRegistrySatisfiedToolResultIDs(const Processor* p, const std::string& conv, const std::string& trace,
                                        const std::vector<std::string>& ids) {
  noteSatisfied(p, conv, trace, ids, &internal::registryState::satisfiedViaToolResult);
}

uint64_t RegistrySatisfiedViaOutputTotal(const Processor* p) {
  return p ? p->registry->satisfiedViaOutput.load() : 0;
}

uint64_t RegistrySatisfiedViaToolResultTotal(const Processor* p) {
  return p ? p->registry->satisfiedViaToolResult.load() : 0;
}

void NoteTraceRegistryCarriersFromMessages(const Processor* p, const std::string& trace,
                                           const pcv::InputMessages& msgs) {
  if (!p || trace.empty() || msgs.empty()) return;
  std::vector<std::string> ids;
  for (const auto& m : msgs) {
    if (!m.ID.empty()) ids.push_back(m.ID);
  }
  noteTraceRegistryCarriers(p, trace, ids);
}

}  // namespace unified_tracing::sdk::pipeline

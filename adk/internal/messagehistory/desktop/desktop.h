// History repairs the main agent runs before each model call, and the reminder after a recalled
// turn:
// - the cache-expiry snip: once a session has been idle past the provider's prompt cache, the
//   oldest tool results are replaced by their reduced forms, announced once as a "c_context_snip"
//   component and replayed from it on later turns, so every request cuts at the same place;
// - ToolCallVerifier: every call of an assistant message followed by exactly one result, results
//   re-ordered behind their calls, a placeholder for a missing one, and a result no call names
//   dropped (a provider refuses it, and with it every later request);
// - LastTurnPromptGuardReminder: after the system-prompt guard recalled the last turn, the reminder
//   the next run's system prompt ends with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/internal/messagehistory/reducer.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::internal::messagehistory::desktop {

namespace llm = rer_over::ollmagent::llm;
namespace agents = rer_over::ollmagent::agents;
namespace em = adk::extagent::extensionmanager;

constexpr std::string_view JSONRecordPackage(const void*) { return "desktop"; }

inline constexpr std::string_view ContextSnipComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::ContextSnip);
inline constexpr std::string_view MissingToolResultText = "工具执行中断，未返回结果";

// CacheExpireSettings are a run's snip settings (the run parameters' "cache_expire_snip").
struct CacheExpireSettings {
  int64_t LastUpdateUnix = 0;  // the session's last update, seconds since the Unix epoch
  int64_t GapMinutes = 0;      // idle minutes after which the cache counts as expired; 0: never
  int64_t KeepRecent = 0;      // newest tool results kept whole

  static constexpr std::string_view kRecordName = "CacheExpireSnipConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("last_update_unix", s.LastUpdateUnix);
    v("gap_minutes", s.GapMinutes);
    v("keep_recent", s.KeepRecent);
  }
};

// ContextSnipEndPayload is the full content of a "c_context_snip" end.
struct ContextSnipEndPayload {
  int64_t GapMinutes = 0;
  int64_t LastUpdateUnix = 0;
  int64_t GapSeconds = 0;
  int64_t KeepRecent = 0;
  std::string BoundaryToolCallID;
  int64_t PairedToolCalls = 0;

  static constexpr std::string_view kRecordName = "ContextSnipEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("gap_minutes", s.GapMinutes, OmitEmpty);
    v("last_update_unix", s.LastUpdateUnix);
    v("gap_seconds", s.GapSeconds);
    v("keep_recent", s.KeepRecent);
    v("boundary_tool_call_id", s.BoundaryToolCallID, OmitEmpty);
    v("paired_tool_calls", s.PairedToolCalls, OmitEmpty);
  }
};

struct CacheExpireSnipConfig {
  bool PreserveSpeechToTextFileReminder = false;  // reduce speech_to_text results by their saved file
  std::optional<CacheExpireSettings> CacheExpire;
  adk::extagent::common::EventList HistoryEvents;  // the stored events as the agent was built
  em::IdentifierPtr Identifier;                    // may be null: no snip component
  std::string ParentID;
  const base::Clock* Clock = nullptr;  // null: the real clock
};

// NewCacheExpireSnipReducer: a reducer that snips at most once per run; without a configuration
// it never snips.
std::shared_ptr<MessageReducer> NewCacheExpireSnipReducer(std::optional<CacheExpireSnipConfig> cfg);

// CountToolsBeforeSnipEvent counts the "c_tool_call" ends before the last "c_context_snip" end; 0
// without one.
int64_t CountToolsBeforeSnipEvent(const adk::extagent::common::EventList& events);

// ToolCallVerifier pairs every tool call with one result behind it (see the file comment).
class ToolCallVerifier final : public MessageReducer {
 public:
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;
};

// LastTurnPromptGuardReminder: the reminder naming reply when a guard recall stands after the
// latest user input; nullopt otherwise or for a blank reply.
std::optional<std::string> LastTurnPromptGuardReminder(const adk::extagent::common::EventList& events,
                                                       std::string_view reply);

}  // namespace adk::internal::messagehistory::desktop

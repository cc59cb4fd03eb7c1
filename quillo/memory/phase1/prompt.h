// The phase-1 prompt and the strict parser of the phase-1 agent's answer, with the secret masking,
// middle truncation and date stamp they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"

namespace quillo::memory::phase1 {

constexpr std::string_view JSONRecordPackage(const void*) { return "phase1"; }

// A token counts as this many bytes of UTF-8 in every phase-1 budget.
inline constexpr int64_t BytesPerToken = 4;
// DefaultMaxMessageTokens is the budget when the caller gives less than one token.
inline constexpr int64_t DefaultMaxMessageTokens = 150000;
// MaxRolloutSummaryBytes caps a kept summary.
inline constexpr size_t MaxRolloutSummaryBytes = 9000;

// ErrInvalidPhase1Output is wrapped by every failure of ParsePhase1Output.
extern const base::Error ErrInvalidPhase1Output;

// Phase1Output is a parsed answer: a masked summary and slug, or a no-op. The last three fields
// are filled by the sampling from the source session.
struct Phase1Output {
  std::string RolloutSummary;
  std::string RolloutSlug;
  bool Noop = false;
  int64_t SourceUpdatedAt = 0;
  std::string WorkspaceDir;
  std::string RolloutPath;
  friend bool operator==(const Phase1Output&, const Phase1Output&) = default;
};

struct RenderContentItem {
  std::string Type;
  std::string Text;
  static constexpr std::string_view kRecordName = "RenderContentItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text);
  }
};

struct RenderItemMetadata {
  std::string TurnID;
  static constexpr std::string_view kRecordName = "RenderItemMetadata";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("turn_id", s.TurnID);
  }
};

// RenderItem is one conversation item, shown to the agent when no evidence text is given.
struct RenderItem {
  std::string Type;
  std::string ID;
  std::string Role;
  std::vector<RenderContentItem> Content;
  std::string Name;
  std::string Arguments;
  std::string CallID;
  std::optional<std::string> Output;  // written whenever set, even empty
  std::optional<RenderItemMetadata> Metadata;
  static constexpr std::string_view kRecordName = "RenderItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID, base::record::OmitEmpty);
    v("role", s.Role, base::record::OmitEmpty);
    v("content", s.Content, base::record::OmitEmpty);
    v("name", s.Name, base::record::OmitEmpty);
    v("arguments", s.Arguments, base::record::OmitEmpty);
    v("call_id", s.CallID, base::record::OmitEmpty);
    v("output", s.Output, base::record::OmitEmpty);
    v("internal_chat_message_metadata_passthrough", s.Metadata, base::record::OmitEmpty);
  }
};

// PromptInput is what BuildPhase1Prompt puts around the conversation.
struct PromptInput {
  std::string SourceSessionID;
  std::string SnapshotMessageID;
  std::string ClaimedMessageID;  // when set, shown instead of the snapshot id
  // Items stand in for the conversation when RenderedConversation is blank; nullopt encodes as
  // null.
  std::optional<std::vector<RenderItem>> Items;
  std::string RenderedConversation;
  std::string CwdHint;
  std::string RolloutPath;
  std::string GitBranchHint;  // "unknown" when empty
  std::string CurrentDate;
  int64_t TokenLimit = 0;  // for the items; 0 or less means DefaultMaxMessageTokens
};

// BuildPhase1Prompt writes the phase-1 prompt; it fails only when the items cannot be encoded.
base::Result<std::string> BuildPhase1Prompt(const PromptInput& in);

// RedactSecrets masks API keys, access-key ids, bearer credentials and named secret values with
// "[REDACTED_SECRET]". Linear in the text's length.
std::string RedactSecrets(std::string_view text);

// TruncateMessages cuts the middle out of a text longer than tokenLimit tokens, keeping half of
// the limit from each end (at character boundaries) around a note of the tokens removed.
std::string TruncateMessages(std::string_view text, int64_t tokenLimit);

// currentDate is the date at t in the suite's home zone (UTC+8, no daylight saving), YYYY-MM-DD.
std::string currentDate(base::Time t);

// marshalItems encodes the items as compact JSON without HTML escaping; none encodes as null.
base::Result<std::string> marshalItems(const std::optional<std::vector<RenderItem>>& items);

// ParsePhase1Output accepts exactly a no-op block with a reason, or a summary block followed by a
// slug block; anything else fails with an error wrapping ErrInvalidPhase1Output. The summary is
// masked and cut to MaxRolloutSummaryBytes, the slug masked.
base::Result<Phase1Output> ParsePhase1Output(std::string_view answer);

// containsPhase1ControlTag says whether text holds any of the six control tags.
bool containsPhase1ControlTag(std::string_view text);

// truncateUTF8Bytes is the longest prefix of at most limit bytes that ends on a character
// boundary.
std::string_view truncateUTF8Bytes(std::string_view text, size_t limit);

}  // namespace quillo::memory::phase1

// The agent records of the public API: skills, remote connectors, agent profiles and forks, run
// records and an agent's memory wiki. An optional field tells a value that is not given from an
// empty or false one; the vocabularies (types, statuses, sources) are the service's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace rer_over::qvoclients::publicapi {

struct SkillInfo {
  std::string SkillID, Name, Description, Source, Version, IconURL;
  int64_t UpdatedAt = 0;

  static constexpr std::string_view kRecordName = "SkillInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skill_id", s.SkillID);
    v("name", s.Name);
    v("description", s.Description);
    v("source", s.Source);
    v("version", s.Version);
    v("icon_url", s.IconURL);
    v("updated_at", s.UpdatedAt);
  }
};

// SkillDetail is a skill with its content, the SkillInfo keys at the same level.
struct SkillDetail : SkillInfo {
  std::string Content;

  static constexpr std::string_view kRecordName = "SkillDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    SkillInfo::Fields(s, v);
    v("content", s.Content);
  }
};

struct ListSkillsResp {
  std::vector<SkillInfo> Skills;
  int64_t Total = 0;

  static constexpr std::string_view kRecordName = "ListSkillsResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skills", s.Skills);
    v("total", s.Total);
  }
};

struct BatchGetSkillsResp {
  std::vector<SkillDetail> Skills;

  static constexpr std::string_view kRecordName = "BatchGetSkillsResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skills", s.Skills);
  }
};

struct ConnectorInfo {
  std::string Name, DisplayName, Summary, Description, Category, IconURL, Status, Executor;

  static constexpr std::string_view kRecordName = "ConnectorInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("display_name", s.DisplayName);
    v("summary", s.Summary);
    v("description", s.Description);
    v("category", s.Category);
    v("icon_url", s.IconURL);
    v("status", s.Status);
    v("executor", s.Executor);
  }
};

struct ListConnectorsResp {
  std::vector<ConnectorInfo> Connectors;
  int64_t Total = 0;

  static constexpr std::string_view kRecordName = "ListConnectorsResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connectors", s.Connectors);
    v("total", s.Total);
  }
};

struct SkillBinding {
  std::string SkillID;
  bool Enabled = false;

  static constexpr std::string_view kRecordName = "SkillBinding";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skill_id", s.SkillID);
    v("enabled", s.Enabled);
  }
};

struct AgentInfo {
  std::string AgentID, Name, Title, AvatarURL, Description, Instructions, ExpectModel;
  std::vector<SkillBinding> Skills;
  bool IsPreset = false;
  int64_t CreatedAt = 0, UpdatedAt = 0;

  static constexpr std::string_view kRecordName = "AgentInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_id", s.AgentID);
    v("name", s.Name);
    v("title", s.Title);
    v("avatar_url", s.AvatarURL);
    v("description", s.Description);
    v("instructions", s.Instructions);
    v("expect_model", s.ExpectModel);
    v("skills", s.Skills);
    v("is_preset", s.IsPreset);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// UpdateAgentReq names every updatable key on every call: one not given is null.
struct UpdateAgentReq {
  std::optional<std::string> Name, Title, AvatarKey, Description, Instructions, ExpectModel;
  base::record::JSONList<std::string> EnabledSkillNames;

  static constexpr std::string_view kRecordName = "UpdateAgentReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("title", s.Title);
    v("avatar_key", s.AvatarKey);
    v("description", s.Description);
    v("instructions", s.Instructions);
    v("expect_model", s.ExpectModel);
    v("enabled_skill_names", s.EnabledSkillNames);
  }
};

using ForkAgentType = std::string;

// ForkAgentReq: SourceAgentID fills the path and never the body.
struct ForkAgentReq {
  std::string SourceAgentID;
  ForkAgentType AgentType;
  std::string SourceSessionID, SessionType, SessionTitle;
  bool MigrateMessages = false;

  static constexpr std::string_view kRecordName = "ForkAgentReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("agent_type", s.AgentType);
    v("source_session_id", s.SourceSessionID, OmitEmpty);
    v("session_type", s.SessionType, OmitEmpty);
    v("session_title", s.SessionTitle, OmitEmpty);
    v("migrate_messages", s.MigrateMessages, OmitEmpty);
  }
};

struct ForkAgentResp {
  std::string AgentID, SessionID, SessionTitle, AgentName, AvatarURL;

  static constexpr std::string_view kRecordName = "ForkAgentResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_id", s.AgentID);
    v("session_id", s.SessionID);
    v("session_title", s.SessionTitle);
    v("agent_name", s.AgentName);
    v("avatar_url", s.AvatarURL);
  }
};

struct ForkFromSessionReq {
  std::string SourceSessionID, SessionType, ExpectModel;

  static constexpr std::string_view kRecordName = "ForkFromSessionReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source_session_id", s.SourceSessionID);
    v("session_type", s.SessionType);
    v("expect_model", s.ExpectModel, base::record::OmitEmpty);
  }
};

struct ForkFromSessionResp : ForkAgentResp {
  static constexpr std::string_view kRecordName = "ForkFromSessionResp";
};

using RunStatus = int8_t;

// AgentRunRecordInput is one finished run of an agent.
struct AgentRunRecordInput {
  std::string AgentID, SessionID, RunID, RunUserID;
  int64_t TotalTokens = 0, InputTokens = 0, OutputTokens = 0, CacheTokens = 0, CreateCacheTokens = 0;
  int64_t CreditConsumed = 0;
  int64_t TotalDurationMs = 0;
  RunStatus Status = 0;  // "run_status"
  std::string ErrorCode;
  int64_t CreatedAt = 0;
  std::string FinishedReason;
  int64_t FinishedAt = 0;

  static constexpr std::string_view kRecordName = "AgentRunRecordInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("agent_id", s.AgentID);
    v("session_id", s.SessionID);
    v("run_id", s.RunID);
    v("run_user_id", s.RunUserID);
    v("total_tokens", s.TotalTokens);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cache_tokens", s.CacheTokens);
    v("create_cache_tokens", s.CreateCacheTokens);
    v("credit_consumed", s.CreditConsumed);
    v("total_duration_ms", s.TotalDurationMs);
    v("run_status", s.Status);
    v("error_code", s.ErrorCode, OmitEmpty);
    v("created_at", s.CreatedAt);
    v("finished_reason", s.FinishedReason, OmitEmpty);
    v("finished_at", s.FinishedAt);
  }
};

struct FrontMatter {
  std::string Title, Summary;
  std::vector<std::string> Sources, Related;

  static constexpr std::string_view kRecordName = "FrontMatter";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("summary", s.Summary);
    v("sources", s.Sources);
    v("related", s.Related);
  }
};

// PageResponse is one memory page; Path is its path inside the agent's memory.
struct PageResponse {
  std::string Path;
  FrontMatter Front;
  std::string Content;
  int64_t Updated = 0;

  static constexpr std::string_view kRecordName = "PageResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("front_matter", s.Front);
    v("content", s.Content);
    v("updated", s.Updated);
  }
};

struct PageBrief {
  std::string Path, Title, Summary;
  int64_t Updated = 0;

  static constexpr std::string_view kRecordName = "PageBrief";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("updated", s.Updated);
  }
};

struct ListPagesResponse {
  int64_t Total = 0;
  std::vector<PageBrief> Pages;
  bool HasMore = false;

  static constexpr std::string_view kRecordName = "ListPagesResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("pages", s.Pages);
    v("has_more", s.HasMore);
  }
};

// SearchPageItem is a found page, the PageResponse keys at the same level.
struct SearchPageItem : PageResponse {
  double Score = 0;
  std::string Snippet;

  static constexpr std::string_view kRecordName = "SearchPageItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    PageResponse::Fields(s, v);
    v("score", s.Score);
    v("snippet", s.Snippet);
  }
};

struct SearchPagesResponse {
  int64_t Total = 0;
  std::vector<SearchPageItem> Results;

  static constexpr std::string_view kRecordName = "SearchPagesResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("results", s.Results);
  }
};

struct CreatePageFrontMatterInput {
  std::string Title, Summary;
  std::vector<std::string> Sources, Related;

  static constexpr std::string_view kRecordName = "CreatePageFrontMatterInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("title", s.Title);
    v("summary", s.Summary, OmitEmpty);
    v("sources", s.Sources, OmitEmpty);
    v("related", s.Related, OmitEmpty);
  }
};

struct CreatePageInput {
  std::string Path, Content;
  CreatePageFrontMatterInput Front;
  bool KeepSourceAnchors = false;

  static constexpr std::string_view kRecordName = "CreatePageInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("content", s.Content);
    v("front_matter", s.Front);
    v("keep_source_anchors", s.KeepSourceAnchors, base::record::OmitEmpty);
  }
};

struct UpdatePageFrontMatterInput {
  std::optional<std::string> Title, Summary;
  std::vector<std::string> Sources, Related;

  static constexpr std::string_view kRecordName = "UpdatePageFrontMatterInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("title", s.Title, OmitEmpty);
    v("summary", s.Summary, OmitEmpty);
    v("sources", s.Sources, OmitEmpty);
    v("related", s.Related, OmitEmpty);
  }
};

// UpdatePageInput: what is not given is left out; a given empty content is written as "".
struct UpdatePageInput {
  std::optional<UpdatePageFrontMatterInput> Front;
  std::optional<std::string> Content;
  bool KeepSourceAnchors = false;

  static constexpr std::string_view kRecordName = "UpdatePageInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("front_matter", s.Front, OmitEmpty);
    v("content", s.Content, OmitEmpty);
    v("keep_source_anchors", s.KeepSourceAnchors, OmitEmpty);
  }
};

struct PatchPageInput {
  std::string OldText, NewText;
  bool RecordAccess = false, KeepSourceAnchors = false;

  static constexpr std::string_view kRecordName = "PatchPageInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("old_text", s.OldText);
    v("new_text", s.NewText);
    v("record_access", s.RecordAccess, OmitEmpty);
    v("keep_source_anchors", s.KeepSourceAnchors, OmitEmpty);
  }
};

struct MemoryStatusResponse {
  bool WikiMode = false, MemoryEnabled = false;
  std::string MigrationStatus;

  static constexpr std::string_view kRecordName = "MemoryStatusResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("wiki_mode", s.WikiMode);
    v("memory_enabled", s.MemoryEnabled);
    v("migration_status", s.MigrationStatus);
  }
};

// UpdateMemoryStatusInput: what is not given is left out; a given false is written as false.
struct UpdateMemoryStatusInput {
  std::optional<bool> WikiMode;
  std::optional<std::string> MigrationStatus;

  static constexpr std::string_view kRecordName = "UpdateMemoryStatusInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("wiki_mode", s.WikiMode, OmitEmpty);
    v("migration_status", s.MigrationStatus, OmitEmpty);
  }
};

struct UpdateMemoryStatusResponse {
  bool Updated = false, WikiMode = false;
  std::string MigrationStatus, PreviousStatus;

  static constexpr std::string_view kRecordName = "UpdateMemoryStatusResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("updated", s.Updated);
    v("wiki_mode", s.WikiMode);
    v("migration_status", s.MigrationStatus);
    v("previous_status", s.PreviousStatus);
  }
};

// The page options only shape the query; flags are sent as "true" when set, never as "false".
struct ListPagesOpts {
  std::optional<int64_t> Limit;  // "limit" whenever given, 0 and negatives too
  std::optional<std::string> Sort;  // "sort" whenever given, also when empty
};
struct GetPageOpts {
  bool RecordAccess = false, KeepSourceAnchors = false;
};
struct DeletePageOpts {
  bool KeepSourceAnchors = false;
};
struct SearchPagesOpts {
  std::string Query;       // when not empty
  int64_t MaxResults = 0;  // when above 0
  bool KeepSourceAnchors = false;
};

}  // namespace rer_over::qvoclients::publicapi

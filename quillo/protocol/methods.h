// The client-to-server half of the wire vocabulary: the parameter and result records of the methods
// the client may call, with their JSON keys (the names and the table of the methods are in
// method_table.h, which this header leaves out: a new method does not rebuild what includes the
// records; a record's Method() is defined beside the table's names, in methods.cpp). Records are
// plain data; their coding follows codec.h (keys in the order listed, omit-empty as marked).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "base/error.h"
#include "quillo/protocol/codec.h"
#include "quillo/protocol/message.h"

namespace quillo::protocol {

// ---- Handshake

struct ClientInfo {
  std::string Name;
  std::string Version;
  static constexpr std::string_view kRecordName = "ClientInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("version", s.Version);
  }
};

// ClientCapabilities say which server-to-client requests the client answers.
struct ClientCapabilities {
  bool BashApproval = false;
  bool SkillManagement = false;
  bool TimerTask = false;
  bool Connectors = false;
  bool AuthRefresh = false;
  static constexpr std::string_view kRecordName = "ClientCapabilities";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("bash_approval", s.BashApproval);
    v("skill_management", s.SkillManagement);
    v("timer_task", s.TimerTask);
    v("connectors", s.Connectors, OmitEmpty);
    v("auth_refresh", s.AuthRefresh);
  }
};

struct InitializeRequest {
  protocol::BusinessType BusinessType;
  std::string ProtocolVersion;
  protocol::ClientInfo ClientInfo;
  ClientCapabilities Capabilities;
  std::string DeviceID;
  std::string DeviceName;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "InitializeRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("business_type", s.BusinessType, OmitEmpty);
    v("protocol_version", s.ProtocolVersion);
    v("client_info", s.ClientInfo);
    v("capabilities", s.Capabilities);
    v("device_id", s.DeviceID, OmitEmpty);
    v("device_name", s.DeviceName, OmitEmpty);
  }
};

struct ServerInfo {
  std::string Name;
  std::string Version;
  std::string Commit;
  std::string BuildTime;
  static constexpr std::string_view kRecordName = "ServerInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("version", s.Version);
    v("commit", s.Commit, OmitEmpty);
    v("build_time", s.BuildTime, OmitEmpty);
  }
};

struct ServerCapabilities {
  bool BashApproval = false;
  bool SkillManagement = false;
  bool TimerTask = false;
  bool SessionPersistence = false;
  bool Connectors = false;
  bool AuthRefresh = false;
  bool SessionSubscribe = false;
  std::vector<std::string> SupportedAPIFormats;
  bool RunSteer = false;
  static constexpr std::string_view kRecordName = "ServerCapabilities";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("bash_approval", s.BashApproval);
    v("skill_management", s.SkillManagement);
    v("timer_task", s.TimerTask);
    v("session_persistence", s.SessionPersistence);
    v("connectors", s.Connectors, OmitEmpty);
    v("auth_refresh", s.AuthRefresh);
    v("session_subscribe", s.SessionSubscribe);
    v("supported_api_formats", s.SupportedAPIFormats, OmitEmpty);
    v("run_steer", s.RunSteer);
  }
};

struct InitializeResult {
  protocol::BusinessType BusinessType;
  std::string ProtocolVersion;
  protocol::ServerInfo ServerInfo;
  ServerCapabilities Capabilities;
  static constexpr std::string_view kRecordName = "InitializeResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("business_type", s.BusinessType, OmitEmpty);
    v("protocol_version", s.ProtocolVersion);
    v("server_info", s.ServerInfo);
    v("capabilities", s.Capabilities);
  }
};

// ---- Configuration

struct ConfigReadRequest {
  std::string KeyPath;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "ConfigReadRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("keyPath", s.KeyPath);
  }
};

struct ConfigReadResult {
  std::string Value;  // any JSON value, encoded; empty is null
  std::string Version;
  static constexpr std::string_view kRecordName = "ConfigReadResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("value", s.Value, AnyValue);
    v("version", s.Version);
  }
};

struct ConfigWriteRequest {
  std::string KeyPath;
  std::string Value;  // raw JSON
  std::string MergeStrategy;
  std::optional<std::string> ExpectedVersion;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "ConfigWriteRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("keyPath", s.KeyPath);
    v("value", s.Value, Raw);
    v("mergeStrategy", s.MergeStrategy);
    v("expectedVersion", s.ExpectedVersion, OmitEmpty);
  }
};

struct ConfigWriteResult {
  std::string Status;
  std::string Version;
  static constexpr std::string_view kRecordName = "ConfigWriteResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status);
    v("version", s.Version);
  }
};

// ---- Sessions

struct SessionListRequest {
  int64_t Limit = 0;
  std::optional<int64_t> Offset;
  std::string Cursor;
  std::string Title;
  std::vector<std::string> SessionTypes;
  std::string ProjectID;
  bool ExcludeAgent = false;
  static std::string_view Method();
  // OffsetPaging: an offset and no cursor ask for SessionListOffsetResult.
  bool OffsetPaging() const { return Offset.has_value() && Cursor.empty(); }
  static constexpr std::string_view kRecordName = "SessionListRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("limit", s.Limit);
    v("offset", s.Offset, OmitEmpty);
    v("cursor", s.Cursor, OmitEmpty);
    v("title", s.Title, OmitEmpty);
    v("session_types", s.SessionTypes, OmitEmpty);
    v("project_id", s.ProjectID, OmitEmpty);
    v("exclude_agent", s.ExcludeAgent, OmitEmpty);
  }
};

struct SessionSummary {
  std::string SessionID;
  std::string Title;
  std::string Agent;
  std::string SessionType;
  std::string Status;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;  // RFC 3339
  std::string ProjectID;
  std::string DeviceID;
  int64_t GroupLength = 0;
  bool IsPinned = false;
  std::string ReadStatus;
  std::string ExecutionStatus;
  std::string ExecutionGroupID;
  std::string TerminalStatus;
  std::string TerminalGroupID;
  std::string LastReadGroupID;
  std::string ExtraInfo;  // raw JSON
  static constexpr std::string_view kRecordName = "SessionSummary";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("title", s.Title);
    v("agent", s.Agent);
    v("session_type", s.SessionType);
    v("status", s.Status);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("project_id", s.ProjectID, OmitEmpty);
    v("device_id", s.DeviceID, OmitEmpty);
    v("group_length", s.GroupLength, OmitEmpty);
    v("is_pinned", s.IsPinned);
    v("read_status", s.ReadStatus);
    v("execution_status", s.ExecutionStatus, OmitEmpty);
    v("execution_group_id", s.ExecutionGroupID, OmitEmpty);
    v("terminal_status", s.TerminalStatus, OmitEmpty);
    v("terminal_group_id", s.TerminalGroupID, OmitEmpty);
    v("last_read_group_id", s.LastReadGroupID, OmitEmpty);
    v("extra_info", s.ExtraInfo, Raw | OmitEmpty);
  }
};

struct SessionListResult {
  std::vector<SessionSummary> Sessions;
  std::string NextCursor;
  static constexpr std::string_view kRecordName = "SessionListResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sessions", s.Sessions);
    v("next_cursor", s.NextCursor);
  }
};

struct SessionListOffsetResult {
  std::vector<SessionSummary> Sessions;
  int64_t Total = 0;
  static constexpr std::string_view kRecordName = "SessionListOffsetResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sessions", s.Sessions);
    v("total", s.Total);
  }
};

// StoredEvent is one stored event as the client reads it.
struct StoredEvent {
  std::string Event;  // event type
  std::string Data;   // raw JSON
  std::string CommentStatus;
  int64_t CreateTime = 0;  // Unix milliseconds
  static constexpr std::string_view kRecordName = "StoredEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event", s.Event);
    v("data", s.Data, Raw);
    v("comment_status", s.CommentStatus);
    v("create_time", s.CreateTime, OmitEmpty);
  }
};

struct SessionReadRequest {
  std::string SessionID;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t PageSize = 0;
  std::string Cursor;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "SessionReadRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("limit", s.Limit);
    v("offset", s.Offset);
    v("page_size", s.PageSize, OmitEmpty);
    v("cursor", s.Cursor, OmitEmpty);
  }
};

struct SessionReadResult {
  std::vector<StoredEvent> List;
  int64_t Total = 0;
  std::string NextCursor;
  bool HasMore = false;
  static constexpr std::string_view kRecordName = "SessionReadResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("total", s.Total);
    v("next_cursor", s.NextCursor, OmitEmpty);
    v("has_more", s.HasMore);
  }
};

struct MessageListRequest {
  std::string SessionID;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Cursor;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "MessageListRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("limit", s.Limit);
    v("offset", s.Offset);
    v("cursor", s.Cursor, OmitEmpty);
  }
};

struct MessageListResult {
  std::vector<StoredEvent> List;
  bool HasMore = false;
  int64_t Total = 0;
  std::string NextCursor;
  static constexpr std::string_view kRecordName = "MessageListResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("has_more", s.HasMore);
    v("total", s.Total);
    v("next_cursor", s.NextCursor, OmitEmpty);
  }
};

struct SessionPinRequest {
  std::string SessionID;
  bool IsPinned = false;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "SessionPinRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("is_pinned", s.IsPinned);
  }
};

struct SessionPinResult {
  bool IsPinned = false;
  static constexpr std::string_view kRecordName = "SessionPinResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("is_pinned", s.IsPinned);
  }
};

struct SessionDeleteRequest {
  std::string SessionID;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "SessionDeleteRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
  }
};

struct SessionDeleteResult {
  bool Deleted = false;
  static constexpr std::string_view kRecordName = "SessionDeleteResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("deleted", s.Deleted);
  }
};

struct SessionSubscribeRequest {
  std::string SessionID;
  std::string RunID;
  std::string Cursor;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "SessionSubscribeRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("run_id", s.RunID, OmitEmpty);
    v("cursor", s.Cursor, OmitEmpty);
  }
};

struct SessionSubscribeResult {
  std::string SubscriptionID;
  std::string SessionID;
  std::string RunID;
  std::string Source;
  static constexpr std::string_view kRecordName = "SessionSubscribeResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("subscription_id", s.SubscriptionID);
    v("session_id", s.SessionID);
    v("run_id", s.RunID, OmitEmpty);
    v("source", s.Source);
  }
};

struct SessionUnsubscribeRequest {
  std::string SubscriptionID;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "SessionUnsubscribeRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("subscription_id", s.SubscriptionID);
  }
};

struct SessionUnsubscribeResult {
  bool Unsubscribed = false;
  static constexpr std::string_view kRecordName = "SessionUnsubscribeResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("unsubscribed", s.Unsubscribed);
  }
};

// ---- Connectors (shared by session and run records)

struct ConnectorInfo {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  std::string AuthType;
  std::string Description;
  static constexpr std::string_view kRecordName = "ConnectorInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, OmitEmpty);
    v("auth_type", s.AuthType, OmitEmpty);
    v("description", s.Description);
  }
};

// ---- Session environment

struct SessionWorkspace {
  std::string Path;
  bool Cwd = false;
  static constexpr std::string_view kRecordName = "SessionWorkspace";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("cwd", s.Cwd);
  }
};

struct SessionSkill {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;
  static constexpr std::string_view kRecordName = "SessionSkill";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, OmitEmpty);
    v("description", s.Description, OmitEmpty);
    v("location", s.Location, OmitEmpty);
    v("source", s.Source, OmitEmpty);
  }
};

struct SessionSkills {
  std::string Dir;
  std::vector<SessionSkill> List;
  static constexpr std::string_view kRecordName = "SessionSkills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir, OmitEmpty);
    v("list", s.List, OmitEmpty);
  }
};

struct SessionMemoryItem {
  std::string Name;
  std::string Content;
  static constexpr std::string_view kRecordName = "SessionMemoryItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("content", s.Content);
  }
};

struct SessionMemory {
  std::string Dir;
  bool IsNew = false;
  std::vector<SessionMemoryItem> List;
  static constexpr std::string_view kRecordName = "SessionMemory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir, OmitEmpty);
    v("is_new", s.IsNew, OmitEmpty);
    v("list", s.List, OmitEmpty);
  }
};

// SessionEnvironment is what a session keeps from its start and re-applies later.
struct SessionEnvironment {
  std::string DeviceID;
  std::string DeviceName;
  std::string WorkSpaceDir;
  std::vector<SessionWorkspace> Workspaces;
  std::optional<SessionSkills> Skills;
  std::optional<SessionMemory> Memory;
  std::vector<ConnectorInfo> Connectors;
  static constexpr std::string_view kRecordName = "SessionEnvironment";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("device_id", s.DeviceID, OmitEmpty);
    v("device_name", s.DeviceName, OmitEmpty);
    v("work_space_dir", s.WorkSpaceDir, OmitEmpty);
    v("workspaces", s.Workspaces, OmitEmpty);
    v("skills", s.Skills, OmitEmpty);
    v("memory", s.Memory, OmitEmpty);
    v("connectors", s.Connectors, OmitEmpty);
  }
};

// ---- Runs

// ModelRef names the model a run or compaction uses, with the settings a caller may pass along. The
// model catalog (quillo/core/models) uses the same record.
struct ModelRef {
  std::string Provider;
  std::string ModelName;
  std::string Endpoint;
  std::string APIKey;
  std::optional<bool> Reasoning;
  std::string ReasoningContentMode;
  std::string APIFormat;
  bool SupportMultimodal = false;
  // Limits of a backend model, filled at run start; never on the wire. 0: not known.
  int64_t MaxContextTokens = 0;
  int64_t MaxInputTokens = 0;
  int64_t MaxNewTokens = 0;

  static constexpr std::string_view kRecordName = "ModelRef";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model_name", s.ModelName);
    v("endpoint", s.Endpoint, OmitEmpty);
    v("api_key", s.APIKey, OmitEmpty);
    v("reasoning", s.Reasoning, OmitEmpty);
    v("reasoning_content_mode", s.ReasoningContentMode, OmitEmpty);
    v("api_format", s.APIFormat, OmitEmpty);
    v("support_multimodal", s.SupportMultimodal, OmitEmpty);
  }
};

// RunStartModel names the model a run started with: its provider and name, never its endpoint or
// key.
struct RunStartModel {
  std::string Provider;
  std::string ModelName;
  static constexpr std::string_view kRecordName = "RunStartModel";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider, OmitEmpty);
    v("model_name", s.ModelName, OmitEmpty);
  }
};

struct RunStartResult {
  std::string RunID;
  std::string GroupID;
  RunStartModel Model;
  std::string SessionID;
  static constexpr std::string_view kRecordName = "RunStartResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
    v("model", s.Model);
    v("session_id", s.SessionID);
  }
};

struct RunSteerResult {
  std::string RunID;
  std::string SteerID;
  static constexpr std::string_view kRecordName = "RunSteerResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("steer_id", s.SteerID);
  }
};

struct RunInterruptRequest {
  std::string SessionID;
  std::string ExpectedRunID;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "RunInterruptRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("expected_run_id", s.ExpectedRunID, OmitEmpty);
  }
};

// RunMetadata is what the request processor attaches to a run.
struct RunMetadata {
  std::string TraceID;
  static constexpr std::string_view kRecordName = "RunMetadata";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("trace_id", s.TraceID, OmitEmpty);
  }
};

// The user's turn is the agent kit's one turn record; run/start and run/steer carry it as
// agent_input, and its nested records are the kit's too.
using AgentInput = adk::extagent::common::UserInput;
using EditedCanvasFile = adk::extagent::common::EditedCanvasFile;
using BashApproval = adk::extagent::common::BashApprovalAnswer;
using ConnectorChanges = adk::extagent::common::ConnectorChanges;
using ModeTransition = adk::extagent::common::ModeTransitionAnswer;
using PlanReview = adk::extagent::common::PlanReviewAnswer;
using DocSelection = adk::extagent::common::DocSelection;
using DocContext = adk::extagent::common::DocContext;

// ParseEditedCanvasFiles reads edited_canvas of an encoded agent input: none or null gives an
// empty list; every entry needs a file_ref that is not blank. Entries come back untrimmed.
base::Result<std::vector<EditedCanvasFile>> ParseEditedCanvasFiles(std::string_view agent_input);
// CheckEditedCanvasFiles is that check on a decoded turn; mismatches are the ones its decoding met.
base::Error CheckEditedCanvasFiles(const AgentInput& in, std::span<const base::Error> mismatches);

// ---- Account

// AuthMode names how the credential is supplied.
using AuthMode = std::string;
inline constexpr std::string_view AuthModeVeloSid = "velo_sid";

struct AccountLoginStartRequest {
  protocol::AuthMode AuthMode;
  std::string VeloSid;  // the session credential
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "AccountLoginStartRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("auth_mode", s.AuthMode, OmitEmpty);
    v("velo_sid", s.VeloSid);
  }
};

struct AccountLoginStartResult {
  bool LoggedIn = false;
  protocol::AuthMode AuthMode;
  std::string Source;
  static constexpr std::string_view kRecordName = "AccountLoginStartResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("logged_in", s.LoggedIn);
    v("auth_mode", s.AuthMode, OmitEmpty);
    v("source", s.Source);
  }
};

struct AccountLogoutResult {
  bool LoggedIn = false;
  protocol::AuthMode AuthMode;
  std::string Source;
  static constexpr std::string_view kRecordName = "AccountLogoutResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("logged_in", s.LoggedIn);
    v("auth_mode", s.AuthMode, OmitEmpty);
    v("source", s.Source);
  }
};

struct AccountStatusResult {
  protocol::BusinessType BusinessType;
  bool LoggedIn = false;
  protocol::AuthMode AuthMode;
  std::string Source;
  std::string AccountReadiness;  // one of the error catalog's readiness states
  static constexpr std::string_view kRecordName = "AccountStatusResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("business_type", s.BusinessType, OmitEmpty);
    v("logged_in", s.LoggedIn);
    v("auth_mode", s.AuthMode, OmitEmpty);
    v("source", s.Source);
    v("account_readiness", s.AccountReadiness, OmitEmpty);
  }
};

// ---- Connector check

// ConnectorCheckTarget is the connector member of ConnectorCheckRequest.
struct ConnectorCheckTarget {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  std::string AuthType;
  std::string SkillID;
  std::string Description;
  std::string Config;  // an encoded object of any values; empty is null
  static constexpr std::string_view kRecordName = "ConnectorCheckTarget";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, OmitEmpty);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, OmitEmpty);
    v("auth_type", s.AuthType, OmitEmpty);
    v("skill_id", s.SkillID, OmitEmpty);
    v("description", s.Description, OmitEmpty);
    v("config", s.Config, AnyObject);
  }
};

struct ConnectorCheckRequest {
  ConnectorCheckTarget Connector;
  std::string ConnectorID;
  std::string Name;
  std::string SkillID;
  std::string Kind;
  std::string AuthType;
  std::string Action;
  std::string SessionID;
  std::string WorkspaceDir;
  std::string TargetSkillsDir;  // filled by the request processor; never on the wire
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "ConnectorCheckRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connector", s.Connector);
    v("connector_id", s.ConnectorID, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("skill_id", s.SkillID, OmitEmpty);
    v("kind", s.Kind, OmitEmpty);
    v("auth_type", s.AuthType, OmitEmpty);
    v("action", s.Action, OmitEmpty);
    v("session_id", s.SessionID, OmitEmpty);
    v("workspace_dir", s.WorkspaceDir, OmitEmpty);
  }
};

struct ConnectorCheckResult {
  std::string Output;
  std::string Err;
  static constexpr std::string_view kRecordName = "ConnectorCheckResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.Output);
    v("err", s.Err);
  }
};

// ---- Memory and compaction

struct IMMemoryCompactRequest {
  std::string SessionID;
  int64_t Threshold = 0;
  ModelRef Model;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "IMMemoryCompactRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("threshold", s.Threshold, OmitEmpty);
    v("model", s.Model);
  }
};

struct IMMemoryCompactResult {
  bool Executed = false;
  int64_t OriginalTokens = 0;
  int64_t CompactedTokens = 0;
  static constexpr std::string_view kRecordName = "IMMemoryCompactResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("executed", s.Executed);
    v("original_tokens", s.OriginalTokens);
    v("compacted_tokens", s.CompactedTokens);
  }
};

struct MemoryImportCompleteRequest {
  std::string SessionID;
  bool StatusOnly = false;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "MemoryImportCompleteRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("status_only", s.StatusOnly, OmitEmpty);
  }
};

// ---- Sandbox account

// SandboxAccountState names the state of the sandbox account as the request processor reports it.
using SandboxAccountState = std::string;

struct SandboxAccountStatusResult {
  SandboxAccountState State;
  static constexpr std::string_view kRecordName = "SandboxAccountStatusResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("state", s.State);
  }
};

struct SandboxAccountInstallResult {
  bool Installed = false;
  static constexpr std::string_view kRecordName = "SandboxAccountInstallResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("installed", s.Installed);
  }
};

struct SandboxAccountUninstallResult {
  bool Installed = false;
  static constexpr std::string_view kRecordName = "SandboxAccountUninstallResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("installed", s.Installed);
  }
};

// ---- Project versions

struct ProjectVersionIdentity {
  std::string AppID;
  std::string ProjectPath;
  std::string VersionID;
  uint32_t VersionNo = 0;
  std::string CommitID;
  std::string Entry;
  static constexpr std::string_view kRecordName = "ProjectVersionIdentity";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("app_id", s.AppID, OmitEmpty);
    v("project_path", s.ProjectPath);
    v("version_id", s.VersionID, OmitEmpty);
    v("version_no", s.VersionNo, OmitEmpty);
    v("commit_id", s.CommitID, OmitEmpty);
    v("entry", s.Entry, OmitEmpty);
  }
};

// ProjectVersionPreviewRequest carries the identity's keys at its own top level.
struct ProjectVersionPreviewRequest {
  protocol::ProjectVersionIdentity ProjectVersionIdentity;
  std::string FilePath;
  std::vector<std::string> ProtectedCommitIDs;
  static std::string_view Method();
  static constexpr std::string_view kRecordName = "ProjectVersionPreviewRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    codec::VisitFields<protocol::ProjectVersionIdentity>(s.ProjectVersionIdentity, v);
    v("file_path", s.FilePath, OmitEmpty);
    v("protected_commit_ids", s.ProtectedCommitIDs, OmitEmpty);
  }
};

struct ProjectVersionWarning {
  std::string Code;
  std::string Tag;
  static constexpr std::string_view kRecordName = "ProjectVersionWarning";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("tag", s.Tag);
  }
};

struct ProjectVersionResult {
  std::string Mode;
  std::string AppID;
  std::string VersionID;
  uint32_t VersionNo = 0;
  std::string CommitID;
  std::string CommitMessage;
  int64_t CommittedAt = 0;
  std::string ProjectPath;
  std::string PreviewRoot;
  std::string FilePath;
  std::string Entry;
  std::string FrontendIndexPath;
  std::string FrontendResourceHash;
  std::vector<ProjectVersionWarning> Warnings;
  static constexpr std::string_view kRecordName = "ProjectVersionResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mode", s.Mode, OmitEmpty);
    v("app_id", s.AppID, OmitEmpty);
    v("version_id", s.VersionID, OmitEmpty);
    v("version_no", s.VersionNo, OmitEmpty);
    v("commit_id", s.CommitID, OmitEmpty);
    v("commit_message", s.CommitMessage, OmitEmpty);
    v("committed_at", s.CommittedAt, OmitEmpty);
    v("project_path", s.ProjectPath, OmitEmpty);
    v("preview_root", s.PreviewRoot, OmitEmpty);
    v("file_path", s.FilePath, OmitEmpty);
    v("entry", s.Entry, OmitEmpty);
    v("frontend_index_path", s.FrontendIndexPath, OmitEmpty);
    v("frontend_resource_hash", s.FrontendResourceHash, OmitEmpty);
    v("warnings", s.Warnings, OmitEmpty);
  }
};

// ProjectVersionErrorDetail is the detail of a failed preview.
struct ProjectVersionErrorDetail {
  std::string Type;
  std::string Code;
  std::string CommitID;
  std::string VersionID;
  static constexpr std::string_view kRecordName = "ProjectVersionErrorDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("code", s.Code);
    v("commit_id", s.CommitID, OmitEmpty);
    v("version_id", s.VersionID, OmitEmpty);
  }
};

}  // namespace quillo::protocol

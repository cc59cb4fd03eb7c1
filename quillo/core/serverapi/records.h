// The records of the backend API's endpoints beyond the session directory and the memory pages:
// titles, recommendations, runs, memory status, snapshots and the writer lease, settings and
// policies, reports, the personal space, the account profile and app look-ups. Each lists its keys
// once, in the order they are written, for the record codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/exec/connector_skill.h"
#include "base/json_record.h"

namespace quillo::core::serverapi {

constexpr std::string_view JSONRecordPackage(const void*) { return "serverapi"; }

// ---- titles and recommendations

struct TriggerSessionTitleRequest {
  std::string Text;
  base::record::JSONList<std::string> Attachments;  // null when the caller gives none
  std::string Language;                             // left out when empty
  static constexpr std::string_view kRecordName = "TriggerSessionTitleRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("attachments", s.Attachments);
    v("language", s.Language, base::record::OmitEmpty);
  }
};

struct TriggerSessionTitleResponse {
  bool Accepted = false;
  std::string Status;
  static constexpr std::string_view kRecordName = "TriggerSessionTitleResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accepted", s.Accepted);
    v("status", s.Status);
  }
};

struct SessionTitle {
  std::string Title;
  static constexpr std::string_view kRecordName = "SessionTitle";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
  }
};

struct GenerateRecommendationsRequest {
  std::string SessionID;
  std::string RunID;
  std::string UserQuery;
  std::string Answer;
  std::string OutputMode;  // left out when empty
  std::string Language;    // left out when empty
  static constexpr std::string_view kRecordName = "GenerateRecommendationsRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("run_id", s.RunID);
    v("user_query", s.UserQuery);
    v("answer", s.Answer);
    v("output_mode", s.OutputMode, base::record::OmitEmpty);
    v("language", s.Language, base::record::OmitEmpty);
  }
};

// ---- runs

struct CreateRunRequest {
  std::string ClientRequestID;
  std::string SessionID;
  std::string ModelProvider;
  std::string ModelID;
  std::string AgentInput;  // raw JSON; left out when empty
  std::string TaskName;    // left out when empty
  std::string ClientType;
  static constexpr std::string_view kRecordName = "CreateRunRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("client_request_id", s.ClientRequestID);
    v("session_id", s.SessionID);
    v("model_provider", s.ModelProvider);
    v("model_id", s.ModelID);
    v("agent_input", s.AgentInput, base::record::Raw | base::record::OmitEmpty);
    v("task_name", s.TaskName, base::record::OmitEmpty);
    v("client_type", s.ClientType);
  }
};

struct CreateRunResponse {
  std::string RunID;
  std::string Status;
  int64_t Balance = 0;
  bool CreditEnabled = false;
  static constexpr std::string_view kRecordName = "CreateRunResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("run_id", s.RunID);
    v("status", s.Status);
    v("balance", s.Balance);
    v("credit_enabled", s.CreditEnabled);
  }
};

// ---- memory status, snapshots and the writer lease

struct MemoryStatus {
  bool MemoryEnabled = false;
  static constexpr std::string_view kRecordName = "MemoryStatus";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("memory_enabled", s.MemoryEnabled);
  }
};

struct MemorySnapshotFileInfo {
  std::string Path;  // relative to the workspace
  int64_t Size = 0;
  std::string SHA256;
  friend bool operator==(const MemorySnapshotFileInfo&, const MemorySnapshotFileInfo&) = default;
  static constexpr std::string_view kRecordName = "MemorySnapshotFileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("size", s.Size);
    v("sha256", s.SHA256);
  }
};

struct MemorySnapshotManifest {
  std::string Digest;
  int64_t PublishedAt = 0;
  std::vector<MemorySnapshotFileInfo> Files;
  friend bool operator==(const MemorySnapshotManifest&, const MemorySnapshotManifest&) = default;
  static constexpr std::string_view kRecordName = "MemorySnapshotManifest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("digest", s.Digest);
    v("published_at", s.PublishedAt);
    v("files", s.Files);
  }
};

struct MemorySnapshotFile {
  std::string Path;
  std::string Content;
  static constexpr std::string_view kRecordName = "MemorySnapshotFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("content", s.Content);
  }
};

struct MemorySnapshotPublish {
  std::string DeviceID;
  std::string BaseDigest;
  std::optional<MemorySnapshotManifest> Manifest;  // null when absent
  std::vector<MemorySnapshotFile> Files;
  static constexpr std::string_view kRecordName = "MemorySnapshotPublish";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("device_id", s.DeviceID);
    v("base_digest", s.BaseDigest);
    v("manifest", s.Manifest);
    v("files", s.Files);
  }
};

struct MemorySnapshotPull {
  std::optional<MemorySnapshotManifest> Manifest;  // the snapshot selected; null when absent
  std::vector<std::string> Paths;
  static constexpr std::string_view kRecordName = "MemorySnapshotPull";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("manifest", s.Manifest);
    v("paths", s.Paths);
  }
};

struct MemorySnapshotView {
  std::vector<std::string> SkippedFiles;  // left out when empty
  MemorySnapshotManifest Manifest;
  std::vector<MemorySnapshotFile> Files;
  static constexpr std::string_view kRecordName = "MemorySnapshotView";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skipped_files", s.SkippedFiles, base::record::OmitEmpty);
    v("manifest", s.Manifest);
    v("files", s.Files);
  }
};

struct MemoryWriterCredentials {
  std::string OwnershipToken;
  static constexpr std::string_view kRecordName = "MemoryWriterCredentials";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ownership_token", s.OwnershipToken);
  }
};

struct MemoryWriterGrant {
  bool Acquired = false;
  std::string OwnershipToken;
  int64_t ExpiresAt = 0;
  int64_t LeaseSeconds = 0;
  static constexpr std::string_view kRecordName = "MemoryWriterGrant";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("acquired", s.Acquired);
    v("ownership_token", s.OwnershipToken);
    v("expires_at", s.ExpiresAt);
    v("lease_seconds", s.LeaseSeconds);
  }
};

struct MemoryWriterRenewal {
  bool Renewed = false;
  int64_t ExpiresAt = 0;
  int64_t LeaseSeconds = 0;
  static constexpr std::string_view kRecordName = "MemoryWriterRenewal";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("renewed", s.Renewed);
    v("expires_at", s.ExpiresAt);
    v("lease_seconds", s.LeaseSeconds);
  }
};

// ---- settings, policies and catalogues

struct IMCompactPolicy {
  int64_t Threshold = 0;
  std::string ModelName;
  static constexpr std::string_view kRecordName = "IMCompactPolicy";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("threshold", s.Threshold);
    v("model_name", s.ModelName);
  }
};

// ConnectorSkillManifest is what the skill installer receives, copied from the answer: the
// installer's own record.
using ConnectorSkillManifest = adk::sandbox::exec::ConnectorSkillManifest;

// Plan and Model are the backend's model list (the model catalog shows both).
struct Plan {
  std::string Key, Name, Desc;
  bool SupportMultimodal = false;
  int64_t MaxContextTokens = 0, MaxInputTokens = 0, MaxNewTokens = 0;  // left out when 0
  static constexpr std::string_view kRecordName = "Plan";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("name", s.Name);
    v("desc", s.Desc);
    v("support_multimodal", s.SupportMultimodal);
    v("max_context_tokens", s.MaxContextTokens, base::record::OmitEmpty);
    v("max_input_tokens", s.MaxInputTokens, base::record::OmitEmpty);
    v("max_new_tokens", s.MaxNewTokens, base::record::OmitEmpty);
  }
};

struct Model {
  std::string Key, Name, Desc, Tag;
  bool SupportMultimodal = false;
  int64_t MaxContextTokens = 0, MaxInputTokens = 0, MaxNewTokens = 0;  // left out when 0
  std::string Intro;                                                   // left out when empty
  std::vector<std::string> ReasoningEfforts;                           // left out when empty
  static constexpr std::string_view kRecordName = "Model";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("name", s.Name);
    v("desc", s.Desc);
    v("tag", s.Tag);
    v("support_multimodal", s.SupportMultimodal);
    v("max_context_tokens", s.MaxContextTokens, base::record::OmitEmpty);
    v("max_input_tokens", s.MaxInputTokens, base::record::OmitEmpty);
    v("max_new_tokens", s.MaxNewTokens, base::record::OmitEmpty);
    v("intro", s.Intro, base::record::OmitEmpty);
    v("reasoning_efforts", s.ReasoningEfforts, base::record::OmitEmpty);
  }
};

struct ModelPlans {
  std::vector<Plan> Plans;
  std::vector<Model> Models;
  static constexpr std::string_view kRecordName = "ModelPlans";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("plans", s.Plans);
    v("models", s.Models);
  }
};

// ParallelToolsPolicy names the tools an agent may call in parallel; only version 1 is understood.
struct ParallelToolsPolicy {
  bool Enabled = false;
  int64_t Version = 0;
  std::vector<std::string> Tools;
  static constexpr std::string_view kRecordName = "ParallelToolsPolicy";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("version", s.Version);
    v("tools", s.Tools);
  }
};

// SearchDataSources tells which of the search tool's data sources the account has.
struct SearchDataSources {
  bool Academic = false;
  bool Macro = false;
  static constexpr std::string_view kRecordName = "SearchDataSources";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("academic", s.Academic);
    v("macro", s.Macro);
  }
};

// TraceConfig is the backend's client-tracing configuration; only version 1 is understood.
// Durations are duration texts.
struct TraceConfig {
  int64_t Version = 0;
  std::string ServiceName;
  std::string EnvelopePublicKeyPEM;
  std::string EnvelopeIV;
  std::string FlushInterval;
  std::string FlushJitter;
  std::string HTTPTimeout;
  std::string ClockSyncInterval;
  std::optional<int64_t> MaxRetries;
  int64_t SizeTriggerBytes = 0;
  int64_t SpillMaxBytes = 0;
  static constexpr std::string_view kRecordName = "TraceConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("service_name", s.ServiceName, base::record::OmitEmpty);
    v("envelope_public_key_pem", s.EnvelopePublicKeyPEM, base::record::OmitEmpty);
    v("envelope_iv", s.EnvelopeIV, base::record::OmitEmpty);
    v("flush_interval", s.FlushInterval, base::record::OmitEmpty);
    v("flush_jitter", s.FlushJitter, base::record::OmitEmpty);
    v("http_timeout", s.HTTPTimeout, base::record::OmitEmpty);
    v("clock_sync_interval", s.ClockSyncInterval, base::record::OmitEmpty);
    v("max_retries", s.MaxRetries, base::record::OmitEmpty);
    v("size_trigger_bytes", s.SizeTriggerBytes, base::record::OmitEmpty);
    v("spill_max_bytes", s.SpillMaxBytes, base::record::OmitEmpty);
  }
};

// ---- reports

struct DWEvent {
  std::string Type;
  std::string Biz;                            // left out when empty
  std::map<std::string, std::string> Params;  // left out when empty
  static constexpr std::string_view kRecordName = "EventEnvelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("biz", s.Biz, base::record::OmitEmpty);
    v("params", s.Params, base::record::OmitEmpty);
  }
};

// DWBatchRequest is one batch of data-warehouse events of a run.
struct DWBatchRequest {
  std::string SchemaVersion, BatchID, Source, ReportMode;
  std::vector<DWEvent> Events;
  static constexpr std::string_view kRecordName = "BatchRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("schema_version", s.SchemaVersion);
    v("batch_id", s.BatchID);
    v("source", s.Source);
    v("report_mode", s.ReportMode);
    v("events", s.Events);
  }
};

struct DWBatchResponse {
  std::string BatchID;
  int64_t Accepted = 0;
  bool Duplicate = false;
  int64_t Rejected = 0;
  static constexpr std::string_view kRecordName = "BatchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("batch_id", s.BatchID);
    v("accepted", s.Accepted);
    v("duplicate", s.Duplicate);
    v("rejected", s.Rejected);
  }
};

struct LogApp {
  std::string Version, Commit, Platform;
  static constexpr std::string_view kRecordName = "AppInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("commit", s.Commit);
    v("platform", s.Platform);
  }
};

struct LogLine {
  std::string Ts, Level, Msg;
  std::map<std::string, std::string> FieldMap;  // fields, left out when empty
  static constexpr std::string_view kRecordName = "Line";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ts", s.Ts);
    v("level", s.Level);
    v("msg", s.Msg);
    v("fields", s.FieldMap, base::record::OmitEmpty);
  }
};

// LogBatchRequest is one batch of application log lines.
struct LogBatchRequest {
  std::string SchemaVersion, BatchID, Source, InstanceID, BootID;
  int64_t Seq = 0;
  LogApp App;
  std::vector<LogLine> Lines;
  static constexpr std::string_view kRecordName = "BatchRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("schema_version", s.SchemaVersion);
    v("batch_id", s.BatchID);
    v("source", s.Source);
    v("instance_id", s.InstanceID);
    v("boot_id", s.BootID);
    v("seq", s.Seq);
    v("app", s.App);
    v("lines", s.Lines);
  }
};

struct LogBatchResponse {
  std::string BatchID;
  int64_t Accepted = 0;
  bool Duplicate = false;
  bool Disabled = false;
  static constexpr std::string_view kRecordName = "BatchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("batch_id", s.BatchID);
    v("accepted", s.Accepted);
    v("duplicate", s.Duplicate);
    v("disabled", s.Disabled);
  }
};

// ---- the personal space

struct MyQuilloSettings {
  bool Enabled = false;
  bool BackgroundMemoryEnabled = false;
  static constexpr std::string_view kRecordName = "MyQuilloSettings";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("background_memory_enabled", s.BackgroundMemoryEnabled);
  }
};

// ModuleArtifact is one published presentation module; Output is kept as sent.
struct ModuleArtifact {
  std::string Version;
  std::string P2Revision;
  int64_t UpdatedAt = 0;
  std::string Output;  // raw JSON
  static constexpr std::string_view kRecordName = "ModuleArtifact";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("p2_revision", s.P2Revision);
    v("updated_at", s.UpdatedAt);
    v("output", s.Output, base::record::Raw);
  }
};

struct GenerationContext {
  bool Enabled = false;
  bool BackgroundMemoryEnabled = false;
  std::map<std::string, ModuleArtifact> Modules;
  std::string Feedback;  // raw JSON, kept unparsed
  static constexpr std::string_view kRecordName = "GenerationContext";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("background_memory_enabled", s.BackgroundMemoryEnabled);
    v("modules", s.Modules);
    v("feedback", s.Feedback, base::record::Raw);
  }
};

struct GenerationReport {
  std::string TaskID, Kind, Period;
  std::vector<std::string> Modules;
  std::string Status;
  std::string SessionID;                             // left out when empty
  std::map<std::string, std::string> ModuleResults;  // left out when empty
  std::string ErrorCode;                             // left out when empty
  static constexpr std::string_view kRecordName = "GenerationReport";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("kind", s.Kind);
    v("period", s.Period);
    v("modules", s.Modules);
    v("status", s.Status);
    v("session_id", s.SessionID, base::record::OmitEmpty);
    v("module_results", s.ModuleResults, base::record::OmitEmpty);
    v("error_code", s.ErrorCode, base::record::OmitEmpty);
  }
};

struct SaveModuleRequest {
  std::string TaskID, Module, Kind, Period, P2Revision;
  int64_t GeneratedAt = 0;
  std::string Action;
  std::string Output;  // raw JSON
  static constexpr std::string_view kRecordName = "SaveModuleRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("module", s.Module);
    v("kind", s.Kind);
    v("period", s.Period);
    v("p2_revision", s.P2Revision);
    v("generated_at", s.GeneratedAt);
    v("action", s.Action);
    v("output", s.Output, base::record::Raw);
  }
};

struct SaveResult {
  std::string Module;
  std::string Version;
  int64_t UpdatedAt = 0;
  static constexpr std::string_view kRecordName = "SaveResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("module", s.Module);
    v("version", s.Version);
    v("updated_at", s.UpdatedAt);
  }
};

// ---- account and app look-ups

struct AccountProfile {
  std::string ID;
  std::string Name;
  std::string CorpID;
  static constexpr std::string_view kRecordName = "accountProfileWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("corp_id", s.CorpID);
  }
};

struct AppInfo {
  std::string ID;
  std::string Name;
  uint8_t AppType = 0;
  std::string SessionID;
  int8_t AppStatus = 0;
  std::string PublishID;
  uint8_t PublishStatus = 0;
  std::string PublishedVersionID;
  int64_t PublishedAt = 0, CreatedAt = 0, UpdatedAt = 0;
  static constexpr std::string_view kRecordName = "AppInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("app_type", s.AppType);
    v("session_id", s.SessionID);
    v("app_status", s.AppStatus);
    v("publish_id", s.PublishID);
    v("publish_status", s.PublishStatus);
    v("published_version_id", s.PublishedVersionID);
    v("published_at", s.PublishedAt);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

}  // namespace quillo::core::serverapi

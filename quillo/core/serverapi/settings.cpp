// The settings, policy, report and personal-space calls of Client.
#include "base/json_record.h"
#include "base/url.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::serverapi {

namespace {

// connectorSkillManifestResponse is the answer of a skill manifest look-up.
struct connectorSkillDownload {
  std::string DownloadURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  static constexpr std::string_view kRecordName = "connectorSkillDownload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("download_url", s.DownloadURL);
    v("sha256", s.SHA256);
    v("size_bytes", s.SizeBytes);
  }
};
struct connectorSkillManifestResponse {
  std::string Name;
  std::string SkillDirectory;
  connectorSkillDownload Download;
  static constexpr std::string_view kRecordName = "connectorSkillManifestResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("skill_directory", s.SkillDirectory);
    v("download", s.Download);
  }
};

// settingsUpdate is the body of a settings change: both switches, always written.
struct settingsUpdate {
  bool Enabled = false;
  bool BackgroundMemoryEnabled = false;
  static constexpr std::string_view kRecordName = "settingsUpdate";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("background_memory_enabled", s.BackgroundMemoryEnabled);
  }
};

struct importPublished {
  std::string SessionID;
  static constexpr std::string_view kRecordName = "importPublished";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
  }
};

// successOnly is the data of calls where only the envelope's success matters: an object of
// truth values, so that a missing, null or non-object data still fails.
using successOnly = std::map<std::string, bool>;

constexpr std::string_view mySettingsPath = "/api/smartdesk/v1/my-quillo/settings";

}  // namespace

base::Result<IMCompactPolicy> Client::GetIMCompactPolicy(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/immemory/compact/policy";
  return dataRequest<IMCompactPolicy>(ctx, "GET", path, path, std::nullopt);
}

base::Result<ParallelToolsPolicy> Client::GetParallelToolsPolicy(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/agent/parallel-tools/policy";
  return dataRequest<ParallelToolsPolicy>(ctx, "GET", path, path, std::nullopt);
}

base::Result<SearchDataSources> Client::GetSearchDataSources(const base::Context& ctx) {
  constexpr std::string_view path = "/api/public/v1/agent-runtime/search/data-sources";
  return dataRequest<SearchDataSources>(ctx, "GET", path, path, std::nullopt);
}

base::Result<TraceConfig> Client::GetTraceConfig(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/trace/config";
  return dataRequest<TraceConfig>(ctx, "GET", path, path, std::nullopt);
}

base::Result<ConnectorSkillManifest> Client::GetConnectorSkillManifest(const base::Context& ctx,
                                                                       std::string_view connectorID) {
  auto seg = internal::pathSegment(connectorID);
  if (!seg) return std::unexpected(seg.error());
  auto got = dataRequest<connectorSkillManifestResponse>(
      ctx, "GET", "/api/public/v1/connector-skills/" + *seg + "/manifest",
      "/api/public/v1/connector-skills/{name}/manifest", std::nullopt);
  if (!got) return std::unexpected(got.error());
  return ConnectorSkillManifest{.Name = std::move(got->Name),
                                .Directory = std::move(got->SkillDirectory),
                                .DownloadURL = std::move(got->Download.DownloadURL),
                                .SHA256 = std::move(got->Download.SHA256),
                                .SizeBytes = got->Download.SizeBytes};
}

base::Result<ModelPlans> Client::GetModelPlans(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/sessions/plans";
  return dataRequest<ModelPlans>(ctx, "GET", path, path, std::nullopt);
}

base::Result<DWBatchResponse> Client::ReportDWBatch(const base::Context& ctx, const DWBatchRequest& batch) {
  constexpr std::string_view path = "/api/logs/v1/app-server/dw/events";
  auto body = internal::marshalBody(batch);
  if (!body) return std::unexpected(body.error());
  return dataRequest<DWBatchResponse>(ctx, "POST", path, path, std::move(*body));
}

base::Result<LogBatchResponse> Client::ReportLogs(const base::Context& ctx, const LogBatchRequest& batch) {
  auto body = internal::marshalBody(batch);
  if (!body) return std::unexpected(body.error());
  auto answer = requestGzipJSON(ctx, "POST", "/api/logs/v1/app-server/logs", *body);
  if (!answer) return std::unexpected(answer.error());
  return internal::decodeV3<LogBatchResponse>(*answer);
}

base::Result<MyQuilloSettings> Client::GetMyQuilloSettings(const base::Context& ctx) {
  return dataRequest<MyQuilloSettings>(ctx, "GET", mySettingsPath, mySettingsPath, std::nullopt);
}

base::Result<MyQuilloSettings> Client::SetMyQuilloSettings(const base::Context& ctx, bool enabled,
                                                           bool backgroundMemoryEnabled) {
  auto body = internal::marshalBody(settingsUpdate{enabled, backgroundMemoryEnabled});
  if (!body) return std::unexpected(body.error());
  return dataRequest<MyQuilloSettings>(ctx, "PUT", mySettingsPath, mySettingsPath, std::move(*body));
}

base::Result<GenerationContext> Client::MyQuilloPolicy(const base::Context& ctx) {
  auto settings = GetMyQuilloSettings(ctx);
  if (!settings) return std::unexpected(settings.error());
  return GenerationContext{.Enabled = settings->Enabled, .BackgroundMemoryEnabled = settings->BackgroundMemoryEnabled};
}

base::Result<GenerationContext> Client::MyQuilloGenerationContext(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/my-quillo/generation-context";
  return dataRequest<GenerationContext>(ctx, "GET", path, path, std::nullopt);
}

base::Error Client::MyQuilloReportGeneration(const base::Context& ctx, const GenerationReport& report) {
  constexpr std::string_view path = "/api/smartdesk/v1/my-quillo/generation/report";
  auto body = internal::marshalBody(report);
  if (!body) return body.error();
  auto got = dataRequest<successOnly>(ctx, "POST", path, path, std::move(*body));
  return got ? base::Error() : got.error();
}

base::Result<SaveResult> Client::MyQuilloSaveModule(const base::Context& ctx, const SaveModuleRequest& req) {
  constexpr std::string_view path = "/api/smartdesk/v1/my-quillo/artifacts/publish";
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<SaveResult>(ctx, "POST", path, path, std::move(*body));
}

base::Error Client::MyQuilloImportPublished(const base::Context& ctx, const std::string& sessionID) {
  constexpr std::string_view path = "/api/smartdesk/v1/my-quillo/imports/published";
  auto body = internal::marshalBody(importPublished{sessionID});
  if (!body) return body.error();
  auto got = dataRequest<successOnly>(ctx, "POST", path, path, std::move(*body));
  return got ? base::Error() : got.error();
}

}  // namespace quillo::core::serverapi

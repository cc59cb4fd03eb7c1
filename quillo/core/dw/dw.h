// The data-warehouse record of a run: its metadata, bounded into a run summary when the run
// starts; the run context, span attributes through which every span of the run finds the run's
// accumulator again; and the accumulator, which collects at most 512 span records and the run's
// outcome and is flushed once, at the end of the run, as one batch of events.
//
//   auto [ctx2, acc] = dw::WithRunContext(ctx, md, reporter);   // run start
//   ...                                                         // spans end: the collector appends
//   acc->SetOutcome("success", 1200, "");
//   (void)acc->Flush(flushCtx);                                 // once; later calls do nothing
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "quillo/core/serverapi/records.h"

namespace quillo::core::serverapi {
class Client;
}

namespace quillo::core::dw {

namespace internal {
struct runAttributes;
}  // namespace internal

constexpr std::string_view JSONRecordPackage(const void*) { return "dw"; }

// RunDWMetadata is what the run engine knows of a run when it starts.
struct RunDWMetadata {
  std::string RunID;
  std::string SessionID;
  std::string GroupID;
  std::string TraceID;
  std::string ClientType;
  std::string AgentType;
  std::string EventType;  // "perch", "quillo" or anything else
  std::string BusinessType;
  std::string Mode;  // "expert" selects the expert intention code
  std::string ExecEnv;
  std::string HostModel;
  std::string PrivilegeType;
  std::string Membership;
  std::string ReportMode;  // "direct"; anything else reads as "proxy"
  std::string RequestFrom;
  std::string AgentTab;
  std::string PPTMode;
  std::string RequestModel;
  int64_t FileNum = 0;
  std::vector<std::string> FileSuffix;  // names or suffixes of the attached files
  std::string ProjectID;
  std::string SessionType;
  std::string SkillName;  // comma-joined
  std::string RequestContent;
  std::vector<std::string> SkillsDirs;
};

inline constexpr std::string_view ReportModeDirect = "direct";
inline constexpr std::string_view ReportModeProxy = "proxy";

struct RequestSummary {
  std::string RequestFrom, AgentTab, PPTMode, RequestModel;
  int64_t FileNum = 0;
  std::vector<std::string> FileSuffix;
  std::string ProjectID, SessionType, SkillName, RequestContent;
  static constexpr std::string_view kRecordName = "RequestSummary";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    namespace r = base::record;
    v("request_from", s.RequestFrom, r::OmitEmpty);
    v("agent_tab", s.AgentTab, r::OmitEmpty);
    v("ppt_mode", s.PPTMode, r::OmitEmpty);
    v("request_model", s.RequestModel, r::OmitEmpty);
    v("file_num", s.FileNum, r::OmitEmpty);
    v("file_suffix", s.FileSuffix, r::OmitEmpty);
    v("project_id", s.ProjectID, r::OmitEmpty);
    v("session_type", s.SessionType, r::OmitEmpty);
    v("skill_name", s.SkillName, r::OmitEmpty);
    v("ai_request_content", s.RequestContent, r::OmitEmpty);
  }
};

struct RunOutcome {
  std::string Status;
  int64_t DurationMS = 0;
  std::string FailReason;
  static constexpr std::string_view kRecordName = "RunOutcome";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    namespace r = base::record;
    v("status", s.Status, r::OmitEmpty);
    v("duration_ms", s.DurationMS, r::OmitEmpty);
    v("fail_reason", s.FailReason, r::OmitEmpty);
  }
};

// RunSummary is the run's metadata, bounded.
struct RunSummary {
  std::string RunID, SessionID, GroupID, TraceID, ClientType, AgentType, EventType, BusinessType, Mode, ExecEnv,
      HostModel, PrivilegeType, Membership;
  RequestSummary Request;
  RunOutcome Outcome;
  std::string ReportMode;
  static constexpr std::string_view kRecordName = "RunSummary";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    namespace r = base::record;
    v("run_id", s.RunID);
    v("session_id", s.SessionID);
    v("group_id", s.GroupID);
    v("trace_id", s.TraceID, r::OmitEmpty);
    v("client_type", s.ClientType, r::OmitEmpty);
    v("agent_type", s.AgentType, r::OmitEmpty);
    v("event_type", s.EventType, r::OmitEmpty);
    v("business_type", s.BusinessType, r::OmitEmpty);
    v("mode", s.Mode, r::OmitEmpty);
    v("exec_env", s.ExecEnv, r::OmitEmpty);
    v("host_model", s.HostModel, r::OmitEmpty);
    v("privilege_type", s.PrivilegeType, r::OmitEmpty);
    v("membership", s.Membership, r::OmitEmpty);
    v("request", s.Request);
    v("outcome", s.Outcome);
    v("report_mode", s.ReportMode, r::OmitEmpty);
  }
};

// SpanDTO is one span record of a run: a model generation or a tool call. Times are Unix
// milliseconds (0 when missing).
struct SpanDTO {
  std::string TraceID, SpanID, ParentSpanID, Kind, Name;
  int64_t StartTimeMS = 0, EndTimeMS = 0;
  std::string Status, FailReason, Model, OriginalModel, ModelProvider, APIProvider;
  int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0, CachedTokens = 0, CreateCacheTokens = 0, TTFTMS = 0;
  std::string ToolName, ToolNameExtra, FinishReason, Scene, ChannelID;
  std::vector<std::string> ToolNames;
  std::vector<std::vector<std::string>> ToolExtras;  // parallel to ToolNames

  // String is Kind, Name and Status joined with "/".
  std::string String() const { return Kind + "/" + Name + "/" + Status; }
  static constexpr std::string_view kRecordName = "SpanDTO";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    namespace r = base::record;
    v("trace_id", s.TraceID);
    v("span_id", s.SpanID);
    v("parent_span_id", s.ParentSpanID, r::OmitEmpty);
    v("kind", s.Kind);
    v("name", s.Name, r::OmitEmpty);
    v("start_time_ms", s.StartTimeMS);
    v("end_time_ms", s.EndTimeMS);
    v("status", s.Status);
    v("fail_reason", s.FailReason, r::OmitEmpty);
    v("model", s.Model, r::OmitEmpty);
    v("original_model", s.OriginalModel, r::OmitEmpty);
    v("model_provider", s.ModelProvider, r::OmitEmpty);
    v("api_provider", s.APIProvider, r::OmitEmpty);
    v("input_tokens", s.InputTokens, r::OmitEmpty);
    v("output_tokens", s.OutputTokens, r::OmitEmpty);
    v("total_tokens", s.TotalTokens, r::OmitEmpty);
    v("cached_tokens", s.CachedTokens, r::OmitEmpty);
    v("create_cache_tokens", s.CreateCacheTokens, r::OmitEmpty);
    v("ttft_ms", s.TTFTMS, r::OmitEmpty);
    v("tool_name", s.ToolName, r::OmitEmpty);
    v("tool_name_extra", s.ToolNameExtra, r::OmitEmpty);
    v("finish_reason", s.FinishReason, r::OmitEmpty);
    v("scene", s.Scene, r::OmitEmpty);
    v("channel_id", s.ChannelID, r::OmitEmpty);
    v("tool_names", s.ToolNames, r::OmitEmpty);
    v("tool_extras", s.ToolExtras, r::OmitEmpty);
  }
};

// The batch as the backend API client sends it.
using EventEnvelope = serverapi::DWEvent;
using BatchRequest = serverapi::DWBatchRequest;
using BatchResponse = serverapi::DWBatchResponse;

inline constexpr std::string_view SchemaVersion = "dw_batch_v2";
inline constexpr std::string_view BatchSource = "quillo_app_server";

// Reporter sends one batch.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Result<BatchResponse> ReportDWBatch(const base::Context& ctx, const std::string& schemaVersion,
                                                    const std::string& batchID, const std::string& source,
                                                    const std::string& reportMode,
                                                    const std::vector<EventEnvelope>& events) = 0;
};

// RunDWAccumulator is one run's record, shared by the run's contexts and the span collector.
// Every operation locks; the reporter is called outside the lock.
class RunDWAccumulator {
 public:
  // reporter (may be null: the batch is dropped) is what Flush(ctx) sends through.
  RunDWAccumulator(const RunDWMetadata& md, std::shared_ptr<Reporter> reporter);
  virtual ~RunDWAccumulator() = default;
  RunDWAccumulator(const RunDWAccumulator&) = delete;
  RunDWAccumulator& operator=(const RunDWAccumulator&) = delete;

  // Append adds a record: false for one without trace id, span id or kind, a repeat, the 513th
  // or one after the flush.
  bool Append(const SpanDTO& span);
  virtual void SetOutcome(const std::string& status, int64_t durationMillis, const std::string& failureReason);
  virtual size_t SpanCount() const;
  // Flush sends the batch once through reporter; later calls return no error and send nothing.
  // A failed send is not repeated.
  base::Error Flush(const base::Context& ctx, Reporter* reporter);
  // Flush(ctx) sends through the reporter the accumulator was made with.
  virtual base::Error Flush(const base::Context& ctx);
  // Snapshot is what Flush would send now; it neither checks nor sets the flushed mark.
  BatchRequest Snapshot() const;
  bool Flushed() const;
  // Summary is a copy of the run summary.
  RunSummary Summary() const;

  static constexpr size_t kMaxSpans = 512;

 private:
  BatchRequest requestLocked() const;

  friend struct internal::runAttributes;

  mutable std::mutex mu_;
  // The run attributes last attached with this accumulator: the run's contexts given the same ones
  // over the same attributes share them.
  std::shared_ptr<const void> attributes_;
  std::string batchID_;
  std::string mode_;
  RunSummary run_;
  std::vector<SpanDTO> spans_;
  std::set<std::string> seen_;
  bool flushed_ = false;
  const std::shared_ptr<Reporter> reporter_;
};
using RunDWAccumulatorPtr = std::shared_ptr<RunDWAccumulator>;

// NewRunDWAccumulator makes a run's accumulator.
RunDWAccumulatorPtr NewRunDWAccumulator(const RunDWMetadata& md, std::shared_ptr<Reporter> reporter = nullptr);

// ---- run context: the run attributes go onto the context's span attributes in one step, so the
// model kit's tracer copies them onto every span started below it; the accumulator goes onto the
// context itself, where the span collector finds it.

// WithRunContext makes an accumulator and attaches it with the run attributes.
std::pair<base::Context, RunDWAccumulatorPtr> WithRunContext(const base::Context& ctx, const RunDWMetadata& md,
                                                             std::shared_ptr<Reporter> reporter = nullptr);
// EnsureRunContext keeps an accumulator the context carries (attaching md's attributes with it),
// else behaves as WithRunContext.
std::pair<base::Context, RunDWAccumulatorPtr> EnsureRunContext(const base::Context& ctx, const RunDWMetadata& md,
                                                               std::shared_ptr<Reporter> reporter = nullptr);
base::Context WithRunMetadata(const base::Context& ctx, const RunDWMetadata& md,
                              std::shared_ptr<Reporter> reporter = nullptr);
// WithAccumulatorContext attaches md's attributes with acc (null: WithRunMetadata).
base::Context WithAccumulatorContext(const base::Context& ctx, RunDWAccumulatorPtr acc, const RunDWMetadata& md);
// AccumulatorFromContext: the run's accumulator the context carries, or null.
RunDWAccumulatorPtr AccumulatorFromContext(const base::Context& ctx);
// ReportModeFromContext: "direct" when dw.report_mode is "direct" after trimming, else "proxy".
std::string ReportModeFromContext(const base::Context& ctx);
// WithReportMode sets dw.report_mode alone (normalised).
base::Context WithReportMode(const base::Context& ctx, std::string_view mode);

// BuildEnvelopes turns a run's records and summary into its events: the request event, then per
// model generation its result events and (unless the run reports directly) its consumption event.
std::vector<EventEnvelope> BuildEnvelopes(const std::vector<SpanDTO>& spans, const RunSummary& run);

// NewServerAPIReporter sends batches through the backend API client.
std::shared_ptr<Reporter> NewServerAPIReporter(std::shared_ptr<serverapi::Client> client);

namespace internal {
// normalizeReportMode: "direct" only for exactly "direct".
std::string normalizeReportMode(std::string_view mode);
// cut keeps the first n bytes.
std::string cut(std::string_view s, size_t n);
// boundedRequestParam: invalid UTF-8 replaced, then cut to at most limit bytes at a character
// boundary.
std::string boundedRequestParam(std::string_view text, size_t limit);
std::vector<std::string> boundedStrings(const std::vector<std::string>& in, size_t maxEntries, size_t maxBytes);
std::string normalizeFileSuffix(std::string_view text, size_t maxBytes);
// extensionOf: the last "/"-separated element's part from its last "." on ("" without one).
std::string extensionOf(std::string_view text);
}  // namespace internal

}  // namespace quillo::core::dw

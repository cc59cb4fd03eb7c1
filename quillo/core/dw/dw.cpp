#include "quillo/core/dw/dw.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/ollmagent/tracing/shared_attributes.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace quillo::core::dw {

namespace tracing = rer_over::ollmagent::tracing;

namespace internal {

std::string normalizeReportMode(std::string_view mode) {
  return std::string(mode == ReportModeDirect ? ReportModeDirect : ReportModeProxy);
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

std::string boundedRequestParam(std::string_view text, size_t limit) {
  std::string valid = base::utf8::ToValid(text);
  if (valid.size() <= limit) return valid;
  size_t pos = limit;
  while (pos > 0 && (static_cast<unsigned char>(valid[pos]) & 0xC0) == 0x80) --pos;
  valid.resize(pos);
  return valid;
}

std::string extensionOf(std::string_view text) {
  const size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string normalizeFileSuffix(std::string_view text, size_t maxBytes) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string ext = extensionOf(trimmed);
  if (ext.empty() && trimmed.find_first_of(" \t\r\n") != std::string_view::npos) return "";
  std::string_view candidate = ext.empty() ? trimmed : std::string_view(ext);
  while (!candidate.empty() && candidate.front() == '.') candidate.remove_prefix(1);
  while (!candidate.empty() && candidate.back() == '.') candidate.remove_suffix(1);
  if (candidate.empty()) return "";
  std::string out;
  for (char c : candidate) {
    if ((c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    }
  }
  if (maxBytes > 0 && out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

std::vector<std::string> boundedStrings(const std::vector<std::string>& in, size_t maxEntries, size_t maxBytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size() && i < maxEntries; ++i) {
    std::string s = normalizeFileSuffix(in[i], maxBytes);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace internal

// runAttributes puts a run's attributes on a context through the layer its accumulator last made.
struct internal::runAttributes {
  static base::Context attach(RunDWAccumulator& acc, const base::Context& ctx,
                              std::vector<tracing::AttrValue>&& kv) {
    std::lock_guard g(acc.mu_);
    return tracing::internal::injectAttributesSharing(ctx, std::move(kv), acc.attributes_);
  }
};

namespace {

using internal::boundedRequestParam;
using internal::cut;

RunSummary summaryOf(const RunDWMetadata& md) {
  RunSummary s;
  s.RunID = cut(md.RunID, 128);
  s.SessionID = cut(md.SessionID, 128);
  s.GroupID = cut(md.GroupID.empty() ? md.RunID : md.GroupID, 128);
  s.TraceID = cut(md.TraceID, 128);
  s.ClientType = cut(md.ClientType, 64);
  s.AgentType = cut(md.AgentType, 64);
  s.EventType = cut(md.EventType, 64);
  s.BusinessType = cut(md.BusinessType, 64);
  s.Mode = cut(md.Mode, 64);
  s.ExecEnv = cut(md.ExecEnv, 64);
  s.PrivilegeType = cut(md.PrivilegeType, 64);
  s.Membership = cut(md.Membership, 64);
  s.HostModel = cut(md.HostModel, 256);
  s.ReportMode = internal::normalizeReportMode(md.ReportMode);
  RequestSummary& r = s.Request;
  r.RequestFrom = cut(md.RequestFrom, 64);
  r.AgentTab = cut(md.AgentTab, 64);
  r.PPTMode = cut(md.PPTMode, 64);
  r.RequestModel = cut(md.RequestModel, 256);
  r.FileNum = md.FileNum;
  r.FileSuffix = internal::boundedStrings(md.FileSuffix, 16, 32);
  r.ProjectID = boundedRequestParam(md.ProjectID, 256);
  r.SessionType = boundedRequestParam(md.SessionType, 64);
  r.SkillName = boundedRequestParam(md.SkillName, 512);
  // A credential pasted into the prompt does not travel with it.
  r.RequestContent = boundedRequestParam(rer_over::pkg::diagnosticlog::RedactSecrets(md.RequestContent), 512);
  return s;
}

// skillsDirsOf: trimmed, without empty entries and repeats, in order.
std::vector<std::string> skillsDirsOf(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::string t(base::TrimSpace(d));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// accumulatorKey holds the run's accumulator on its contexts, beside (not among) the span
// attributes: the collector finds it on the context a span was started in.
const base::ContextKey<RunDWAccumulatorPtr> accumulatorKey("dw.run_accumulator");

base::Context attach(const base::Context& ctx, RunDWAccumulatorPtr acc, const RunDWMetadata& md) {
  std::vector<tracing::AttrValue> kv = {
      std::string("dw.run_id"), md.RunID,
      std::string("dw.session_id"), md.SessionID,
      std::string("dw.group_id"), md.GroupID,
      std::string("dw.report_mode"), internal::normalizeReportMode(md.ReportMode),
      std::string("dw.client_type"), md.ClientType,
      std::string("dw.agent_type"), md.AgentType,
      std::string("dw.event_type"), md.EventType,
      std::string("dw.business_type"), md.BusinessType,
      std::string("dw.mode"), md.Mode,
      std::string("dw.exec_env"), md.ExecEnv,
      std::string("dw.host_model"), md.HostModel,
      std::string("dw.privilege_type"), md.PrivilegeType,
      std::string("dw.membership"), md.Membership,
      std::string("dw.request_from"), md.RequestFrom,
      std::string("dw.agent_tab"), md.AgentTab,
      std::string("dw.ppt_mode"), md.PPTMode,
  };
  if (!md.TraceID.empty()) {
    kv.emplace_back(std::string("dw.trace_id"));
    kv.emplace_back(md.TraceID);
  }
  if (auto dirs = skillsDirsOf(md.SkillsDirs); !dirs.empty()) {
    kv.emplace_back(std::string("dw.skills_dirs"));
    kv.emplace_back(std::move(dirs));
  }
  base::Context withAttributes = acc ? internal::runAttributes::attach(*acc, ctx, std::move(kv))
                                     : tracing::internal::injectAttributes(ctx, std::move(kv));
  return base::WithValue(std::move(withAttributes), accumulatorKey, std::move(acc));
}

class serverAPIReporter final : public Reporter {
 public:
  explicit serverAPIReporter(std::shared_ptr<serverapi::Client> c) : client_(std::move(c)) {}
  base::Result<BatchResponse> ReportDWBatch(const base::Context& ctx, const std::string& schemaVersion,
                                            const std::string& batchID, const std::string& source,
                                            const std::string& reportMode,
                                            const std::vector<EventEnvelope>& events) override {
    return client_->ReportDWBatch(ctx, BatchRequest{.SchemaVersion = schemaVersion,
                                                    .BatchID = batchID,
                                                    .Source = source,
                                                    .ReportMode = reportMode,
                                                    .Events = events});
  }

 private:
  std::shared_ptr<serverapi::Client> client_;
};

}  // namespace

RunDWAccumulator::RunDWAccumulator(const RunDWMetadata& md, std::shared_ptr<Reporter> reporter)
    : batchID_(cut(md.RunID, 128)),
      mode_(internal::normalizeReportMode(md.ReportMode)),
      run_(summaryOf(md)),
      reporter_(std::move(reporter)) {}

bool RunDWAccumulator::Append(const SpanDTO& span) {
  if (span.TraceID.empty() || span.SpanID.empty() || span.Kind.empty()) return false;
  std::string key = span.TraceID;
  key += '\0';
  key += span.SpanID;
  std::lock_guard g(mu_);
  if (flushed_ || spans_.size() >= kMaxSpans) return false;
  if (!seen_.insert(std::move(key)).second) return false;
  if (run_.TraceID.empty()) run_.TraceID = cut(span.TraceID, 128);
  spans_.push_back(span);
  return true;
}

void RunDWAccumulator::SetOutcome(const std::string& status, int64_t durationMillis,
                                  const std::string& failureReason) {
  std::lock_guard g(mu_);
  run_.Outcome = RunOutcome{.Status = status, .DurationMS = durationMillis, .FailReason = failureReason};
}

size_t RunDWAccumulator::SpanCount() const {
  std::lock_guard g(mu_);
  return spans_.size();
}

BatchRequest RunDWAccumulator::requestLocked() const {
  return BatchRequest{.SchemaVersion = std::string(SchemaVersion),
                      .BatchID = batchID_,
                      .Source = std::string(BatchSource),
                      .ReportMode = mode_,
                      .Events = BuildEnvelopes(spans_, run_)};
}

base::Error RunDWAccumulator::Flush(const base::Context& ctx, Reporter* reporter) {
  BatchRequest req;
  {
    std::lock_guard g(mu_);
    if (flushed_) return {};
    // Marked before sending: a batch whose send fails is not sent again.
    flushed_ = true;
    // Without a reporter (the data warehouse off) the batch is dropped: it is not built either.
    if (!reporter) return {};
    req = requestLocked();
  }
  auto got = reporter->ReportDWBatch(ctx, req.SchemaVersion, req.BatchID, req.Source, req.ReportMode, req.Events);
  return got ? base::Error() : got.error();
}

base::Error RunDWAccumulator::Flush(const base::Context& ctx) { return Flush(ctx, reporter_.get()); }

BatchRequest RunDWAccumulator::Snapshot() const {
  std::lock_guard g(mu_);
  return requestLocked();
}

bool RunDWAccumulator::Flushed() const {
  std::lock_guard g(mu_);
  return flushed_;
}

RunSummary RunDWAccumulator::Summary() const {
  std::lock_guard g(mu_);
  return run_;
}

RunDWAccumulatorPtr NewRunDWAccumulator(const RunDWMetadata& md, std::shared_ptr<Reporter> reporter) {
  return std::make_shared<RunDWAccumulator>(md, std::move(reporter));
}

std::pair<base::Context, RunDWAccumulatorPtr> WithRunContext(const base::Context& ctx, const RunDWMetadata& md,
                                                             std::shared_ptr<Reporter> reporter) {
  auto acc = NewRunDWAccumulator(md, std::move(reporter));
  return {attach(ctx, acc, md), acc};
}

std::pair<base::Context, RunDWAccumulatorPtr> EnsureRunContext(const base::Context& ctx, const RunDWMetadata& md,
                                                               std::shared_ptr<Reporter> reporter) {
  if (auto acc = AccumulatorFromContext(ctx)) return {attach(ctx, acc, md), acc};
  return WithRunContext(ctx, md, std::move(reporter));
}

base::Context WithRunMetadata(const base::Context& ctx, const RunDWMetadata& md, std::shared_ptr<Reporter> reporter) {
  return EnsureRunContext(ctx, md, std::move(reporter)).first;
}

base::Context WithAccumulatorContext(const base::Context& ctx, RunDWAccumulatorPtr acc, const RunDWMetadata& md) {
  if (!acc) return WithRunMetadata(ctx, md);
  return attach(ctx, std::move(acc), md);
}

RunDWAccumulatorPtr AccumulatorFromContext(const base::Context& ctx) {
  const RunDWAccumulatorPtr* acc = ctx.Value(accumulatorKey);
  return acc ? *acc : nullptr;
}

std::string ReportModeFromContext(const base::Context& ctx) {
  auto attrs = tracing::AttributesFromContext(ctx);
  return base::TrimSpace(tracing::GetString(attrs.get(), "dw.report_mode")) == ReportModeDirect
             ? std::string(ReportModeDirect)
             : std::string(ReportModeProxy);
}

base::Context WithReportMode(const base::Context& ctx, std::string_view mode) {
  return tracing::InjectAttributes(ctx, "dw.report_mode", internal::normalizeReportMode(mode));
}

std::shared_ptr<Reporter> NewServerAPIReporter(std::shared_ptr<serverapi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<serverAPIReporter>(std::move(client));
}

}  // namespace quillo::core::dw

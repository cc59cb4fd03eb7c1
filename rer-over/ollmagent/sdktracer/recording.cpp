#include "rer-over/ollmagent/sdktracer/recording.h"

#include <array>
#include <mutex>

namespace rer_over::ollmagent::sdktracer {

struct RecordingTracer::state {
  std::mutex mu;
  std::vector<RecordedSpan> spans;
  uint64_t lastTrace = 0;
  uint64_t lastSpan = 0;
};

namespace {

// recordingParentKey carries the recorder and the ids of the current recorded span.
struct recordingParent {
  const RecordingTracer::state* owner = nullptr;
  SpanContext ids;
};
const base::ContextKey<recordingParent> recordingParentKey("sdktracer.recording.span");

// putID writes n big-endian into the last bytes of an id.
template <size_t N>
void putID(std::array<uint8_t, N>& bytes, uint64_t n) {
  for (size_t i = 0; i < 8 && i < N; ++i) bytes[N - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
}

std::string withSuffix(std::string base, const std::string& suffix) {
  if (!suffix.empty()) base += " " + suffix;
  return base;
}

class recordingSpan final : public InvokeAgentSpan,
                            public CreateAgentSpan,
                            public ChatSpan,
                            public ExecuteToolSpan {
 public:
  recordingSpan(std::shared_ptr<RecordingTracer::state> st, size_t index)
      : st_(std::move(st)), index_(index) {}

  bool IsRecording() const override {
    std::lock_guard l(st_->mu);
    return !rec().Ended;
  }
  sdktracer::SpanContext SpanContext() const override {
    std::lock_guard l(st_->mu);
    return rec().SpanContext;
  }
  void SetAttributes(std::vector<Attribute> attrs) override {
    update([&](RecordedSpan& r) { r.Attributes.insert(r.Attributes.end(), attrs.begin(), attrs.end()); });
  }
  void SetStatus(StatusCode code, std::string description) override {
    update([&](RecordedSpan& r) {
      r.Status = code;
      r.StatusDescription = std::move(description);
    });
  }
  void RecordError(const base::Error& err) override {
    update([&](RecordedSpan& r) { markFailed(r, err); });
  }
  void End(std::vector<EndOption> opts) override {
    finish(opts, [](RecordedSpan&) {});
  }
  void Complete(std::vector<EndOption> opts) override {
    finish(opts, [](RecordedSpan&) {});
  }
  void SetTTFT(double seconds) override {
    if (seconds > 0) update([&](RecordedSpan& r) { r.TTFT = seconds; });
  }
  void SetStreamComplete(std::string status) override {
    if (!status.empty()) update([&](RecordedSpan& r) { r.StreamStatus = std::move(status); });
  }
  void Complete(std::vector<EndOption> opts, const ChatResult& result) override {
    finish(opts, [&](RecordedSpan& r) { r.ChatResult = result; });
  }
  void Complete(const ExecuteToolResult& result, std::vector<EndOption> opts) override {
    finish(opts, [&](RecordedSpan& r) { r.ToolResult = result; });
  }

 private:
  RecordedSpan& rec() const { return st_->spans[index_]; }

  static void markFailed(RecordedSpan& r, const base::Error& err) {
    r.Status = StatusCode::Error;
    r.StatusDescription = err.Text();
    r.Errors.push_back(err);
  }

  // update applies f while the span has not ended.
  template <class F>
  void update(F&& f) {
    std::lock_guard l(st_->mu);
    if (!rec().Ended) f(rec());
  }

  // finish records what the ending call carries and ends the span, once.
  template <class F>
  void finish(const std::vector<EndOption>& opts, F&& record) {
    EndConfig c = ApplyEndOptions(opts);
    std::lock_guard l(st_->mu);
    RecordedSpan& r = rec();
    if (r.Ended) return;
    record(r);
    if (c.err) markFailed(r, c.err);
    r.EndError = c.err;
    r.ErrorType = c.errorType;
    r.Ended = true;
  }

  std::shared_ptr<RecordingTracer::state> st_;
  size_t index_;
};

// startRecorded records a new span under ctx and returns the context carrying it.
std::pair<base::Context, std::shared_ptr<recordingSpan>> startRecorded(
    const std::shared_ptr<RecordingTracer::state>& st, const base::Context& ctx, RecordedSpan r,
    const std::vector<StartOption>& opts) {
  StartConfig cfg;
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  r.Attributes = std::move(cfg.Attributes);
  const recordingParent* parent = ctx.Value(recordingParentKey);
  if (parent && parent->owner != st.get()) parent = nullptr;

  std::lock_guard l(st->mu);
  if (parent) {
    r.Parent = parent->ids;
    r.SpanContext.traceID = parent->ids.traceID;
  } else {
    putID(r.SpanContext.traceID.bytes, ++st->lastTrace);
  }
  putID(r.SpanContext.spanID.bytes, ++st->lastSpan);
  auto next = base::WithValue(ctx, recordingParentKey, recordingParent{st.get(), r.SpanContext});
  st->spans.push_back(std::move(r));
  return {std::move(next), std::make_shared<recordingSpan>(st, st->spans.size() - 1)};
}

}  // namespace

RecordingTracer::RecordingTracer(PipelineInfo pipeline)
    : pipeline_(std::move(pipeline)), state_(std::make_shared<state>()) {}

std::vector<RecordedSpan> RecordingTracer::Spans() const {
  std::lock_guard l(state_->mu);
  return state_->spans;
}

std::pair<base::Context, SpanPtr> RecordingTracer::Start(const base::Context& ctx, std::string name,
                                                         std::vector<StartOption> opts) const {
  RecordedSpan r;
  r.Name = std::move(name);
  return startRecorded(state_, ctx, std::move(r), opts);
}

std::pair<base::Context, InvokeAgentSpanPtr> RecordingTracer::StartInvokeAgent(
    const base::Context& ctx, InvokeAgentOptions opts) const {
  RecordedSpan r;
  r.Name = withSuffix("invoke_agent", opts.Name);
  r.Operation = "invoke_agent";
  r.Options = std::move(opts);
  return startRecorded(state_, ctx, std::move(r), {});
}

std::pair<base::Context, CreateAgentSpanPtr> RecordingTracer::StartCreateAgent(
    const base::Context& ctx, std::vector<StartOption> startOpts, CreateAgentOptions opts) const {
  RecordedSpan r;
  r.Name = withSuffix("create_agent", opts.Name);
  r.Operation = "create_agent";
  r.Options = std::move(opts);
  return startRecorded(state_, ctx, std::move(r), startOpts);
}

std::pair<base::Context, ChatSpanPtr> RecordingTracer::StartChat(const base::Context& ctx,
                                                                 std::vector<StartOption> startOpts,
                                                                 ChatOptions opts) const {
  RecordedSpan r;
  r.Name = withSuffix("chat", opts.Model);
  r.Operation = "chat";
  r.Options = std::move(opts);
  return startRecorded(state_, ctx, std::move(r), startOpts);
}

std::pair<base::Context, ExecuteToolSpanPtr> RecordingTracer::StartExecuteTool(
    const base::Context& ctx, ExecuteToolOptions opts) const {
  RecordedSpan r;
  r.Name = withSuffix("execute_tool", opts.Name);
  r.Operation = "execute_tool";
  r.Options = std::move(opts);
  return startRecorded(state_, ctx, std::move(r), {});
}

}  // namespace rer_over::ollmagent::sdktracer

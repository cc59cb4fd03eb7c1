// A session's completion stream: the subscription request and the reader of its events.
#include "quillo/core/serverapi/completion.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/outbound/outbound.h"
#include "quillo/internal/streamio/line_scanner.h"

namespace quillo::core::serverapi {
namespace {

constexpr std::string_view completionRoute = "/sessions/{session_id}/completions";
// A line may hold a whole event after its "data: " prefix.
constexpr int64_t completionLineLimit = 99'614'726;
constexpr int64_t completionEventLimit = 99'614'720;
constexpr int64_t completionEventNameLimit = 65'536;

base::Error completionSizeError(std::string scope, int64_t limit) {
  return base::Error(std::make_shared<CompletionSizeError>(std::move(scope), limit));
}

// completionBody is the response body of an open stream, closed once: as soon as the stream's
// context ends, or by the reader when it is done. A body must not be closed under a running read,
// so a close that comes during one is left to the reader; the read itself ends with the context.
class completionBody : public base::Reader {
 public:
  explicit completionBody(std::unique_ptr<base::ReadCloser> body) : body_(std::move(body)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    {
      std::lock_guard g(mu_);
      if (closed_) return std::unexpected(base::ErrClosed);
      reading_ = true;
    }
    auto n = body_->Read(buf);
    bool closeNow = false;
    {
      std::lock_guard g(mu_);
      reading_ = false;
      closeNow = closeWanted_ && !closed_;
      closed_ = closed_ || closeNow;
    }
    if (closeNow) (void)body_->Close();  // the stream is over: a failing close changes nothing
    return n;
  }

  void Close() {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      if (reading_) {
        closeWanted_ = true;
        return;
      }
      closed_ = true;
    }
    (void)body_->Close();  // as above
  }

 private:
  std::unique_ptr<base::ReadCloser> body_;
  std::mutex mu_;
  bool reading_ = false;
  bool closeWanted_ = false;
  bool closed_ = false;
};

// completionStreamState is what the reader of one stream owns. Its context is the subscriber's,
// ended also when the client closes its stream group, so that the client can join the reader.
struct completionStreamState {
  base::Context ctx;
  base::CancelFunc cancel;
  base::Subscription clientGone;  // ends ctx when the client's stream group closes
  std::shared_ptr<completionBody> body;
  base::Subscription closeOnEnd;  // closes body when ctx ends
  base::Chan<CompletionEvent> events{1};
  base::Chan<base::Error> errors{1};

  completionStreamState() = default;
  completionStreamState(const completionStreamState&) = delete;
  completionStreamState& operator=(const completionStreamState&) = delete;
  // A subscription that failed, or a reader that is done, releases its context.
  ~completionStreamState() {
    closeOnEnd.Cancel();
    clientGone.Cancel();
    if (cancel) cancel();
  }
};

void runCompletionReader(completionStreamState& st) {
  base::Error err = internal::readCompletionSSEWithLimits(st.ctx, *st.body, st.events, completionLineLimit,
                                                          completionEventLimit);
  // A stopped stream is no failure; the queue is empty, as this is its only send.
  if (err && !base::Is(err, base::Canceled)) st.errors.TrySend(std::move(err));
  st.closeOnEnd.Cancel();
  st.body->Close();
  // Errors first: a subscriber that sees Events closed finds the error already there.
  st.errors.Close();
  st.events.Close();
}

// completionReadFailed reports whether err holds an invalid-response error made from a failed read.
bool completionReadFailed(const base::Error& err) {
  if (!err) return false;
  if (const auto* ce = dynamic_cast<const internal::causeError*>(err.Value());
      ce && ce->Sentinel() == ErrInvalidResponse && ce->Cause()) {
    return true;
  }
  for (const auto& cause : err.Unwrap()) {
    if (completionReadFailed(cause)) return true;
  }
  return false;
}

}  // namespace

std::string CompletionSizeError::Text() const {
  return base::Sprintf("completion SSE %s exceeds byte limit (limit %d bytes)", Scope, LimitBytes);
}

std::vector<base::Error> CompletionSizeError::Unwrap() const { return {ErrResponseTooLarge}; }

std::string CompletionErrorKind(const base::Error& err) {
  if (base::Is(err, ErrResponseTooLarge)) return "response_too_large";
  std::string kind = quillo::internal::diagnosticlog::ErrorKind(err);
  if (kind != "internal") return kind;
  if (completionReadFailed(err)) return "read_error";
  if (base::Is(err, ErrInvalidResponse)) return "invalid_response";
  return kind;
}

base::Result<CompletionStream> Client::SubscribeCompletion(const base::Context& ctx,
                                                           const std::string& sessionID) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  base::Result<CompletionStream> out = [&]() -> base::Result<CompletionStream> {
    if (base::TrimSpace(sessionID).empty()) return std::unexpected(base::New("session ID is required"));
    // Escaping keeps any other id inside its segment, but a dot segment would move the request to
    // another path on the way.
    if (sessionID == "." || sessionID == "..") {
      return std::unexpected(base::Errorf("%w: %q", ErrInvalidSessionID, sessionID));
    }
    auto reqCtx = quillo::internal::outbound::EnsureRequestID(ctx);
    if (!reqCtx) return std::unexpected(reqCtx.error());
    auto st = std::make_shared<completionStreamState>();
    std::tie(st->ctx, st->cancel) = base::WithCancel(*reqCtx);
    st->clientGone = base::AfterFunc(streams_.Ctx(), st->cancel);

    // The id stays escaped on the wire: an id holding "/" is still one segment.
    base::URL u = baseURL_;
    std::string basePath = u.path;
    std::string baseRawPath = u.EscapedPath();
    while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
    while (!baseRawPath.empty() && baseRawPath.back() == '/') baseRawPath.pop_back();
    u.path = basePath + "/sessions/" + sessionID + "/completions";
    u.raw_path = baseRawPath + "/sessions/" + base::PathEscape(sessionID) + "/completions";
    setRegionQuery(u);
    auto req = httpclient::NewRequest(st->ctx, "GET", u.String());
    if (!req) return std::unexpected(base::Errorf("create completion request: %w", req.error()));
    req->Headers.Set("Accept", "text/event-stream");
    // Run headers and credential, but no client type and no signature: the stream is not an API call.
    quillo::internal::outbound::ApplyHeaders(st->ctx, req->Headers);
    applyCredential(*req);

    auto resp = httpClient_->Do(std::move(*req));
    if (!resp) {
      if (auto err = st->ctx.Err()) return std::unexpected(err);
      return std::unexpected(internal::requestFailure(resp.error()));
    }
    status = resp->StatusCode;
    if (!resp->Body || resp->StatusCode != 200) {
      auto answer = internal::readAnswer(*resp, StandardResponseLimit);
      return std::unexpected(answer ? ErrInvalidResponse : answer.error());
    }

    st->body = std::make_shared<completionBody>(std::move(resp->Body));
    st->closeOnEnd = base::AfterFunc(st->ctx, [body = st->body] { body->Close(); });
    CompletionStream stream{.Events = st->events, .Errors = st->errors};
    // The task holds the stream's state, never the client.
    if (!streams_.Go([st] { runCompletionReader(*st); })) return std::unexpected(base::Canceled);
    return stream;
  }();
  recordRequestMetrics("GET", completionRoute, status,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                       out ? base::Error() : out.error());
  return out;
}

base::Error internal::readCompletionSSEWithLimits(const base::Context& ctx, base::Reader& body,
                                                  const base::Chan<CompletionEvent>& events,
                                                  int64_t lineLimit, int64_t eventLimit) {
  auto lines =
      quillo::internal::streamio::NewLineScanner(body, lineLimit, completionSizeError("line", lineLimit));
  std::string name = "message";
  std::string data;
  bool hasData = false;

  auto dispatch = [&]() -> base::Error {
    if (!hasData) {
      name = "message";
      return {};
    }
    if (base::json::Valid(data)) return ErrInvalidResponse;
    hasData = false;
    return events.Send(ctx, CompletionEvent{.Event = std::exchange(name, "message"),
                                            .Data = std::exchange(data, std::string())});
  };

  while (lines.Scan()) {
    if (auto err = ctx.Err()) return err;
    std::string_view line = lines.Bytes();
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (auto err = dispatch()) return err;
      continue;
    }
    if (line.front() == ':') continue;  // a comment
    std::string_view field = line;
    std::string_view value;
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      const int64_t size =
          static_cast<int64_t>(data.size()) + static_cast<int64_t>(value.size()) + (hasData ? 1 : 0);
      if (size > eventLimit) return completionSizeError("event", eventLimit);
      if (hasData) data.push_back('\n');
      data.append(value);
      hasData = true;
    } else if (field == "event") {
      if (static_cast<int64_t>(value.size()) > completionEventNameLimit) {
        return completionSizeError("event_name", completionEventNameLimit);
      }
      if (!value.empty()) name = std::string(value);
    }
  }
  if (auto err = lines.Err()) {
    if (base::Is(err, ErrResponseTooLarge)) return err;
    if (auto ctxErr = ctx.Err()) return ctxErr;
    return base::Errorf("read completion stream: %w", internal::invalidResponse(err));
  }
  if (auto err = ctx.Err()) return err;
  return dispatch();
}

}  // namespace quillo::core::serverapi

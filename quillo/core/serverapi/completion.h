// The backend's completion stream of a session: a long-lived GET answered with server-sent events,
// each one agent-UI event of the session as JSON. A client subscribes to follow a run that executes
// elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace quillo::core::serverapi {

// CompletionEvent is one event of the stream: its name ("message" when the stream names none)
// and its data, always valid JSON.
struct CompletionEvent {
  std::string Event;
  std::string Data;
};

// CompletionStream is an open stream. Events arrives one at a time (the reader waits until each is
// taken); Errors holds at most one error, put there before the stream ends. The reader closes
// Errors first and then Events, once the body is closed. A subscriber that stops taking events
// must cancel the context it subscribed with.
struct CompletionStream {
  base::Chan<CompletionEvent> Events;
  base::Chan<base::Error> Errors;
};

// CompletionSubscriber opens a session's completion stream. Cancelling ctx ends the stream.
class CompletionSubscriber {
 public:
  virtual ~CompletionSubscriber() = default;
  // SubscribeCompletion fails with "session ID is required" for a blank id and with the request's
  // error when the stream cannot be opened; nothing runs in the background then.
  virtual base::Result<CompletionStream> SubscribeCompletion(const base::Context& ctx,
                                                             const std::string& sessionID) = 0;
};

// CompletionSizeError is an exceeded limit of the stream: Scope is "line", "event" or
// "event_name". It reads "completion SSE <scope> exceeds byte limit (limit <n> bytes)" and is
// recognised as ErrResponseTooLarge.
class CompletionSizeError : public base::ErrorValue {
 public:
  CompletionSizeError(std::string scope, int64_t limitBytes)
      : Scope(std::move(scope)), LimitBytes(limitBytes) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "serverapi::CompletionSizeError"; }
  std::string Scope;
  int64_t LimitBytes = 0;
};

// CompletionErrorKind is a short kind of an error of this path for logs: "response_too_large",
// "read_error", "invalid_response", or the diagnostic kind ("canceled", "timeout", "network", ...).
std::string CompletionErrorKind(const base::Error& err);

namespace internal {
// readCompletionSSEWithLimits reads server-sent events from body and sends each event that has
// data to events, waiting until it is queued. It ends at the end of the input (the last event is
// delivered even without its blank line) with no error, or with the first failure: a size error,
// ErrInvalidResponse for data that is not JSON, the context's error, or "read completion stream:
// %w" for a failed read.
base::Error readCompletionSSEWithLimits(const base::Context& ctx, base::Reader& body,
                                        const base::Chan<CompletionEvent>& events, int64_t lineLimit,
                                        int64_t eventLimit);
}  // namespace internal

}  // namespace quillo::core::serverapi

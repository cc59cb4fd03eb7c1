// What the adapters of user-configured endpoints share about sending and reading: the sender and
// clock a test replaces, the user-endpoint client underneath by default, the errors of a refused or
// silent endpoint, of an error answer and of an answer that is empty or cannot be read, and the
// masking of the key in what a log shows of an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::ollmagent::llm::userendpoint {

namespace http = ::rer_over::pkg::httpclient::core;

// DoFunc sends one request.
using DoFunc = std::function<base::Result<http::Response>(http::Request)>;

// Options are what tests replace: the sender (the user-endpoint client's DoWithoutPrivate when
// null) and the clock of the metrics (the real clock when null).
struct Options {
  DoFunc Do;
  const base::Clock* Clock = nullptr;
};

// The error texts of a refused or silent endpoint.
inline constexpr std::string_view PrivateEndpointMessage =
    "endpoint resolved to a private IP address, request blocked";
inline constexpr std::string_view TimeoutMessage =
    "connection to custom model endpoint timed out, please check if the endpoint is reachable";
// RedirectRefusedMessage is the text of a redirect the client refused, with its cause.
inline constexpr std::string_view RedirectRefusedMessage = "endpoint redirect refused: %s";

// MediaType is the media type of a Content-Type value as HTTP compares it: its type and subtype,
// lower-cased, without parameters or white space ("Text/Event-Stream; charset=UTF-8" is
// "text/event-stream").
std::string MediaType(std::string_view contentType);
// IsEventStream: the media type is text/event-stream.
bool IsEventStream(std::string_view contentType);
// IsJSON: the media type is JSON, application/json or a "+json" type of it (application/problem+json).
bool IsJSON(std::string_view contentType);

// NewCallID is a call id for a call that an answer left without one: "call_" and 24 hex digits.
std::string NewCallID();

// Send sends with the options' sender, else through DoWithoutPrivate.
base::Result<http::Response> Send(const Options& opts, http::Request req);
// SendFailureError is the error of a failed send: under code, the private-address text for an
// address the guard refused and the refused-redirect text for a redirect it would not follow (to
// a private host, another scheme, past the count), neither worth asking again; the time-out text
// (when asked) for a network time-out; else the failure itself.
base::Error SendFailureError(std::string_view code, const base::Error& failure, bool timeoutText = true);
// MaskSecret replaces every occurrence of secret in text.
std::string MaskSecret(std::string text, std::string_view secret);

// EmptyAnswerMessage is the text of an answer that ended with no text, tool call, refusal or
// reasoning.
inline constexpr std::string_view EmptyAnswerMessage = "the model returned an empty answer";
// HeadBytes is how much of an answer's body the messages below quote at most.
inline constexpr size_t HeadBytes = 200;

// Excerpt is the start of a body for a message: white space runs made one space, at most HeadBytes
// bytes cut at a character boundary and "..." after a cut. plainText also takes markup out (tags,
// scripts and styles, the common entities), for the page of a proxy.
std::string Excerpt(std::string_view body, bool plainText = false);

// StatusError is the model error, under code, of an answer that is not the event stream asked for.
// An error status keeps a JSON body as it is (its error object holds the endpoint's words); any
// other body reads as the status and its reason phrase, then an excerpt of its text ("503 Service
// Unavailable: ..."). What the endpoint refused (EndpointRefusal of the status and its error
// object) is not asked again; a refused key or permission names model. A 200 answer of another
// content type cannot be read: "read answer: want an event stream, got text/html; the answer
// began: ...", not asked again either.
base::Error StatusError(std::string_view code, int status, std::string_view contentType, std::string_view body,
                        int64_t retryAfterMs, std::string model);
// RefusalError is the model error of an error object found inside an answer: the object as its
// message, and what it refuses (EndpointRefusal of its type and code) not asked again.
base::Error RefusalError(std::string_view code, std::string message, std::string_view type,
                         std::string_view errorCode, std::string model);

// EmptyAnswerError: the answer ended with nothing in it; not asked again, as the same request gets
// the same answer. When nothing of the body was a record of the answer's form (formSeen false),
// the message quotes the body's start: "the model returned an empty answer; the answer began: ...".
base::Error EmptyAnswerError(std::string_view code, std::string_view head, bool formSeen);
// UnreadableAnswerError: a record of the answer could not be decoded; not asked again. The message
// is "read answer: <the failure>; the answer began: <an excerpt of the record>".
base::Error UnreadableAnswerError(std::string_view code, const base::Error& failure, std::string_view record);

// ClosedPrefix is the start of a JSON object cut anywhere, made a whole document: cut back to its
// last member or element that ended (at any depth) and closed. Empty when nothing of an object
// stands whole ("{" begins none).
std::string ClosedPrefix(std::string_view cut);

// MaxAnswerBytes bounds what one answer says (its text, reasoning and call arguments together);
// AnswerTooLongError, under code, is the error of an answer past it: "read answer: answer longer
// than 67108864 bytes", not asked again.
inline constexpr size_t MaxAnswerBytes = size_t(64) << 20;
base::Error AnswerTooLongError(std::string_view code);

// StreamActivity is told of the bytes of an answer as they are read, keep-alive comments included:
// a call's idle bound puts one in the call's context, and the adapters read their answer's body
// through NewActivityReader of that context.
class StreamActivity {
 public:
  virtual ~StreamActivity() = default;
  virtual void Note() = 0;
};
base::Context WithStreamActivity(const base::Context& ctx, std::shared_ptr<StreamActivity> activity);
// NewActivityReader passes body through and tells the context's StreamActivity of every read that
// brought bytes; without one it is body itself.
std::unique_ptr<base::ReadCloser> NewActivityReader(const base::Context& ctx, std::unique_ptr<base::ReadCloser> body);

// NewHeadRecorder passes body through and keeps its first HeadBytes bytes in head as they are read.
std::unique_ptr<base::ReadCloser> NewHeadRecorder(std::unique_ptr<base::ReadCloser> body,
                                                  std::shared_ptr<std::string> head);

}  // namespace rer_over::ollmagent::llm::userendpoint

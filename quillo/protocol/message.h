// The JSON-RPC 2.0 message as it travels between the desktop client and the server: one message
// per line of UTF-8 JSON, at most MaxMessageBytes bytes. Identifiers, parameters and results stay
// undecoded text, so an id written 1.50 is echoed as 1.50.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/internal/streamio/line_scanner.h"
#include "quillo/protocol/codec.h"

namespace quillo::protocol {

// RPCError is the error member of a response: code, message and data (raw JSON, left out when
// empty). It is defined with the error catalog, which builds it.
using RPCError = internal::errors::RPCError;

}  // namespace quillo::protocol

template <>
struct base::record::RecordTraits<quillo::protocol::RPCError> {
  static constexpr std::string_view Name = "RPCError";
  static constexpr std::string_view TypeName = "protocol.RPCError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("data", s.Data, base::record::Raw | base::record::OmitEmpty);
  }
};

namespace quillo::protocol {

// MessageIdentity is what the server reads of any request's params, leniently: the text members
// session_id and trace_id. Valid is false when the params are no object, or either member is
// neither text nor null; the message is then served without a session.
struct MessageIdentity {
  bool Valid = false;
  std::string SessionID;
  std::string TraceID;
};

// JSONRPCMessage is one message. The routing fields live only inside the process and are never
// written or read.
struct JSONRPCMessage {
  std::string JSONRPC;  // "2.0" in every message the server builds
  std::string ID;       // raw JSON: a string, a number or null; empty when absent
  std::string Method;
  std::string Params;  // raw JSON, empty when absent
  std::string Result;  // raw JSON, empty when absent
  std::optional<RPCError> Error;

  std::string RouteSessionID;      // session whose connections receive an outgoing message
  bool RouteToRunOrigin = false;   // deliver to the connection that started the session's run
  std::string OriginConnectionID;  // connection an incoming message arrived on
  std::string RouteConnectionID;   // the one connection an outgoing message goes to
  // What an incoming request or notification says about itself, read once from its params when
  // the line is parsed (see ReadMessageIdentity); unset for messages built inside the process.
  std::optional<MessageIdentity> Identity;

  static constexpr std::string_view kRecordName = "JSONRPCMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("jsonrpc", s.JSONRPC);
    v("id", s.ID, Raw | OmitEmpty);
    v("method", s.Method, OmitEmpty);
    v("params", s.Params, Raw | OmitEmpty);
    v("result", s.Result, Raw | OmitEmpty);
    v("error", s.Error, OmitEmpty);
  }
};

// MaxMessageBytes is the largest message in either direction, in bytes of its JSON text without
// the line terminator.
inline constexpr int64_t MaxMessageBytes = 100'000'000;

// ErrMessageTooLarge: "JSON-RPC message exceeds byte limit". Limit failures wrap it as
// "%w (limit %d bytes)"; test for the sentinel, not the text.
extern const base::Error ErrMessageTooLarge;

// CheckMessageSize fails with the too-large error when size exceeds MaxMessageBytes.
base::Error CheckMessageSize(int64_t size);
base::Error checkMessageSize(int64_t size, int64_t limit);

// NewMessageScanner cuts r into lines of at most MaxMessageBytes bytes; a longer line ends the
// scan with the too-large error.
internal::streamio::LineScanner NewMessageScanner(base::Reader& r);
internal::streamio::LineScanner newMessageScanner(base::Reader& r, int64_t limit);

// ReadMessageIdentity scans raw params (empty: none) without building a document.
MessageIdentity ReadMessageIdentity(std::string_view params);
// IdentityOf is the message's identity, read from its params when the parser did not.
MessageIdentity IdentityOf(const JSONRPCMessage& m);

// MessageKind is what ParseMessage found.
enum class MessageKind : int { Invalid = 0, Request = 1, Response = 2, Notification = 3 };

struct ParsedMessage {
  JSONRPCMessage Message;
  MessageKind Kind = MessageKind::Invalid;
};

// messageDecodeError is how ParseMessage refuses a line: a JSON-RPC code (-32700 or -32600), the
// cause, and the line's id when it could still be read (raw JSON; empty when not). Its text is the
// cause's text and it unwraps to the cause.
class messageDecodeError : public base::ErrorValue {
 public:
  messageDecodeError(int code, base::Error cause, std::string id = {})
      : code_(code), cause_(std::move(cause)), id_(std::move(id)) {}
  int Code() const { return code_; }
  const base::Error& Cause() const { return cause_; }
  const std::string& ID() const { return id_; }
  std::string Text() const override { return cause_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "protocol.messageDecodeError"; }

 private:
  int code_;
  base::Error cause_;
  std::string id_;
};

// ParseMessage validates one line and splits it into a message in a single pass over its bytes.
// Failures are messageDecodeErrors.
base::Result<ParsedMessage> ParseMessage(std::string_view line);

// NewMessageErrorResponse answers a refused line: -32700 "JsonSyntaxError" for a syntax failure,
// -32600 "InvalidArgument" for anything else; the id is null, or the line's own when the parser's
// depth limit stopped it after the id (the client can then match the failure to its request).
JSONRPCMessage NewMessageErrorResponse(const base::Error& err);

// NewResponseRaw builds the success response carrying an already-encoded result (empty: null).
base::Result<JSONRPCMessage> NewResponseRaw(std::string_view id, std::string_view result);

// NewResponse encodes result (see Marshal; nullptr gives null) into a success response; fails
// with "marshal result: %w".
base::Result<JSONRPCMessage> newResponseFrom(std::string_view id, base::Result<std::string> encoded);
template <class T>
base::Result<JSONRPCMessage> NewResponse(std::string_view id, const T& result) {
  return newResponseFrom(id, Marshal(result));
}

// NewErrorResponse builds an error response; an empty id becomes null.
JSONRPCMessage NewErrorResponse(std::string_view id, RPCError err);

// NewNotification encodes params into a notification without id; fails with
// "marshal params: %w".
base::Result<JSONRPCMessage> newNotificationFrom(std::string_view method, base::Result<std::string> encoded);
template <class T>
base::Result<JSONRPCMessage> NewNotification(std::string_view method, const T& params) {
  return newNotificationFrom(method, Marshal(params));
}

// StringID reads a raw id as text: empty for none or null, the decoded text of a string, the
// number as written, otherwise the raw bytes.
std::string StringID(std::string_view id);

// Kind predicates, from the id and the method alone.
bool IsRequest(const JSONRPCMessage& m);
bool IsResponse(const JSONRPCMessage& m);
bool IsNotification(const JSONRPCMessage& m);

// BusinessType: "2c" (consumer) or "2b" (enterprise).
using BusinessType = std::string;
inline constexpr std::string_view BusinessTypeConsumer = "2c";
inline constexpr std::string_view BusinessTypeEnterprise = "2b";

// NormalizeBusinessType: empty becomes "2c"; "2c" and "2b" stay; anything else fails with
// "unsupported business_type %q".
base::Result<BusinessType> NormalizeBusinessType(std::string_view s);

}  // namespace quillo::protocol

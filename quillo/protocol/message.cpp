#include "quillo/protocol/message.h"

#include "base/fmt.h"
#include "base/json.h"

namespace quillo::protocol {
namespace {

constexpr std::string_view kNull = "null";

base::Result<ParsedMessage> refuse(int code, base::Error cause, std::string id = {}) {
  return std::unexpected(
      base::Error(std::make_shared<messageDecodeError>(code, std::move(cause), std::move(id))));
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// leadingID reads the id of an object line from its start: the members are walked in order up to
// the first one whose value does not read; an id (a string or a number) met before it is the
// line's. Empty when there is none.
std::string leadingID(std::string_view line) {
  size_t i = skipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return {};
  ++i;
  for (;;) {
    i = skipSpace(line, i);
    size_t end = 0;
    auto key = base::json::FirstValue(line.substr(i), &end);
    if (!key || key->empty() || key->front() != '"') return {};
    i = skipSpace(line, i + end);
    if (i >= line.size() || line[i] != ':') return {};
    auto value = base::json::FirstValue(line.substr(i + 1), &end);
    if (!value || value->empty()) return {};
    if (base::json::Unquote(*key).value_or("") == "id") {
      const char c = value->front();
      if (c == '"' || c == '-' || (c >= '0' && c <= '9')) return std::string(*value);
      return {};
    }
    i = skipSpace(line, i + 1 + end);
    if (i >= line.size() || line[i] != ',') return {};
    ++i;
  }
}

bool idPresent(const JSONRPCMessage& m) { return !m.ID.empty(); }
bool idNull(const JSONRPCMessage& m) { return m.ID == kNull; }

}  // namespace

const base::Error ErrMessageTooLarge = base::New("JSON-RPC message exceeds byte limit");

base::Error checkMessageSize(int64_t size, int64_t limit) {
  if (size <= limit) return {};
  return base::Errorf("%w (limit %d bytes)", ErrMessageTooLarge, limit);
}

base::Error CheckMessageSize(int64_t size) { return checkMessageSize(size, MaxMessageBytes); }

internal::streamio::LineScanner newMessageScanner(base::Reader& r, int64_t limit) {
  return internal::streamio::NewLineScanner(r, limit, checkMessageSize(limit + 1, limit));
}

internal::streamio::LineScanner NewMessageScanner(base::Reader& r) {
  return newMessageScanner(r, MaxMessageBytes);
}

base::Result<ParsedMessage> ParseMessage(std::string_view line) {
  // One pass validates the line and splits the top-level object; member values stay views into
  // the line until the message copies what it keeps.
  auto members = base::json::Members(line);
  if (!members) {
    if (base::As<base::json::SyntaxError>(members.error())) {
      // Nesting beyond the parser's depth is no fault of the syntax: the request keeps its id.
      std::string id = base::json::DepthLimited(members.error()) ? leadingID(line) : std::string();
      return refuse(internal::errors::CodeParseError, base::New("invalid JSON"), std::move(id));
    }
    return refuse(internal::errors::CodeInvalidRequest, base::New("JSON-RPC message must be an object"));
  }

  ParsedMessage out;
  JSONRPCMessage& m = out.Message;
  if (base::Error err = UnmarshalMembers(*members, m)) {
    return refuse(internal::errors::CodeInvalidRequest, err);
  }
  if (m.JSONRPC != "2.0") {
    return refuse(internal::errors::CodeInvalidRequest,
                  base::Errorf("invalid jsonrpc version: %q", m.JSONRPC));
  }
  if (idPresent(m) && !idNull(m)) {
    const char c = m.ID[0];
    const bool number = c == '-' || (c >= '0' && c <= '9');
    if (c != '"' && !number) {
      return refuse(internal::errors::CodeInvalidRequest, base::New("invalid JSON-RPC id"));
    }
  }

  const bool hasResult = !m.Result.empty();  // a null result is still a result
  const bool hasError = m.Error.has_value();
  const bool hasMethod = !m.Method.empty();
  if (idPresent(m) && !idNull(m) && hasMethod && !hasResult && !hasError) {
    out.Kind = MessageKind::Request;
  } else if (idPresent(m) && !hasMethod && hasResult != hasError) {
    out.Kind = MessageKind::Response;
  } else if (!idPresent(m) && hasMethod && !hasResult && !hasError) {
    out.Kind = MessageKind::Notification;
  } else {
    return refuse(internal::errors::CodeInvalidRequest, base::New("invalid JSON-RPC message shape"));
  }
  if (hasMethod) m.Identity = ReadMessageIdentity(m.Params);
  return out;
}

MessageIdentity ReadMessageIdentity(std::string_view params) {
  if (params.empty()) return {};
  auto members = base::json::Members(params);
  if (!members) return {};
  // The last of duplicate keys counts, as when the params are decoded.
  std::string_view session, trace;
  for (const auto& mem : *members) {
    if (mem.key == "session_id") session = mem.value;
    if (mem.key == "trace_id") trace = mem.value;
  }
  MessageIdentity out;
  for (auto [raw, dst] : {std::pair{session, &out.SessionID}, std::pair{trace, &out.TraceID}}) {
    if (raw.empty() || raw == kNull) continue;
    if (raw.front() != '"') return {};
    auto text = base::json::Unquote(raw);
    if (!text) return {};
    *dst = std::move(*text);
  }
  out.Valid = true;
  return out;
}

MessageIdentity IdentityOf(const JSONRPCMessage& m) {
  if (m.Identity) return *m.Identity;
  return ReadMessageIdentity(m.Params);
}

JSONRPCMessage NewMessageErrorResponse(const base::Error& err) {
  int code = internal::errors::CodeInvalidRequest;
  std::string_view name = "InvalidArgument";
  std::string_view id = kNull;
  if (const auto* d = base::As<messageDecodeError>(err)) {
    if (d->Code() == internal::errors::CodeParseError) {
      code = internal::errors::CodeParseError;
      name = "JsonSyntaxError";
    }
    if (!d->ID().empty()) id = d->ID();
  }
  return NewErrorResponse(id, internal::errors::NewRPCError(code, name, nullptr));
}

base::Result<JSONRPCMessage> newResponseFrom(std::string_view id, base::Result<std::string> encoded) {
  if (!encoded) return std::unexpected(base::Errorf("marshal result: %w", encoded.error()));
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.ID = id;
  m.Result = std::move(*encoded);
  return m;
}

base::Result<JSONRPCMessage> newNotificationFrom(std::string_view method, base::Result<std::string> encoded) {
  if (!encoded) return std::unexpected(base::Errorf("marshal params: %w", encoded.error()));
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = method;
  m.Params = std::move(*encoded);
  return m;
}

base::Result<JSONRPCMessage> NewResponseRaw(std::string_view id, std::string_view result) {
  return NewResponse(id, RawJSON{result.empty() ? kNull : result});
}

JSONRPCMessage NewErrorResponse(std::string_view id, RPCError err) {
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.ID = id.empty() ? kNull : id;
  m.Error = std::move(err);
  return m;
}

std::string StringID(std::string_view id) {
  if (id.empty() || id == kNull) return {};
  if (id[0] == '"') {
    if (auto s = base::json::Unquote(id)) return std::move(*s);
  }
  return std::string(id);
}

bool IsRequest(const JSONRPCMessage& m) { return idPresent(m) && !idNull(m) && !m.Method.empty(); }
bool IsResponse(const JSONRPCMessage& m) { return idPresent(m) && !idNull(m) && m.Method.empty(); }
bool IsNotification(const JSONRPCMessage& m) { return (!idPresent(m) || idNull(m)) && !m.Method.empty(); }

base::Result<BusinessType> NormalizeBusinessType(std::string_view s) {
  if (s.empty()) return BusinessType(BusinessTypeConsumer);
  if (s == BusinessTypeConsumer || s == BusinessTypeEnterprise) return BusinessType(s);
  return std::unexpected(base::Errorf("unsupported business_type %q", s));
}

}  // namespace quillo::protocol

// Native-messaging frames and the records they carry. The browser talks to its native host over the
// host's standard input and output in frames: a 4-byte little-endian length, then that many bytes of
// one JSON object. NMOutbound goes from the host to the browser extension, NMInbound comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json_record.h"

namespace quillo::internal::nativehost {

constexpr std::string_view JSONRecordPackage(const void*) { return "nativehost"; }

// MaxFrameBytes is the largest body ReadNM accepts (16 MiB).
inline constexpr uint32_t MaxFrameBytes = 16 * 1024 * 1024;

// CDPError is the error of a relayed command, as the extension and the HTTP replies carry it.
struct CDPError {
  int64_t Code = 0;
  std::string Message;
  static constexpr std::string_view kRecordName = "CDPError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

// NMOutbound is a message to the extension; members left empty are not written (an ID of 0
// neither). Params is an encoded JSON object with its keys in sorted order.
struct NMOutbound {
  std::string Type;
  std::string SessionID;
  std::string GroupID;
  std::string Reason;
  int64_t ID = 0;
  std::string Method;
  std::string Params;
  std::string Brief;
  static constexpr std::string_view kRecordName = "NMOutbound";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using namespace base::record;
    v("type", s.Type);
    v("session_id", s.SessionID, OmitEmpty);
    v("group_id", s.GroupID, OmitEmpty);
    v("reason", s.Reason, OmitEmpty);
    v("id", s.ID, OmitEmpty);
    v("method", s.Method, OmitEmpty);
    v("params", s.Params, OmitEmpty | AnyObject | EscapeHTML);
    v("brief", s.Brief, OmitEmpty);
  }
};

// NMInbound is a message from the extension. Every member is optional; an absent "id" differs
// from 0. Result, Params and Data hold encoded JSON objects (empty when absent or null); Error
// holds the raw JSON of the "error" member as sent (empty when absent), read through ParseError.
struct NMInbound {
  std::string Type;
  std::string SessionID;
  std::string Reason;
  std::optional<int64_t> ID;
  std::string State;
  std::string Result;
  std::string Error;
  std::string Method;
  std::string Params;
  std::string Data;
  std::string Code;
  std::string Message;
  bool Fatal = false;
  static constexpr std::string_view kRecordName = "NMInbound";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using namespace base::record;
    v("type", s.Type);
    v("session_id", s.SessionID);
    v("reason", s.Reason);
    v("id", s.ID);
    v("state", s.State);
    v("result", s.Result, AnyObject);
    v("error", s.Error, Raw);
    v("method", s.Method);
    v("params", s.Params, AnyObject);
    v("data", s.Data, AnyObject);
    v("code", s.Code);
    v("message", s.Message);
    v("fatal", s.Fatal);
  }

  // ParseError reads Error in the shapes the extension sends: none when absent; an object with a
  // numeric code and a text message as it stands; with a text code, or as a bare string, code -1
  // and the message; anything else code -1 and the raw JSON as message.
  std::optional<CDPError> ParseError() const;
};

// WriteNM writes one frame: the 4-byte header in one write, the body in a second. It takes no
// lock; callers serialise frames. Errors: "write header: %w", "write body: %w".
base::Error WriteNM(base::Writer& w, std::string_view body);

// ReadNM reads one frame: "read length: %w" when the header cannot be read whole (wrapping EOF at
// a frame boundary, unexpected EOF inside the header), "frame too large: %d bytes (max %d)" for a
// length over MaxFrameBytes (nothing more is read), "read body: %w" when the body is cut short.
base::Result<std::string> ReadNM(base::Reader& r);

// UnmarshalNM decodes one body; Result comes out as a generic JSON object: keys in sorted order,
// every number as a double.
base::Result<NMInbound> UnmarshalNM(std::string_view body);

// GenericObject re-encodes an encoded JSON object as a generic one (keys sorted, numbers as
// doubles), as relayed commands and answers travel; empty stays empty.
base::Result<std::string> GenericObject(std::string_view raw);

}  // namespace quillo::internal::nativehost

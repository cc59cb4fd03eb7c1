// The bridge protocol's messages: InitRequest (the handshake) and RunRequest (one command), which
// velocli writes, and BridgeResponse, every reply the suite writes. Each is one compact JSON object
// on one line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "velocli/cliauth/proof.h"

namespace velocli::bridge {

// InitConfig is the handshake's "config": {"auth": proof}, or {} without a proof.
struct InitConfig {
  std::optional<cliauth::AuthProof> auth;
  static constexpr std::string_view kRecordName = "InitConfig";
  static constexpr std::string_view kRecordPackage = "bridge";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("auth", s.auth, base::record::OmitEmpty);
  }
};

struct InitRequest {
  std::string type = "request.init";
  uint32_t seq = 0;
  InitConfig config;

  // New is the handshake with sequence number seq and a fresh proof (auth_json).
  static InitRequest New(uint32_t seq);

  static constexpr std::string_view kRecordName = "InitRequest";
  static constexpr std::string_view kRecordPackage = "bridge";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.type);
    v("seq", s.seq);
    v("config", s.config);
  }
};

struct RunRequest {
  std::string type = "request.run";
  uint32_t seq = 0;
  std::string request_id;             // a fresh version-4 UUID, lower case
  std::string command;                // the runner that is to run the script
  std::string input;                  // the document the runner works on
  uint32_t timeout = 120;             // the seconds velocli waits for the final reply
  std::optional<std::string> output;  // left out when absent
  std::optional<std::string> args;    // one encoded JSON value; left out when absent

  static constexpr std::string_view kRecordName = "RunRequest";
  static constexpr std::string_view kRecordPackage = "bridge";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.type);
    v("seq", s.seq);
    v("request_id", s.request_id);
    v("command", s.command);
    v("input", s.input);
    v("timeout", s.timeout);
    v("output", s.output, base::record::OmitEmpty);
    v("args", s.args, base::record::OmitEmpty | base::record::Raw);
  }
};

// The five replies. Strings absent (missing or null) are none; the two integers default to 0.
struct ResponseInit {};
struct ResponseError {
  int32_t error_code = 0;
  std::optional<std::string> error_message;
};
struct ResponseLog {
  std::optional<std::string> message;
};
struct ResponseRunStream {
  std::optional<std::string> data;
  std::optional<std::string> output;
};
struct ResponseRunDone {
  int32_t exit_code = 0;
  std::optional<std::string> stdout_;  // "stdout"
  std::optional<std::string> output;
  std::optional<std::string> stderr_;  // "stderr"
};
using BridgeResponse =
    std::variant<ResponseInit, ResponseError, ResponseLog, ResponseRunStream, ResponseRunDone>;

// ParseResponse reads one reply object. It fails on text that is not exactly one object, a "type"
// missing, repeated or not one of the five, a known field given twice, an integer that is not a
// whole signed 32-bit number, and a string field holding anything but a string or null. Unknown
// keys are skipped whatever they hold; "type" may stand anywhere.
base::Result<BridgeResponse> ParseResponse(std::string_view text);

// ScriptPieceBytes is how much of a script WriteStringInPieces escapes at a time when a request
// carries it.
inline constexpr size_t ScriptPieceBytes = 64 * 1024;

// WriteStringInPieces writes s as one JSON string, as AppendString with escape writes it, through
// write, escaping about piece bytes of s at a time: a text of many megabytes is never escaped whole.
// A piece ends where it cuts no character (invalid UTF-8 is replaced as in the whole text), so the
// pieces together are the bytes of the whole. The first error of write ends it.
base::Error WriteStringInPieces(std::string_view s, base::json::Escaping escape, size_t piece,
                                const std::function<base::Error(std::string_view)>& write);

// Encode writes a request as compact JSON followed by one line feed.
base::Result<std::string> Encode(const InitRequest& r);
base::Result<std::string> Encode(const RunRequest& r);

}  // namespace velocli::bridge

// The tool-call client of papyra-cli: one HTTPS POST of a tool name and its JSON arguments to the
// cloud-documents gateway, with the identifying headers, the user's token and the request-source
// proof; the result picked out of a plain or event-stream reply. The same headers, the proof and
// the redirect policy serve the program's other requests (token exchange, login, downloads).
//
// Tokens and session cookies go over https only (plain http to this machine alone); a redirect
// never goes from https to http, and one to another scheme, host or port drops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "papyra-cli/client/options.h"
#include "papyra-cli/client/proof.h"
#include "papyra-cli/sys/system.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace papyra_cli::client {

namespace httpclient = rer_over::pkg::httpclient;

// ToolCall is one call: the endpoint (a base URL), the tool, its arguments (one JSON value; empty
// is null), the token and Host override (empty: none), verbose tracing to standard error and the
// time limit (0 or less: 30 s).
struct ToolCall {
  std::string Endpoint;
  std::string Tool;
  std::string Args;
  std::string Token;
  std::string Host;
  bool Verbose = false;
  int64_t TimeoutMs = 0;
};

// SendOptions: the limit of the whole exchange (body included), whether the proof headers ride on
// the request (the redirect policy then guards them), and whether it carries or fetches a token or
// session id (it then goes over https only, plain http to this machine alone).
struct SendOptions {
  base::Duration Limit = std::chrono::seconds(30);
  bool ProofAttached = false;
  bool Credentials = false;
};

class Client {
 public:
  explicit Client(sys::System& sys);

  sys::System& Sys() const { return sys_; }
  const sys::Settings& S() const { return *sys_.S; }

  // The application id (the --appid option, trimmed), sent as X-App-Id when not empty.
  void SetAppID(std::string_view id);
  const std::string& AppID() const { return appID_; }

  // ClientID is resolved once per process.
  const std::string& ClientID();
  // SetCommonHeaders sets the identifying headers: User-Agent, X-Cli-Version, X-Client-Id,
  // X-Request-Source, X-Client-Source, X-Run-Id, and X-Chat-Id and X-App-Id when there are ones.
  void SetCommonHeaders(httpclient::Header& h);
  // ApplyRequestSourceEnc sets X-Request-Source and X-Request-Source-Enc; false when the build
  // switched the proof off. An error means the request must not be sent.
  base::Result<bool> ApplyRequestSourceEnc(httpclient::Header& h);
  // ApplySkillDepotChannelHeaders is SetCommonHeaders and then the proof.
  base::Result<bool> ApplySkillDepotChannelHeaders(httpclient::Header& h);

  // Send sends req under the run's context with the program's redirect policy.
  base::Result<httpclient::Response> Send(httpclient::Request req, const SendOptions& opts);

  // CallTool runs one tool call; the result is the extracted result of a 2xx reply, whatever its
  // code; any other outcome is an error ("request failed: ...", "HTTP 500: body", ...).
  base::Result<std::string> CallTool(const ToolCall& call);

  // Endpoint and host of a call: the option, else PAPYRA_ENDPOINT / PAPYRA_HOST, else the
  // built-in endpoint and its host.
  std::string Endpoint(const Options& o) const;
  std::string Host(const Options& o) const;
  std::string BuiltinHost() const;

  RequestSourceProof& Proof() { return proof_; }

 private:
  sys::System& sys_;
  std::string appID_;
  std::optional<std::string> clientID_;
  RequestSourceProof proof_;
};

// ExtractResultData picks the result out of a reply body: the first event with a non-zero code,
// else the last event with data, else the last event that is no filler, else the last event; a
// body without events is returned trimmed when it is JSON, unchanged otherwise.
std::string_view ExtractResultData(std::string_view body);

// FormatOutput is the printed form of a result for --output (text, markdown, raw, or JSON),
// --compact and --silent. JSON forms keep the digits of every number.
std::string FormatOutput(std::string_view result, bool compact, bool silent, std::string_view output);

// IsAuthError: the result is a JSON object whose code is the number 400006.
bool IsAuthError(std::string_view result);

// IsSecureForCredentials: https, or plain http to this machine.
bool IsSecureForCredentials(const base::URL& u);

}  // namespace papyra_cli::client

// The global options every command of papyra-cli receives, taken from anywhere on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace papyra_cli::client {

struct Options {
  std::string Token;         // --token: the call's token instead of the token sources
  std::string Endpoint;      // --endpoint, else PAPYRA_ENDPOINT, else the built-in tool endpoint
  std::string Host;          // --host, else PAPYRA_HOST, else the built-in endpoint's host
  std::string Trace;         // --trace, else PAPYRA_CLI_TRACE_FILE; empty: no trace
  std::string Args;          // --args
  std::string File;          // --file
  std::string Output;        // --output: text, markdown, json or raw
  int64_t TimeoutMs = 0;     // --timeout; 0: 30 s
  int64_t OAuthTimeout = 0;  // --oauth-timeout; 0: the login's default
  std::string AppID;         // --appid
  bool Compact = false;      // --compact
  bool Silent = false;       // --silent
  bool Verbose = false;      // --verbose
};

}  // namespace papyra_cli::client

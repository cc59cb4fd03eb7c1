// The three error values of velocli: AuthError for the suite authorization, BridgeError for the
// connection to the suite, and VeloCliError, the error of every command, which wraps the other two.
// Each variant has one fixed message (Text); callers test the kind, never the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace velocli::error {

struct AuthError {
  enum class Kind { AuthorizationDenied, Io, Json };
  Kind kind = Kind::AuthorizationDenied;
  base::Error cause;  // Io and Json: the operating system's or the JSON reader's error

  static AuthError AuthorizationDenied() { return {}; }
  static AuthError Io(base::Error cause) { return {Kind::Io, std::move(cause)}; }
  static AuthError Json(base::Error cause) { return {Kind::Json, std::move(cause)}; }
  // "authorization denied", "io error: …", "json error: …".
  std::string Text() const;
};

struct BridgeError {
  enum class Kind { NotConnected, AuthorizationRequired, ProcessExited, CommandFailed, Io, Json };
  Kind kind = Kind::NotConnected;
  int32_t code = 0;     // CommandFailed: the suite's error code, -1 for velocli's own failures
  std::string message;  // CommandFailed
  base::Error cause;    // Io and Json

  static BridgeError NotConnected() { return {}; }
  static BridgeError AuthorizationRequired() { return {.kind = Kind::AuthorizationRequired}; }
  static BridgeError ProcessExited() { return {.kind = Kind::ProcessExited}; }
  static BridgeError CommandFailed(int32_t code, std::string message) {
    return {.kind = Kind::CommandFailed, .code = code, .message = std::move(message)};
  }
  static BridgeError Io(base::Error cause) { return {.kind = Kind::Io, .cause = std::move(cause)}; }
  static BridgeError Json(base::Error cause) { return {.kind = Kind::Json, .cause = std::move(cause)}; }
  // "not connected", "authorization required", "process exited unexpectedly",
  // "command failed (<code>): <message>", "io error: …", "json error: …".
  std::string Text() const;
};

struct VeloCliError {
  enum class Kind {
    VeloNotFound,
    AuthorizationDenied,
    Bridge,
    Auth,
    Command,
    Io,
    Config,
    Json,
    Addressing,
    ScriptGeneration,
    PdfEngineNotFound,
    Message,
  };
  Kind kind = Kind::VeloNotFound;
  std::optional<BridgeError> bridge;  // Bridge
  std::optional<AuthError> auth;      // Auth
  // Command, Config, Addressing, ScriptGeneration: the text; Message: its message.
  std::string text;
  std::string suggestion;        // Message
  std::string details = "null";  // Message: one encoded JSON value
  base::Error cause;             // Io and Json

  static VeloCliError VeloNotFound() { return {}; }
  static VeloCliError AuthorizationDenied() { return {.kind = Kind::AuthorizationDenied}; }
  static VeloCliError Bridge(BridgeError e) { return {.kind = Kind::Bridge, .bridge = std::move(e)}; }
  static VeloCliError Auth(AuthError e) { return {.kind = Kind::Auth, .auth = std::move(e)}; }
  // FromAuthRequest is what an authorization request's failure becomes: the user's refusal is
  // AuthorizationDenied, any other failure Auth.
  static VeloCliError FromAuthRequest(AuthError e) {
    if (e.kind == AuthError::Kind::AuthorizationDenied) return AuthorizationDenied();
    return Auth(std::move(e));
  }
  static VeloCliError Command(std::string text) { return {.kind = Kind::Command, .text = std::move(text)}; }
  static VeloCliError Io(base::Error cause) { return {.kind = Kind::Io, .cause = std::move(cause)}; }
  static VeloCliError Config(std::string text) { return {.kind = Kind::Config, .text = std::move(text)}; }
  static VeloCliError Json(base::Error cause) { return {.kind = Kind::Json, .cause = std::move(cause)}; }
  static VeloCliError Addressing(std::string text) {
    return {.kind = Kind::Addressing, .text = std::move(text)};
  }
  static VeloCliError ScriptGeneration(std::string text) {
    return {.kind = Kind::ScriptGeneration, .text = std::move(text)};
  }
  static VeloCliError PdfEngineNotFound() { return {.kind = Kind::PdfEngineNotFound}; }
  static VeloCliError Message(std::string message, std::string suggestion, std::string details = "null") {
    return {.kind = Kind::Message,
            .text = std::move(message),
            .suggestion = std::move(suggestion),
            .details = std::move(details)};
  }

  // IsAuthorizationDenied: the user refused the authorization, whether told as this error's own
  // kind or as the AuthError it wraps. Whatever shows a refusal shows it in one form.
  bool IsAuthorizationDenied() const {
    return kind == Kind::AuthorizationDenied ||
           (kind == Kind::Auth && auth && auth->kind == AuthError::Kind::AuthorizationDenied);
  }
  // IsBridge reports a Bridge error of the given kind (the suite's -100 is AuthorizationRequired).
  bool IsBridge(BridgeError::Kind k) const { return kind == Kind::Bridge && bridge && bridge->kind == k; }
  // The variant's message: "bridge error: " + the bridge error's, "command error: " + the text, ...
  std::string Text() const;
};

template <class T>
using Result = std::expected<T, VeloCliError>;
template <class T>
using BridgeResult = std::expected<T, BridgeError>;
template <class T>
using AuthResult = std::expected<T, AuthError>;

}  // namespace velocli::error

#include "velocli/error/error.h"

#include "base/fmt.h"

namespace velocli::error {

std::string AuthError::Text() const {
  switch (kind) {
    case Kind::AuthorizationDenied:
      return "authorization denied";
    case Kind::Io:
      return base::Sprintf("io error: %s", cause.Text());
    case Kind::Json:
      return base::Sprintf("json error: %s", cause.Text());
  }
  return "authorization denied";
}

std::string BridgeError::Text() const {
  switch (kind) {
    case Kind::NotConnected:
      return "not connected";
    case Kind::AuthorizationRequired:
      return "authorization required";
    case Kind::ProcessExited:
      return "process exited unexpectedly";
    case Kind::CommandFailed:
      return base::Sprintf("command failed (%d): %s", code, message);
    case Kind::Io:
      return base::Sprintf("io error: %s", cause.Text());
    case Kind::Json:
      return base::Sprintf("json error: %s", cause.Text());
  }
  return "not connected";
}

std::string VeloCliError::Text() const {
  switch (kind) {
    case Kind::VeloNotFound:
      return "VELO not found";
    case Kind::AuthorizationDenied:
      return "authorization denied";
    case Kind::Bridge:
      return base::Sprintf("bridge error: %s", bridge ? bridge->Text() : std::string());
    case Kind::Auth:
      return base::Sprintf("auth error: %s", auth ? auth->Text() : std::string());
    case Kind::Command:
      return base::Sprintf("command error: %s", text);
    case Kind::Io:
      return base::Sprintf("io error: %s", cause.Text());
    case Kind::Config:
      return base::Sprintf("config error: %s", text);
    case Kind::Json:
      return base::Sprintf("json error: %s", cause.Text());
    case Kind::Addressing:
      return base::Sprintf("addressing error: %s", text);
    case Kind::ScriptGeneration:
      return base::Sprintf("script generation error: %s", text);
    case Kind::PdfEngineNotFound:
      return "pdf engine not found";
    case Kind::Message:
      return text;
  }
  return "VELO not found";
}

}  // namespace velocli::error

// The client's authorization with the office suite. The suite refuses scripts of a client the
// user has not authorized; AuthManager asks it whether this client is authorized (check_status)
// and has it ask the user (request_authorization), relaying the suite's question and the user's
// answer through the terminal. Each call starts and ends a suite process of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "velocli/error/error.h"

namespace velocli::auth {

enum class AuthStatus { Authorized, NotAuthorized, Unknown };

// AuthStreams are the terminal of the dialogue: where the user's answer is read (one line; nothing
// after it is consumed) and where the suite's output is shown. Null means the process's own
// standard input and standard error.
struct AuthStreams {
  base::Reader* In = nullptr;
  base::Writer* Err = nullptr;
};

struct AuthManager {
  std::string client_id;  // passed to the suite after "--client-id"
  std::string exe_path;   // the suite executable

  // check_status runs the suite with "--auth-status": Unknown unless it exits with 0 and says
  // authorized or not; Io when it cannot be started. Standard error is not looked at.
  error::AuthResult<AuthStatus> check_status(const base::Context& ctx) const;

  // request_authorization runs the suite with "--auth-request", shows its output line by line on
  // the terminal, answers its first "(yes/no)" question with one line the user types (trimmed) and
  // gives true when the suite then exits with 0; AuthorizationDenied when it asked nothing or
  // ended otherwise. The end of ctx kills the suite (Io); a wait for the user's answer is not cut
  // short by it.
  error::AuthResult<bool> request_authorization(const base::Context& ctx, AuthStreams streams = {}) const;
};

// classify_status_text reads a status answer that is not JSON: "authorized" is Authorized, "not
// authorized" and "denied" NotAuthorized, in any letter case with white space around; anything
// else Unknown.
AuthStatus classify_status_text(std::string_view text);

namespace internal {
// StatusFromAnswer reads the status process's standard output (JSON, else one of the words).
AuthStatus StatusFromAnswer(std::string_view text);
}  // namespace internal

}  // namespace velocli::auth

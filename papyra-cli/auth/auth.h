// The auth commands: set-token (store a token the user has), status (what is in force, masked),
// logout, and (where the build allows it) login through the browser.
#pragma once

#include <string>
#include <vector>

#include "papyra-cli/client/client.h"
#include "papyra-cli/token/tokens.h"

namespace papyra_cli::auth {

// Run dispatches `auth <subcommand>`; it returns the exit status.
int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o);

// GenerateCode is a login code: 8-4-4-4-12 lower-case hex digits.
std::string GenerateCode(const sys::System& sys);

// ExchangeURL is the login exchange's address.
std::string ExchangeURL(const sys::System& sys, token::Tokens& tokens);

}  // namespace papyra_cli::auth

// The doctor: a plain-text report of what papyra-cli would send and what it knows of its
// surroundings (identifying headers, calling context, update cache, where the token comes from and
// whether it works); the token diagnosis also explains an authentication failure of a call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "papyra-cli/client/client.h"
#include "papyra-cli/token/tokens.h"

namespace papyra_cli::doctor {

struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;
};

struct Diagnosis {
  std::vector<Check> Checks;
  std::string Summary;
  bool Fixable = false;
  std::string Suggestion;
  std::function<void()> Fix;
};

// EnvDetail is "<label>: 未设置" for an empty value, else "<label>: <masked value>".
std::string EnvDetail(std::string_view label, std::string_view value);

// The persistent variables of the user and of the system: this platform has none.
base::Result<std::string> UserEnv(std::string_view name);
base::Result<std::string> SystemEnv(std::string_view name);

Diagnosis TokenDoctor(client::Client& c, token::Tokens& tokens, const client::Options& o);
// RunDoctor prints the report on standard output; it never fails.
void RunDoctor(client::Client& c, token::Tokens& tokens, const client::Options& o);
// UserConfirmed asks only a terminal; exactly "y" or "Y" confirms.
bool UserConfirmed(sys::System& sys);

}  // namespace papyra_cli::doctor

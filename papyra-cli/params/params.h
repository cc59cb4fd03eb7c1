// The parameters of a call: one JSON value from --args, --file, or the arguments after the action
// (a JSON text, possibly split over several arguments, "-" for standard input, "@" and a file, or
// key=value pairs), or piped standard input; "{}" when nothing is given on a terminal. Near-JSON
// objects that a shell mangled (bare keys, bare values) are repaired. Nothing is checked against
// the catalog: the service judges the parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::params {

base::Result<std::string> ResolveParams(sys::System& sys, std::string_view args, std::string_view file,
                                        const std::vector<std::string>& positional);
base::Result<std::string> ResolveJSONInput(sys::System& sys, const std::vector<std::string>& positional);
base::Result<std::string> ReadStdin(sys::System& sys);
base::Result<std::string> ReadFile(const std::string& path);

// IsKVArgs: at least one argument, each holding "=", none beginning with "{".
bool IsKVArgs(const std::vector<std::string>& args);
// KVArgsToJSON turns key=value pairs into one object (keys in byte order, later pairs win), each
// value typed: true/false/null, an integer, a decimal number, a JSON array or object (numbers kept
// as written), else the text.
base::Result<std::string> KVArgsToJSON(const std::vector<std::string>& args);
// RepairJSON quotes the bare keys and bare values of a near-JSON object; none when the result is
// still not JSON.
std::optional<std::string> RepairJSON(std::string_view text);
// IsStrictJSONNumber: the text reads completely as an integer or a double (as the standard
// conversions read them: a sign, leading zeros, exponents, hexadecimal forms, Inf and NaN).
bool IsStrictJSONNumber(std::string_view text);

}  // namespace papyra_cli::params

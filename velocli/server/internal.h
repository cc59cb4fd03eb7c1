// What the server's files share inside the package: the JSON form of its answers, the terminal of
// the authorization dialogue and the protocol loop.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "velocli/auth/auth.h"
#include "velocli/server/input_record.h"
#include "velocli/server/server.h"

namespace velocli::server::internal {

// Minimal is how every answer writes JSON: only the escapes JSON requires.
inline constexpr base::json::WriteOptions Minimal{.Escape = base::json::Escaping::Minimal};

// Pretty indents one compact JSON value by two spaces a level, without a final line feed.
std::string Pretty(std::string_view compact);

// ServerTerminal is the dialogue's terminal in the server mode: nothing to read (standard input is
// the protocol's), standard error to show the suite's words.
auth::AuthStreams ServerTerminal();

// Serve reads JSON-RPC lines from in until its end and writes the answers to out, one line each:
// a reader, a pool of workers for the tool calls and one lock on the output. It returns once every
// call it took has been answered.
void Serve(const base::Context& ctx, const VeloCliServer& server, int in, int out);

}  // namespace velocli::server::internal

namespace velocli::server::internal {

// ParseTarget is the document of a target field, as the decoder read it.
const nlohmann::ordered_json& ParseTarget(const JSONValue& target);
// SortedText is the compact encoding of a field of any JSON value, object keys in sorted order.
std::string SortedText(const JSONValue& value);

}  // namespace velocli::server::internal

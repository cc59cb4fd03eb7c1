// The JSON envelope in which velocli's commands report: one compact line, {"ok":true,"data":…} on
// standard output, {"ok":false,"error":{"message":…,"suggestion":…}} on standard error. Values
// read back from a script's answer print their object members in ascending order of their keys and
// with only the escapes JSON requires.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velocli/error/error.h"

namespace velocli::cli {

// ok_json prints {"ok":true,"data":<data>} and a line feed; data is one encoded JSON value.
void ok_json(std::string_view encoded_data);
// ok_result prints the answer text of a script run: its JSON value as the data, or, when the text is
// not one JSON value (nested less than 128 deep), {"result": the text unchanged}. It never fails.
void ok_result(std::string_view answer);
// err_json prints the failure line with the two texts.
void err_json(std::string_view message, std::string_view suggestion);
// err_json of an error chooses the message and the suggestion by its kind; a Message error prints
// the line that carries its data ({"data":…,"error":…,"ok":false}).
void err_json(const error::VeloCliError& e);

// GenericJSON is the compact text of one JSON value as a generic value prints it: objects with
// sorted keys (a repeated key keeps its last value), strings with only the escapes JSON requires,
// numbers as written. Text that is not one JSON value, or is nested 128 levels or more, is none.
std::optional<std::string> GenericJSON(std::string_view text);

}  // namespace velocli::cli

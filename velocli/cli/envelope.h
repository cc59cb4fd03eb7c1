// The JSON envelope in which velocli's commands report: one compact line, {"ok":true,"data":…} on
// standard output, {"ok":false,"error":{"message":…,"suggestion":…}} on standard error. Strings are
// written with only the escapes JSON requires. Records print their fields in declared order; values
// read back from a script's answer, or built at run time, print their object members in ascending
// order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "velocli/error/error.h"

namespace velocli::cli {

// EnvelopeJSON is how the envelope writes JSON.
inline constexpr base::json::WriteOptions EnvelopeJSON{.Escape = base::json::Escaping::Minimal};

// ok_json prints {"ok":true,"data":<data>} and a line feed; data is one encoded JSON value.
void ok_json(std::string_view encoded_data);
// ok_json of a record writes its fields in declared order as the data.
template <base::record::Record T>
void ok_json(const T& data);
// ok_result prints the answer text of a script run: its JSON value as the data, or, when the text is
// not one JSON value (nested less than 128 deep), {"result": the text unchanged}. It never fails.
void ok_result(std::string_view answer);
// err_json prints the failure line with the two texts.
void err_json(std::string_view message, std::string_view suggestion);
// err_json of an error chooses the message and the suggestion by its kind; a Message error prints
// the line that carries its data ({"data":…,"error":…,"ok":false}).
void err_json(const error::VeloCliError& e);
// dry_run_envelope is the answer that stands for a bridge run skipped by --dry-run:
// {"backend","dry_run":true,"ok":true,"script_len": the bytes of the payload (one encoded JSON
// value) written compact, 0 without one}.
std::string dry_run_envelope(std::string_view backend, std::optional<std::string_view> payload);

// GenericJSON is the compact text of one JSON value as a generic value prints it: objects with
// sorted keys (a repeated key keeps its last value), strings with only the escapes JSON requires,
// numbers as written. Text that is not one JSON value, or is nested 128 levels or more, is none.
std::optional<std::string> GenericJSON(std::string_view text);

// RunOutput is what a direct bridge run that succeeded prints.
struct RunOutput {
  int32_t exit_code = 0;
  std::optional<std::string> stdout_text;  // written when present, even empty
  std::vector<std::string> logs;           // left out when empty

  static constexpr std::string_view kRecordName = "RunOutput";
  static constexpr std::string_view kRecordPackage = "cli";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("exit_code", s.exit_code);
    v("stdout", s.stdout_text, base::record::OmitEmpty);
    v("logs", s.logs, base::record::OmitEmpty);
  }
};

// VersionOutput is what --version prints.
struct VersionOutput {
  std::string name;
  std::string version;

  static constexpr std::string_view kRecordName = "VersionOutput";
  static constexpr std::string_view kRecordPackage = "cli";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.name);
    v("version", s.version);
  }
};

namespace internal {
// Unwritable is what ok_json does with a record that has no JSON form: the program stops.
[[noreturn]] void Unwritable(const base::Error& err);
}  // namespace internal

template <base::record::Record T>
void ok_json(const T& data) {
  auto text = base::record::Marshal(data, EnvelopeJSON);
  if (!text) internal::Unwritable(text.error());
  ok_json(*text);
}

}  // namespace velocli::cli

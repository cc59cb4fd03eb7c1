#include "velocli/cli/envelope.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/json.h"

namespace velocli::cli {

namespace {

constexpr size_t kMaxNesting = 127;  // levels of arrays and objects a value may hold

// writeLine writes the parts and a line feed as one line, without joining them first.
void writeLine(std::FILE* f, std::initializer_list<std::string_view> parts) {
  // What a closed or full stream does to the line is not the command's failure.
  for (std::string_view p : parts) (void)std::fwrite(p.data(), 1, p.size(), f);
  (void)std::fputc('\n', f);
  (void)std::fflush(f);
}

void appendText(std::string& out, std::string_view s) { base::json::AppendString(out, s, EnvelopeJSON.Escape); }

}  // namespace

namespace internal {

void Unwritable(const base::Error& err) {
  std::fprintf(stderr, "internal error: the answer has no JSON form: %s\n", err.Text().c_str());
  std::abort();
}

}  // namespace internal

std::optional<std::string> GenericJSON(std::string_view text) {
  auto out = base::json::Normalize(text, {.Escape = EnvelopeJSON.Escape, .MaxDepth = kMaxNesting});
  if (!out) return std::nullopt;
  return std::move(*out);
}

void ok_json(std::string_view encoded_data) { writeLine(stdout, {"{\"ok\":true,\"data\":", encoded_data, "}"}); }

void ok_result(std::string_view answer) {
  if (auto data = GenericJSON(answer)) {
    ok_json(*data);
    return;
  }
  std::string data = "{\"result\":";
  appendText(data, answer);
  data += "}";
  ok_json(data);
}

void err_json(std::string_view message, std::string_view suggestion) {
  std::string line = "{\"ok\":false,\"error\":{\"message\":";
  appendText(line, message);
  line += ",\"suggestion\":";
  appendText(line, suggestion);
  line += "}}";
  writeLine(stderr, {line});
}

void err_json(const error::VeloCliError& e) {
  using K = error::VeloCliError::Kind;
  // The user's refusal reads the same whichever layer passed it up.
  if (e.IsAuthorizationDenied()) {
    return err_json("Authorization was denied by the user.", "Run 'velocli auth' to authorize this client.");
  }
  switch (e.kind) {
    case K::VeloNotFound:
      return err_json("Velo Office installation not found.",
                      "Install Velo Office or set VELOCLI_PATH environment variable.");
    case K::Command:
      return err_json(e.text,
                      "Check the command name and arguments. Use 'velocli schema' to see available commands.");
    case K::Message: {
      // Its keys in ascending order, as every generic value prints.
      std::string line = "{\"data\":" + GenericJSON(e.details).value_or("null") + ",\"error\":{\"message\":";
      appendText(line, e.text);
      line += ",\"suggestion\":";
      appendText(line, e.suggestion);
      line += "},\"ok\":false}";
      writeLine(stderr, {line});
      return;
    }
    default:
      return err_json(e.Text(), "Run 'velocli doctor' to diagnose the issue.");
  }
}

std::string dry_run_envelope(std::string_view backend, std::optional<std::string_view> payload) {
  size_t scriptLen = 0;
  if (payload) scriptLen = GenericJSON(*payload).value_or(std::string(*payload)).size();
  std::string out = "{\"backend\":";
  appendText(out, backend);
  out += ",\"dry_run\":true,\"ok\":true,\"script_len\":" + std::to_string(scriptLen) + "}";
  return out;
}

}  // namespace velocli::cli

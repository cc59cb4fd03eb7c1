#include "velocli/cli/envelope.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/utf8.h"

namespace velocli::cli {

namespace {

constexpr size_t kMaxNesting = 127;  // levels of arrays and objects a value may hold

// nestedTooDeep reports arrays and objects nested more than kMaxNesting levels (strings skipped).
bool nestedTooDeep(std::string_view s) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// appendText writes a JSON string with only the escapes JSON requires; all else as it is (invalid
// UTF-8 becomes U+FFFD).
void appendText(std::string& out, std::string_view raw) {
  const std::string valid = base::utf8::Valid(raw) ? std::string() : base::utf8::ToValid(raw);
  const std::string_view s = valid.empty() ? raw : std::string_view(valid);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += base::Sprintf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// appendGeneric writes a parsed value; nlohmann::json keeps object members sorted by key.
void appendGeneric(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      base::json::AppendFloat(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendText(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendGeneric(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendText(out, it.key());
        out.push_back(':');
        appendGeneric(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
  }
}

void writeLine(std::FILE* f, std::string line) {
  line.push_back('\n');
  // What a closed or full stream does to the line is not the command's failure.
  (void)std::fwrite(line.data(), 1, line.size(), f);
  (void)std::fflush(f);
}

}  // namespace

std::optional<std::string> GenericJSON(std::string_view text) {
  if (nestedTooDeep(text)) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v) return std::nullopt;
  std::string out;
  appendGeneric(out, *v);
  return out;
}

void ok_json(std::string_view encoded_data) {
  std::string line;
  line.reserve(encoded_data.size() + 22);
  line += "{\"ok\":true,\"data\":";
  line += encoded_data;
  line += "}";
  writeLine(stdout, std::move(line));
}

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
  writeLine(stderr, std::move(line));
}

void err_json(const error::VeloCliError& e) {
  using K = error::VeloCliError::Kind;
  switch (e.kind) {
    case K::VeloNotFound:
      return err_json("Velo Office installation not found.",
                      "Install Velo Office or set VELOCLI_PATH environment variable.");
    case K::AuthorizationDenied:
      return err_json("Authorization was denied by the user.",
                      "Run 'velocli auth' to authorize this client.");
    case K::Command:
      return err_json(
          e.text, "Check the command name and arguments. Use 'velocli schema' to see available commands.");
    case K::Message: {
      // Its keys in ascending order, as every generic value prints.
      std::string line = "{\"data\":" + GenericJSON(e.details).value_or("null") + ",\"error\":{\"message\":";
      appendText(line, e.text);
      line += ",\"suggestion\":";
      appendText(line, e.suggestion);
      line += "},\"ok\":false}";
      writeLine(stderr, std::move(line));
      return;
    }
    default:
      return err_json(e.Text(), "Run 'velocli doctor' to diagnose the issue.");
  }
}

}  // namespace velocli::cli

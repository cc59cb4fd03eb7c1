#include "velocli/cli/envelope.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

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

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

// appendGeneric writes one valid JSON value as a generic value prints it, in one walk over its text
// (no document is built): object members sorted by key, the last of a repeated key kept, strings
// with only the escapes JSON requires, other tokens as they are.
void appendGeneric(std::string& out, std::string_view raw) {
  raw = skipSpace(raw);
  if (raw.empty()) return;
  switch (raw[0]) {
    case '{': {
      auto members = base::json::Members(raw);
      if (!members) return;  // validated before: cannot happen
      std::vector<size_t> order(members->size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t x, size_t y) { return (*members)[x].key < (*members)[y].key; });
      out.push_back('{');
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        const auto& m = (*members)[order[k]];
        if (k + 1 < order.size() && (*members)[order[k + 1]].key == m.key) continue;  // a later one wins
        if (!first) out.push_back(',');
        first = false;
        appendText(out, m.key);
        out.push_back(':');
        appendGeneric(out, m.value);
      }
      out.push_back('}');
      return;
    }
    case '[': {
      out.push_back('[');
      std::string_view rest = skipSpace(raw.substr(1));
      bool first = true;
      while (!rest.empty() && rest[0] != ']') {
        size_t end = 0;
        auto v = base::json::FirstValue(rest, &end);
        if (!v) return;
        if (!first) out.push_back(',');
        first = false;
        appendGeneric(out, *v);
        rest = skipSpace(rest.substr(end));
        if (!rest.empty() && rest[0] == ',') rest = skipSpace(rest.substr(1));
      }
      out.push_back(']');
      return;
    }
    case '"': {
      auto text = base::json::Unquote(raw);
      appendText(out, text ? *text : std::string());
      return;
    }
    default:
      out.append(raw);  // a number, true, false or null, as written
  }
}

// writeLine writes the parts and a line feed as one line, without joining them first.
void writeLine(std::FILE* f, std::initializer_list<std::string_view> parts) {
  // What a closed or full stream does to the line is not the command's failure.
  for (std::string_view p : parts) (void)std::fwrite(p.data(), 1, p.size(), f);
  (void)std::fputc('\n', f);
  (void)std::fflush(f);
}

}  // namespace

std::optional<std::string> GenericJSON(std::string_view text) {
  if (nestedTooDeep(text) || base::json::Valid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  appendGeneric(out, text);
  return out;
}

void ok_json(std::string_view encoded_data) {
  writeLine(stdout, {"{\"ok\":true,\"data\":", encoded_data, "}"});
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
  writeLine(stderr, {line});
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
      writeLine(stderr, {line});
      return;
    }
    default:
      return err_json(e.Text(), "Run 'velocli doctor' to diagnose the issue.");
  }
}

}  // namespace velocli::cli

#include "rer-over/ollmagent/agents/json_repair.h"

#include <cctype>
#include <vector>

#include "base/json.h"

namespace rer_over::ollmagent::agents {

namespace {

void trimTrailingSpace(std::string& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// objectState follows where an object is: expecting a key, after a key, expecting a value, after a
// value. Arrays only need "after value" to know a comma is dangling.
enum class slot { Key, Colon, Value, AfterValue };

}  // namespace

base::Result<std::string> RepairJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::vector<char> stack;  // '{' or '['
  std::vector<slot> slots;  // one per open container
  bool inString = false;
  bool escape = false;
  auto valueDone = [&] {
    if (!slots.empty()) slots.back() = slot::AfterValue;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
        if (!slots.empty() && stack.back() == '{' && slots.back() == slot::Key) {
          slots.back() = slot::Colon;
        } else {
          valueDone();
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        stack.push_back(c);
        slots.push_back(c == '{' ? slot::Key : slot::Value);
        out += c;
        break;
      case '}':
      case ']': {
        if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) {
          return std::unexpected(base::New("json repair: unbalanced brackets"));
        }
        trimTrailingSpace(out);
        if (!out.empty() && out.back() == ',') {
          out.pop_back();
          trimTrailingSpace(out);
        }
        stack.pop_back();
        slots.pop_back();
        out += c;
        valueDone();
        break;
      }
      case ':':
        if (!slots.empty() && stack.back() == '{') slots.back() = slot::Value;
        out += c;
        break;
      case ',':
        if (!slots.empty()) slots.back() = stack.back() == '{' ? slot::Key : slot::Value;
        out += c;
        break;
      default:
        out += c;
        if (!std::isspace(static_cast<unsigned char>(c)) && !slots.empty() && slots.back() == slot::Value) {
          slots.back() = slot::AfterValue;
        }
        break;
    }
  }
  if (inString) {
    if (escape) out.pop_back();
    out += '"';
    if (!slots.empty() && stack.back() == '{' && slots.back() == slot::Key) {
      slots.back() = slot::Colon;
    } else {
      valueDone();
    }
  }
  while (!stack.empty()) {
    trimTrailingSpace(out);
    if (!out.empty() && out.back() == ',') out.pop_back();
    if (stack.back() == '{') {
      if (slots.back() == slot::Colon)
        out += ":null";
      else if (slots.back() == slot::Value && !out.empty() && out.back() == ':')
        out += "null";
    }
    out += stack.back() == '{' ? '}' : ']';
    stack.pop_back();
    slots.pop_back();
  }
  trimTrailingSpace(out);
  if (!out.empty() && out.back() == ',') out.pop_back();
  if (base::Error err = base::json::Valid(out)) return std::unexpected(err);
  return out;
}

}  // namespace rer_over::ollmagent::agents

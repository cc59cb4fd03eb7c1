#include "rer-over/ollmagent/agents/json_repair.h"

#include <cctype>
#include <vector>

#include "base/json.h"

namespace rer_over::ollmagent::agents {

namespace {

void trimTrailingSpace(std::string& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// validEscape: the characters a JSON backslash may precede.
bool validEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'u':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> RepairJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::vector<char> stack;  // '{' or '['
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // An escape: kept when it is one, else the backslash stands for itself. A backslash that
        // ends the text is a cut string, refused below.
        if (i + 1 < text.size() && validEscape(text[i + 1])) {
          out += c;
          out += text[++i];
        } else if (i + 1 < text.size()) {
          out += "\\\\";
        } else {
          out += c;
        }
      } else if (c == '"') {
        out += c;
        inString = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // A raw control character (a line break the model did not escape) is escaped.
        switch (c) {
          case '\n':
            out += "\\n";
            continue;
          case '\r':
            out += "\\r";
            continue;
          case '\t':
            out += "\\t";
            continue;
          default:
            break;
        }
        constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[(c >> 4) & 0xf];
        out += hex[c & 0xf];
      } else {
        out += c;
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
        out += c;
        break;
      }
      default:
        out += c;
        break;
    }
  }
  if (inString || !stack.empty()) {
    return std::unexpected(base::New("json repair: the text ends inside a value"));
  }
  trimTrailingSpace(out);
  if (base::Error err = base::json::Valid(out)) return std::unexpected(err);
  return out;
}

}  // namespace rer_over::ollmagent::agents

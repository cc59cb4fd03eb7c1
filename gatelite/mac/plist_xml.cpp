#include "gatelite/mac/plist_xml.h"

#include <cstdint>

namespace gatelite::mac {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// unescape resolves the five named entities and numeric references; false on a broken one.
bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return false;
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      uint32_t cp = 0;
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return false;
      for (const char d : digits) {
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          return false;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (cp > 0x10FFFF) return false;
      appendUtf8(out, cp);
    } else {
      return false;
    }
    i = semi;
  }
  return true;
}

// A cursor over the markup: tags and the text between them, comments and declarations skipped.
class Scanner {
 public:
  explicit Scanner(std::string_view xml) : xml_(xml) {}

  // nextTag moves past the next tag and gives its name ("dict", "/dict", "string/"), the text
  // before it in text. False at the end or on broken markup.
  bool nextTag(std::string& name, std::string_view& text) {
    for (;;) {
      const size_t open = xml_.find('<', at_);
      if (open == std::string_view::npos) return false;
      text = xml_.substr(at_, open - at_);
      if (xml_.compare(open, 4, "<!--") == 0) {
        const size_t end = xml_.find("-->", open + 4);
        if (end == std::string_view::npos) return false;
        at_ = end + 3;
        continue;
      }
      const size_t close = xml_.find('>', open);
      if (close == std::string_view::npos) return false;
      at_ = close + 1;
      std::string_view inner = xml_.substr(open + 1, close - open - 1);
      if (!inner.empty() && (inner[0] == '?' || inner[0] == '!')) continue;
      const bool selfClosing = !inner.empty() && inner.back() == '/';
      if (selfClosing) inner.remove_suffix(1);
      const size_t space = inner.find_first_of(" \t\r\n");
      name = std::string(inner.substr(0, space));
      if (selfClosing) name += '/';
      return true;
    }
  }

 private:
  std::string_view xml_;
  size_t at_ = 0;
};

// skipValue moves past the value whose opening tag was name (nested containers included).
bool skipValue(Scanner& scanner, const std::string& name) {
  if (name.empty() || name.back() == '/') return true;
  int depth = 1;
  std::string tag;
  std::string_view text;
  while (depth > 0) {
    if (!scanner.nextTag(tag, text)) return false;
    if (tag.empty() || tag.back() == '/') continue;
    if (tag[0] == '/') {
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace

std::string encodePlistXml(const Dictionary& dictionary) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : dictionary) {
    out += "\t<key>";
    appendEscaped(out, key);
    out += "</key>\n\t<string>";
    appendEscaped(out, value);
    out += "</string>\n";
  }
  out += "</dict>\n</plist>\n";
  return out;
}

std::optional<Dictionary> decodePlistXml(std::string_view xml) {
  Scanner scanner(xml);
  std::string tag;
  std::string_view text;
  // The first element inside <plist> must be the dictionary.
  do {
    if (!scanner.nextTag(tag, text)) return std::nullopt;
  } while (tag == "plist");
  if (tag == "dict/") return Dictionary{};
  if (tag != "dict") return std::nullopt;
  Dictionary dictionary;
  for (;;) {
    if (!scanner.nextTag(tag, text)) return std::nullopt;
    if (tag == "/dict") return dictionary;
    if (tag != "key") return std::nullopt;
    if (!scanner.nextTag(tag, text) || tag != "/key") return std::nullopt;
    std::string key;
    if (!unescape(text, key)) return std::nullopt;
    if (!scanner.nextTag(tag, text)) return std::nullopt;
    if (tag == "string/") {
      dictionary[key] = "";
    } else if (tag == "string") {
      if (!scanner.nextTag(tag, text) || tag != "/string") return std::nullopt;
      std::string value;
      if (!unescape(text, value)) return std::nullopt;
      dictionary[key] = std::move(value);
    } else if (!skipValue(scanner, tag)) {
      return std::nullopt;
    }
  }
}

}  // namespace gatelite::mac

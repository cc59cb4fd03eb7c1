#include "adk/extagent/argparse/args_parser.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/utf8.h"

namespace adk::extagent::common {

namespace internal {

namespace {

int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char32_t decodeUnicodeHex(const uint8_t hex[4]) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<char32_t>(hexDigit(hex[i]));
  // Each escape stands alone: half of a surrogate pair is no character.
  if (v >= 0xD800 && v <= 0xDFFF) return base::utf8::RuneError;
  return v;
}

void moveBuffered(std::string& buf, std::string& out) {
  out += buf;
  buf.clear();
}

}  // namespace

std::string jsonStreamParser::feed(streamHandler& h, std::string_view fragment) {
  std::string out;
  size_t i = 0;
  while (i < fragment.size() && !done_) {
    char32_t c;
    const unsigned char b = static_cast<unsigned char>(fragment[i]);
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      const auto d = base::utf8::DecodeRune(fragment.substr(i));
      c = d.rune;
      i += d.size;
    }
    switch (state_) {
      case 0:
        if (c == '{') state_ = 1;
        break;
      case 1:
        if (c == '"') {
          keyBuf_.clear();
          state_ = 2;
        } else if (c == '}') {
          doFlush(h, out);
        }
        break;
      case 2:
        if (inEscape_) {
          inEscape_ = false;
          base::utf8::AppendRune(keyBuf_, c);
        } else if (c == '\\') {
          inEscape_ = true;
        } else if (c == '"') {
          curField_ = keyBuf_;
          state_ = 3;
        } else {
          base::utf8::AppendRune(keyBuf_, c);
        }
        break;
      case 3:
        if (c == ':') state_ = 4;
        break;
      case 4:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (c == '"') {
          state_ = 5;
          inEscape_ = false;
          inUnicode_ = false;
          if (h.shouldFlushOnStringStart(curField_)) doFlush(h, out);
        } else {
          nestDepth_ = (c == '{' || c == '[') ? 1 : 0;
          nestInStr_ = false;
          state_ = 6;
        }
        break;
      case 5:
        stringChar(h, c, out);
        break;
      case 6:
        if (nestInStr_) {
          if (inEscape_) {
            inEscape_ = false;
          } else if (c == '\\') {
            inEscape_ = true;
          } else if (c == '"') {
            nestInStr_ = false;
          }
        } else if (c == '"') {
          nestInStr_ = true;
        } else if (c == ',' && nestDepth_ == 0) {
          state_ = 1;
        } else if (c == '{' || c == '[') {
          ++nestDepth_;
        } else if (c == ']') {
          if (nestDepth_ > 0) --nestDepth_;
        } else if (c == '}') {
          if (nestDepth_ > 0) {
            --nestDepth_;
          } else {
            doFlush(h, out);
          }
        }
        break;
      case 7:
        if (c == ',') {
          state_ = 1;
        } else if (c == '}') {
          doFlush(h, out);
        }
        break;
      default:
        break;
    }
  }
  return out;
}

void jsonStreamParser::doFlush(streamHandler& h, std::string& out) {
  // At a string's start or end the object goes on; anywhere else the object has just closed.
  if (state_ != 5) done_ = true;
  if (!h.isStarted()) h.flush(out);
}

void jsonStreamParser::stringChar(streamHandler& h, char32_t c, std::string& out) {
  if (inUnicode_) {
    unicodeHex_[unicodeIdx_++] = static_cast<uint8_t>(c & 0xFF);
    if (unicodeIdx_ == 4) {
      inUnicode_ = false;
      h.emitRune(curField_, decodeUnicodeHex(unicodeHex_), out);
    }
    return;
  }
  if (inEscape_) {
    inEscape_ = false;
    switch (c) {
      case '"':
      case '/':
      case '\\':
        h.emitRune(curField_, c, out);
        break;
      case 'b':
        h.emitRune(curField_, '\b', out);
        break;
      case 'f':
        h.emitRune(curField_, '\f', out);
        break;
      case 'n':
        h.emitRune(curField_, '\n', out);
        break;
      case 'r':
        h.emitRune(curField_, '\r', out);
        break;
      case 't':
        h.emitRune(curField_, '\t', out);
        break;
      case 'u':
        inUnicode_ = true;
        unicodeIdx_ = 0;
        break;
      default:
        break;  // an unknown escape is dropped with its backslash
    }
    return;
  }
  if (c == '"') {
    if (h.shouldFlushOnStringEnd(curField_)) doFlush(h, out);
    curField_.clear();
    state_ = 7;
    return;
  }
  if (c == '\\') {
    inEscape_ = true;
    return;
  }
  h.emitRune(curField_, c, out);
}

// execCodeHandler

void execCodeHandler::emitRune(std::string_view key, char32_t r, std::string& out) {
  if (key == "code") {
    base::utf8::AppendRune(started ? out : codeBuf, r);
  } else if (key == "brief") {
    base::utf8::AppendRune(briefBuf, r);
  }
}

void execCodeHandler::flush(std::string& out) {
  started = true;
  brief = briefBuf;
  codeBeforeBrief = !codeBuf.empty();
  moveBuffered(codeBuf, out);
}

// fileToolHandler

void fileToolHandler::emitRune(std::string_view key, char32_t r, std::string& out) {
  if (key == "content") {
    base::utf8::AppendRune(started ? out : contentBuf, r);
  } else if (key == "path") {
    base::utf8::AppendRune(pathBuf, r);
  } else if (key == "brief") {
    base::utf8::AppendRune(briefBuf, r);
  } else if (key == "action") {
    base::utf8::AppendRune(actionBuf, r);
  }
}

bool fileToolHandler::shouldFlushOnStringEnd(std::string_view key) {
  if (key == "action") {
    actionIsWrite = actionBuf == "write" || actionBuf == "append";
    actionKnown = true;
  }
  return false;
}

bool fileToolHandler::shouldFlushOnStringStart(std::string_view key) {
  if (key != "content") return false;
  contentSeen = true;
  return !started && (!actionKnown || actionIsWrite);
}

void fileToolHandler::flush(std::string& out) {
  if (actionKnown && !actionIsWrite) {
    started = true;  // a read-like call shows no preview
    return;
  }
  if (!contentSeen) return;
  started = true;
  pendingStart = FileArgsStartPayload{.Path = pathBuf, .Mode = actionBuf, .Brief = briefBuf};
  moveBuffered(contentBuf, out);
}

// createPlanHandler

namespace {
bool isStreamingPlanAction(std::string_view a) { return a.empty() || a == "submit" || a == "edit"; }
}  // namespace

void createPlanHandler::emitRune(std::string_view key, char32_t r, std::string& out) {
  if (key == "plan") {
    base::utf8::AppendRune(started ? out : planBuf, r);
  } else if (key == "name") {
    base::utf8::AppendRune(nameBuf, r);
  } else if (key == "action") {
    base::utf8::AppendRune(actionBuf, r);
  }
}

bool createPlanHandler::shouldStart() const {
  return actionKnown && !started && planSeen && actionStream && !nameBuf.empty();
}

bool createPlanHandler::shouldFlushOnStringEnd(std::string_view key) {
  if (key == "action") {
    actionStream = isStreamingPlanAction(actionBuf);
    actionKnown = true;
  }
  if (key == "action" || key == "name") return shouldStart();
  return false;
}

bool createPlanHandler::shouldFlushOnStringStart(std::string_view key) {
  if (key != "plan") return false;
  planSeen = true;
  return shouldStart();
}

void createPlanHandler::flush(std::string& out) {
  if (started || !planSeen || (actionKnown && !actionStream) || nameBuf.empty()) return;
  started = true;
  pendingStart =
      CreatePlanArgsStartPayload{.Action = actionBuf.empty() ? "submit" : actionBuf, .Name = nameBuf};
  moveBuffered(planBuf, out);
}

// widgetToolHandler

void widgetToolHandler::emitRune(std::string_view key, char32_t r, std::string& out) {
  if (key == "code") base::utf8::AppendRune(started ? out : codeBuf, r);
}

bool widgetToolHandler::shouldFlushOnStringStart(std::string_view key) {
  if (key != "code") return false;
  codeSeen = true;
  return !started;
}

void widgetToolHandler::flush(std::string& out) {
  started = true;
  if (!codeSeen) return;
  pendingStart = true;
  moveBuffered(codeBuf, out);
}

// wikiMemoryHandler

bool wikiMemoryHandler::lockContent(std::string_view key) {
  if (key != "content" && key != "new_content") return false;
  if (!onlyContentField.empty() && key != onlyContentField) return false;
  if (contentField.empty()) contentField = key;
  return key == contentField;
}

bool wikiMemoryHandler::editing() const { return actionBuf == "add" || actionBuf == "patch"; }

void wikiMemoryHandler::emitRune(std::string_view key, char32_t r, std::string& out) {
  if (key == "path") {
    base::utf8::AppendRune(pathBuf, r);
  } else if (key == "brief") {
    base::utf8::AppendRune(briefBuf, r);
  } else if (key == "action") {
    base::utf8::AppendRune(actionBuf, r);
  } else if (lockContent(key)) {
    base::utf8::AppendRune(started && editing() ? out : contentBuf, r);
  }
}

bool wikiMemoryHandler::shouldFlushOnStringStart(std::string_view key) {
  if (!lockContent(key)) return false;
  return !started && !pathBuf.empty() && !briefBuf.empty() && editing();
}

bool wikiMemoryHandler::shouldFlushOnStringEnd(std::string_view key) {
  if (started || !editing()) return false;
  if (key == "brief") return !pathBuf.empty() && !contentBuf.empty();
  if (key == "action") return !pathBuf.empty() && !briefBuf.empty() && !contentBuf.empty();
  if (key == "path") return !briefBuf.empty() && !contentBuf.empty();
  return false;
}

void wikiMemoryHandler::flush(std::string& out) {
  started = true;
  start = WikiMemoryStartPayload{.Action = actionBuf, .Path = pathBuf, .Brief = briefBuf};
  if (editing()) moveBuffered(contentBuf, out);
}

}  // namespace internal

ArgsParseResult ExecuteCodeArgsParser::Feed(std::string_view fragment) {
  ArgsParseResult r;
  r.CodeDelta = parser.feed(h, fragment);
  if (h.brief) {
    r.Brief = std::move(h.brief);
    h.brief.reset();
    r.CodeBeforeBrief = h.codeBeforeBrief;
  }
  h.codeBeforeBrief = false;
  return r;
}

FileArgsParseResult FileArgsParser::Feed(std::string_view fragment) {
  FileArgsParseResult r;
  r.ContentDelta = parser.feed(h, fragment);
  r.Start = std::move(h.pendingStart);
  h.pendingStart.reset();
  return r;
}

CreatePlanArgsParseResult CreatePlanArgsParser::Feed(std::string_view fragment) {
  CreatePlanArgsParseResult r;
  r.ContentDelta = parser.feed(h, fragment);
  r.Start = std::move(h.pendingStart);
  h.pendingStart.reset();
  return r;
}

WidgetArgsParseResult WidgetArgsParser::Feed(std::string_view fragment) {
  WidgetArgsParseResult r;
  r.ContentDelta = parser.feed(h, fragment);
  r.Start = h.pendingStart;
  h.pendingStart = false;
  return r;
}

WikiMemoryParseResult WikiMemoryArgsParser::Feed(std::string_view fragment) {
  WikiMemoryParseResult r;
  r.ContentDelta = parser.feed(h, fragment);
  r.Start = std::move(h.start);
  h.start.reset();
  return r;
}

WikiMemoryArgsParser NewWikiMemoryArgsParserForField(std::string field) {
  WikiMemoryArgsParser p;
  p.h.onlyContentField = std::move(field);
  return p;
}

base::Result<nlohmann::json> NormalizeWikiMemoryArgs(const nlohmann::json& args) {
  if (args.is_null()) return nlohmann::json();
  nlohmann::json out = args;
  if (!out.is_object()) return out;
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"new_content", "content"},
      {"old_content", "old_text"},
  };
  for (const auto& [primary, older] : kAliases) {
    const auto* p = base::json::FindMember(out, primary);
    const auto* o = base::json::FindMember(out, older);
    if (p) {
      if (!p->is_string()) return std::unexpected(base::New(base::Sprintf("%s 必须是字符串", primary)));
      if (o && (!o->is_string() || o->get_ref<const std::string&>() != p->get_ref<const std::string&>())) {
        return std::unexpected(
            base::New(base::Sprintf("%s 与兼容参数 %s 冲突，请只提供一个参数", primary, older)));
      }
      nlohmann::json value = *p;
      out[std::string(older)] = std::move(value);
    } else if (o && !o->is_string()) {
      return std::unexpected(base::New(base::Sprintf("%s 必须是字符串", primary)));
    }
  }
  const std::string action = base::json::TextMember(out, "action");
  if (action == "add" || action == "patch") {
    if (const auto* c = base::json::FindMember(out, "content"); !c || !c->is_string()) {
      return std::unexpected(
          base::New(base::Sprintf("%s 需要显式提供 new_content；patch 删除匹配文本时请传空字符串", action)));
    }
  }
  return out;
}

}  // namespace adk::extagent::common

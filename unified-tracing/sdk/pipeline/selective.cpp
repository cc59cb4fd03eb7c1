#include "base/fmt.h"
#include "base/overloaded.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {

namespace pcv = ::unified_tracing::sdk::conventions;

namespace {

constexpr size_t kToolOutputCap = 200000;
constexpr size_t kToolOutputHalf = 100000;
constexpr size_t kMinBase64Run = 100;
constexpr size_t kMaxImageSubtype = 20;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// dataURLMatchAt matches data:image/<subtype>;base64,<payload> at pos and gives its end.
std::optional<size_t> dataURLMatchAt(std::string_view t, size_t pos) {
  static constexpr std::string_view prefix = "data:image/";
  static constexpr std::string_view b64 = ";base64,";
  if (t.substr(pos, prefix.size()) != prefix) return std::nullopt;
  const size_t subStart = pos + prefix.size();
  const size_t semi = t.find(';', subStart);
  if (semi == std::string_view::npos) return std::nullopt;
  const size_t sub = semi - subStart;
  if (sub < 1 || sub > kMaxImageSubtype) return std::nullopt;
  if (t.substr(semi, b64.size()) != b64) return std::nullopt;
  size_t end = semi + b64.size();
  while (end < t.size() && isBase64Char(t[end])) ++end;
  if (end - (semi + b64.size()) < kMinBase64Run) return std::nullopt;
  return end;
}

bool maskedRole(const std::string& role) { return role == "user" || role == "assistant" || role == "tool"; }

template <class M>
base::Result<std::string> selectiveWrite(const std::vector<M>& msgs, const sanitize::Sanitizer* s,
                                         const std::set<std::string>& exempt) {
  if (msgs.empty()) return std::string();
  std::vector<M> copy = msgs;
  for (auto& m : copy) {
    bool flag = maskedRole(m.Role);
    if (m.Role == "tool" && exempt.contains(m.Name)) flag = false;
    if (m.Parts) m.Parts = internal::sanitizeParts(*m.Parts, flag, m.Role, s);
  }
  return pcv::Marshal(copy);
}

}  // namespace

std::string RedactBase64DataURLs(const std::string& text) {
  if (text.find(";base64,") == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  size_t pos = text.find("data:image/");
  while (pos != std::string::npos) {
    if (auto end = dataURLMatchAt(text, pos)) {
      const std::string_view match(text.data() + pos, *end - pos);
      const size_t comma = match.find(',');
      const int64_t n = static_cast<int64_t>(match.size() - comma);
      const std::string subtype(match.substr(11, match.find(';') - 11));
      out.append(text, copied, pos - copied);
      out += base::Sprintf("<image/%s base64 ~%dKB>", subtype, ((3 * n - 3) / 4) / 1024);
      copied = *end;
      pos = text.find("data:image/", *end);
    } else {
      pos = text.find("data:image/", pos + 1);
    }
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::pair<std::string, bool> CapToolOutputJSON(const std::string& text) {
  if (text.size() <= kToolOutputCap) return {text, false};
  // The join is marked; the head gives up the marker's bytes so the whole stays within the cap.
  const std::string_view marker = internal::CutMarker;
  std::string out = internal::truncateRunesToBytes(text, static_cast<int64_t>(kToolOutputHalf - marker.size()));
  out += marker;
  size_t tail = text.size() - kToolOutputHalf;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  out.append(text, tail, std::string::npos);
  return {std::move(out), true};
}

namespace internal {

pcv::JSONValue sanitizeAnyField(const pcv::JSONValue& v, const sanitize::Sanitizer* s) {
  if (s) {
    if (const auto* text = std::get_if<std::string>(&v)) return text->empty() ? *text : s->Sanitize(*text);
  }
  return v;
}

std::vector<pcv::Part> sanitizeParts(const std::vector<pcv::Part>& parts, bool flag, const std::string& role,
                                     const sanitize::Sanitizer* s) {
  if (parts.empty()) return parts;
  std::vector<pcv::Part> out = parts;
  const bool redactImages = role == "user" || role == "system";
  for (auto& part : out) {
    std::visit(base::Overloaded{
                   [&](pcv::TextPart& t) {
                     std::string c = t.Content;
                     if (flag && s && !c.empty()) c = s->Sanitize(c);
                     if (redactImages) c = RedactBase64DataURLs(c);
                     t = pcv::TextPart{.Type = "text", .Content = std::move(c)};
                   },
                   [&](pcv::ReasoningPart& t) {
                     if (!flag) return;
                     std::string c = t.Content;
                     if (s && !c.empty()) c = s->Sanitize(c);
                     t = pcv::ReasoningPart{.Type = "reasoning", .Content = std::move(c)};
                   },
                   [&](pcv::ToolCallRequestPart& t) {
                     if (!flag) return;
                     t = pcv::ToolCallRequestPart{
                         .Type = "tool_call", .ID = t.ID, .Name = t.Name, .Arguments = sanitizeAnyField(t.Arguments, s)};
                   },
                   [&](pcv::ToolCallResponsePart& t) {
                     if (!flag) return;
                     t = pcv::ToolCallResponsePart{
                         .Type = "tool_call_response", .ID = t.ID, .Response = sanitizeAnyField(t.Response, s)};
                   },
                   [](auto&) {},
               },
               part);
  }
  return out;
}

base::Result<std::string> encodeInputMessagesSelective(const pcv::InputMessages& msgs, const sanitize::Sanitizer* s,
                                                       const std::set<std::string>& exempt) {
  return selectiveWrite(msgs, s, exempt);
}

base::Result<std::string> encodeOutputMessagesSelective(const pcv::OutputMessages& msgs, const sanitize::Sanitizer* s,
                                                        const std::set<std::string>& exempt) {
  return selectiveWrite(msgs, s, exempt);
}

}  // namespace internal
}  // namespace unified_tracing::sdk::pipeline

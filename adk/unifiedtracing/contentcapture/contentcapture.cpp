#include "adk/unifiedtracing/contentcapture/contentcapture.h"

#include <algorithm>
#include <map>
#include <variant>

#include "base/fmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace adk::unifiedtracing::contentcapture {

namespace pipeline = ::unified_tracing::sdk::pipeline;

namespace {

const std::string kContentMember = "content";
const std::string kPartsMember = "parts";

// capturedValue is a decoded JSON value whose numbers keep their literal text and whose object
// members are held sorted by key, as the capture writes them.
struct capturedValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  std::string text;  // a string's content, a number's or a literal's text
  std::vector<capturedValue> items;
  std::map<std::string, capturedValue> members;
};

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// decodeCaptured reads one value already checked valid.
base::Result<capturedValue> decodeCaptured(std::string_view raw) {
  raw = trimJSONSpace(raw);
  capturedValue v;
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "object") {
    v.kind = capturedValue::Kind::Object;
    auto members = base::json::Members(raw);
    if (!members) return std::unexpected(members.error());
    for (const auto& m : *members) {
      auto inner = decodeCaptured(m.value);
      if (!inner) return inner;
      v.members.insert_or_assign(m.key, std::move(*inner));  // a repeated key keeps its last value
    }
  } else if (kind == "array") {
    v.kind = capturedValue::Kind::Array;
    size_t pos = 1;
    while (true) {
      std::string_view rest = trimJSONSpace(raw.substr(pos));
      if (rest.empty() || rest.front() == ']') break;
      pos = raw.size() - rest.size();
      size_t end = 0;
      auto first = base::json::FirstValue(raw.substr(pos), &end);
      if (!first) return std::unexpected(first.error());
      auto inner = decodeCaptured(*first);
      if (!inner) return inner;
      v.items.push_back(std::move(*inner));
      pos += end;
      rest = trimJSONSpace(raw.substr(pos));
      if (rest.empty() || rest.front() != ',') break;
      pos = raw.size() - rest.size() + 1;
    }
  } else if (kind == "string") {
    v.kind = capturedValue::Kind::String;
    auto s = base::json::Unquote(raw);
    if (!s) return std::unexpected(s.error());
    v.text = std::move(*s);
  } else if (kind == "number") {
    v.kind = capturedValue::Kind::Number;
    v.text = std::string(raw);
  } else {
    v.kind = raw == "null" ? capturedValue::Kind::Null : capturedValue::Kind::Bool;
    v.text = std::string(raw);
  }
  return v;
}

base::Result<capturedValue> parseCaptured(std::string_view raw) {
  if (auto err = base::json::Valid(raw)) return std::unexpected(err);
  return decodeCaptured(raw);
}

void writeCaptured(base::json::Writer& w, const capturedValue& v) {
  switch (v.kind) {
    case capturedValue::Kind::String:
      w.String(v.text);
      break;
    case capturedValue::Kind::Array:
      w.BeginArray();
      for (const auto& e : v.items) writeCaptured(w, e);
      w.EndArray();
      break;
    case capturedValue::Kind::Object:
      w.BeginObject();
      for (const auto& [k, e] : v.members) {
        w.Key(k);
        writeCaptured(w, e);
      }
      w.EndObject();
      break;
    default:
      w.RawValue(v.text);
  }
}

std::string encodeCaptured(const capturedValue& v) {
  base::json::Writer w;
  writeCaptured(w, v);
  return w.Take();
}

const std::string* textOf(const capturedValue& obj, const std::string& key) {
  auto it = obj.members.find(key);
  if (it == obj.members.end() || it->second.kind != capturedValue::Kind::String) return nullptr;
  return &it->second.text;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

std::string base64Placeholder(const std::string& mime, int64_t n) {
  return base::Sprintf("<%s base64 ~%dKB>", mime, n * 3 / 4096);
}

bool isMimeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}
bool isBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// dataURLAt matches a data URL at pos: its end, the mime type and the payload's length.
struct dataURLMatch {
  size_t end = 0;
  std::string mime;
  int64_t payload = 0;
};
std::optional<dataURLMatch> dataURLAt(std::string_view t, size_t pos) {
  size_t i = pos + 5;  // after "data:"
  const size_t typeStart = i;
  while (i < t.size() && isMimeChar(t[i])) ++i;
  if (i == typeStart || i >= t.size() || t[i] != '/') return std::nullopt;
  const size_t subStart = ++i;
  while (i < t.size() && isMimeChar(t[i])) ++i;
  if (i == subStart) return std::nullopt;
  const std::string_view mime = t.substr(typeStart, i - typeStart);
  constexpr std::string_view marker = ";base64,";
  if (t.substr(i, marker.size()) != marker) return std::nullopt;
  i += marker.size();
  const size_t payloadStart = i;
  while (i < t.size() && isBase64Alphabet(t[i])) ++i;
  if (i - payloadStart < 100) return std::nullopt;
  return dataURLMatch{i, std::string(mime), static_cast<int64_t>(i - payloadStart)};
}

std::string captureText(const base::Context& ctx, const std::string& text, bool sanitize,
                        const SpanCaptureOptions& opts) {
  std::string out = RedactBase64DataURLs(text);
  if (sanitize) out = SanitizeText(ctx, out, opts.Sanitizer.get());
  return out;
}

void captureValue(const base::Context& ctx, capturedValue& v, bool sanitize, const SpanCaptureOptions& opts) {
  switch (v.kind) {
    case capturedValue::Kind::String:
      v.text = captureText(ctx, v.text, sanitize, opts);
      break;
    case capturedValue::Kind::Number:
      if (sanitize) {
        std::string masked = SanitizeText(ctx, v.text, opts.Sanitizer.get());
        if (masked != v.text) {
          v.kind = capturedValue::Kind::String;
          v.text = std::move(masked);
        }
      }
      break;
    case capturedValue::Kind::Array:
      for (auto& e : v.items) captureValue(ctx, e, sanitize, opts);
      break;
    case capturedValue::Kind::Object:
      for (auto& [k, e] : v.members) captureValue(ctx, e, sanitize, opts);
      break;
    default:
      break;
  }
}

void capturePart(const base::Context& ctx, capturedValue& part, const std::string& toolName, bool sanitize,
                 const std::map<std::string, std::string>& callNames, const SpanCaptureOptions& opts) {
  const std::string* typ = textOf(part, "type");
  const std::string type = typ ? *typ : std::string();
  if (type == "blob") {
    auto it = part.members.find(kContentMember);
    if (it != part.members.end() && it->second.kind == capturedValue::Kind::String &&
        !it->second.text.empty()) {
      const std::string* mime = textOf(part, "mime_type");
      it->second.text = base64Placeholder(mime && !mime->empty() ? *mime : "blob",
                                          static_cast<int64_t>(it->second.text.size()));
    }
  } else if (type == "tool_call" || type == "server_tool_call") {
    const std::string* name = textOf(part, "name");
    if (sanitize && name && opts.skipToolInput(*name)) sanitize = false;
  } else if (type == "tool_call_response" || type == "server_tool_call_response") {
    std::string name = toolName;
    if (name.empty()) {
      if (const std::string* id = textOf(part, "id")) {
        auto it = callNames.find(*id);
        if (it != callNames.end()) name = it->second;
      }
    }
    if (sanitize && opts.skipToolOutput(name)) sanitize = false;
  }
  for (auto& [k, e] : part.members) {
    if (k == "id" || k == "name" || k == "type" || k == "modality" || k == "mime_type") continue;
    captureValue(ctx, e, sanitize, opts);
  }
}

std::vector<otel::Attribute> processOrBudget(const std::string& key, const std::string& text,
                                             const SpanCaptureOptions& opts) {
  if (opts.EncryptEnabled && !opts.Encryptor) return {};
  pipeline::Stage stages = pipeline::StageNone;
  if (opts.CompressEnabled) stages |= pipeline::StageCompress;
  if (opts.EncryptEnabled) stages |= pipeline::StageEncrypt;
  if (stages == pipeline::StageNone) return BudgetTextAttributes(key, text, opts.MaxCaptureChars);
  auto p = pipeline::NewProcessor({pipeline::WithEncryptor(opts.Encryptor)});
  otel::Attribute attr = pipeline::Encode(p.get(), key, text, opts.UserID, stages);
  // Content that was to be sealed never goes out readable.
  if (opts.EncryptEnabled && !attr.Key.ends_with(".s")) return {};
  return {std::move(attr)};
}

std::vector<otel::Attribute> messageAttributes(const base::Context& ctx, const std::string& key,
                                               const base::Result<std::string>& encoded,
                                               const SpanCaptureOptions& opts) {
  if (!encoded) return {};
  auto list = parseCaptured(*encoded);
  if (!list || list->kind != capturedValue::Kind::Array) return {};
  std::map<std::string, std::string> callNames;
  for (const auto& m : list->items) {
    auto parts = m.members.find(kPartsMember);
    if (parts == m.members.end()) continue;
    for (const auto& p : parts->second.items) {
      const std::string* type = textOf(p, "type");
      if (!type || (*type != "tool_call" && *type != "server_tool_call")) continue;
      const std::string* id = textOf(p, "id");
      const std::string* name = textOf(p, "name");
      if (id && name && !id->empty() && !name->empty()) callNames[*id] = *name;
    }
  }
  for (auto& m : list->items) {
    if (m.kind != capturedValue::Kind::Object) continue;
    const std::string* role = textOf(m, "role");
    const std::string* name = textOf(m, "name");
    const bool sanitize = opts.sanitizeRole(role ? *role : std::string());
    auto parts = m.members.find(kPartsMember);
    if (parts == m.members.end()) continue;
    for (auto& p : parts->second.items) {
      if (p.kind == capturedValue::Kind::Object)
        capturePart(ctx, p, name ? *name : std::string(), sanitize, callNames, opts);
    }
  }
  return processOrBudget(key, encodeCaptured(*list), opts);
}

std::string captureToolText(const base::Context& ctx, const std::string& text, bool sanitize,
                            const SpanCaptureOptions& opts) {
  if (auto v = parseCaptured(text)) {
    captureValue(ctx, *v, sanitize, opts);
    return encodeCaptured(*v);
  }
  return captureText(ctx, text, sanitize, opts);
}

class textSanitizer final : public Sanitizer {
 public:
  explicit textSanitizer(::unified_tracing::sdk::sanitize::SanitizerPtr s) : s_(std::move(s)) {}
  std::string Sanitize(const base::Context&, std::string_view text) const override {
    return s_->Sanitize(text);
  }

 private:
  ::unified_tracing::sdk::sanitize::SanitizerPtr s_;
};

}  // namespace

SanitizerPtr FromTextSanitizer(::unified_tracing::sdk::sanitize::SanitizerPtr s) {
  if (!s) return nullptr;
  return std::make_shared<textSanitizer>(std::move(s));
}

base::Error SpanCaptureOptions::Validate() const {
  if (EncryptEnabled && !Encryptor) return base::New("contentcapture: EncryptEnabled requires an Encryptor");
  return {};
}

bool SpanCaptureOptions::sanitizeRole(std::string_view role) const {
  if (SanitizeRoles)
    return std::find(SanitizeRoles->begin(), SanitizeRoles->end(), role) != SanitizeRoles->end();
  return role == "user" || role == "assistant" || role == "tool";
}

bool SpanCaptureOptions::skipToolInput(std::string_view name) const {
  return listed(SkipSanitizeToolInputs, name);
}
bool SpanCaptureOptions::skipToolOutput(std::string_view name) const {
  return listed(SkipSanitizeToolOutputs, name);
}

std::vector<otel::Attribute> InputMessagesAttributes(const base::Context& ctx,
                                                     const conventions::InputMessages& msgs,
                                                     const SpanCaptureOptions& opts) {
  if (!opts.CaptureInput || msgs.empty()) return {};
  return messageAttributes(ctx, "gen_ai.input.messages", conventions::Marshal(msgs), opts);
}

std::vector<otel::Attribute> OutputMessagesAttributes(const base::Context& ctx,
                                                      const conventions::OutputMessages& msgs,
                                                      const SpanCaptureOptions& opts) {
  if (!opts.CaptureOutput || msgs.empty()) return {};
  return messageAttributes(ctx, "gen_ai.output.messages", conventions::Marshal(msgs), opts);
}

std::vector<otel::Attribute> ToolInputAttributes(const base::Context& ctx, const std::string& arguments,
                                                 bool skipSanitize, const SpanCaptureOptions& opts) {
  if (!opts.CaptureInput || arguments.empty()) return {};
  return processOrBudget("gen_ai.tool.input", captureToolText(ctx, arguments, !skipSanitize, opts), opts);
}

std::vector<otel::Attribute> ToolOutputAttributes(const base::Context& ctx, const std::string& result,
                                                  bool skipSanitize, const SpanCaptureOptions& opts) {
  if (!opts.CaptureOutput || result.empty()) return {};
  return processOrBudget("gen_ai.tool.output", captureToolText(ctx, result, !skipSanitize, opts), opts);
}

std::vector<otel::Attribute> NamedToolInputAttributes(const base::Context& ctx, const std::string& toolName,
                                                      const std::string& arguments,
                                                      const SpanCaptureOptions& opts) {
  return ToolInputAttributes(ctx, arguments, opts.skipToolInput(toolName), opts);
}

std::vector<otel::Attribute> NamedToolOutputAttributes(const base::Context& ctx, const std::string& toolName,
                                                       const std::string& result,
                                                       const SpanCaptureOptions& opts) {
  return ToolOutputAttributes(ctx, result, opts.skipToolOutput(toolName), opts);
}

std::vector<otel::Attribute> BudgetTextAttributes(const std::string& key, const std::string& text,
                                                  int64_t budget) {
  // Characters as decoded UTF-8: an invalid byte counts as one.
  int64_t n = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size();) {
    if (budget > 0 && n == budget) cut = i;
    i += std::max<size_t>(1, base::utf8::DecodeRune(std::string_view(text).substr(i)).size);
    ++n;
  }
  if (budget <= 0 || n <= budget) return {otel::StringAttribute(key, text)};
  namespace enc = rer_over::pkg::encrypt;
  return {otel::StringAttribute(key + ".preview", text.substr(0, cut)),
          otel::StringAttribute(key + ".sha256", enc::HexEncode(enc::SHA256(text))),
          otel::Int64Attribute(key + ".chars", n)};
}

std::string RedactBase64DataURLs(const std::string& text) {
  if (text.find(";base64,") == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  for (size_t pos = text.find("data:"); pos != std::string::npos;) {
    if (auto m = dataURLAt(text, pos)) {
      out.append(text, copied, pos - copied);
      out += base64Placeholder(m->mime, m->payload);
      copied = m->end;
      pos = text.find("data:", m->end);
    } else {
      pos = text.find("data:", pos + 1);
    }
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string SanitizeText(const base::Context& ctx, const std::string& text, const Sanitizer* s) {
  if (!s || text.empty()) return text;
  return s->Sanitize(ctx, text);
}

}  // namespace adk::unifiedtracing::contentcapture

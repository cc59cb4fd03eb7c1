#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/message_copy.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/kept_heap.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/tool_texts.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace rer_over::ollmagent::llm {

std::string_view String(Role r) {
  switch (r) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::System:
      return "system";
    case Role::Tool:
      return "tool";
  }
  return "unknown";
}

base::Result<Role> ParseRole(std::string_view text) {
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "system") return Role::System;
  if (text == "tool") return Role::Tool;
  return std::unexpected(base::Errorf("llm: unknown role %q", text));
}

base::Result<Role> UnmarshalRoleJSON(std::string_view raw) {
  if (base::Error err = base::json::Valid(raw)) return std::unexpected(err);
  auto t = base::TrimSpace(raw);
  if (!t.starts_with('"')) {
    return std::unexpected(base::New(base::json::MismatchText("role", "string", base::json::KindName(t))));
  }
  auto s = base::json::Unquote(t);
  if (!s) return std::unexpected(s.error());
  return ParseRole(*s);
}

namespace {

const char* const kDocumentFormat =
    "<document "
    "index=\"%d\">\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</document>\n";
const char* const kPartDocumentFormat =
    "<document>\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</document>";

}  // namespace

std::string MultimodalContent::Text() const {
  std::string text;
  std::string docs;
  int n = 0;
  for (const auto& p : Parts) {
    if (!p) continue;
    if (auto t = std::get_if<TextContent>(p.get())) {
      text += t->Value;
    } else if (auto d = std::get_if<DocumentContent>(p.get())) {
      if (n == 0) docs = "<documents>\n";
      docs += base::Sprintf(kDocumentFormat, ++n, d->Source, d->Content);
    }
  }
  if (n == 0) return text;
  docs += "\n</documents>\n";
  return docs + text;
}

std::string MessageContent::Text() const {
  return std::visit([](const auto& k) { return k.Text(); }, static_cast<const ContentKinds&>(*this));
}

bool IsImageContent(const MessageContent* c) {
  return std::get_if<ImageContent>(c) || std::get_if<ImageDetailContent>(c) || std::get_if<ImageRefContent>(c);
}

std::string MultimodalContent::MarshalJSON() const {
  base::json::Writer w;
  w.BeginArray();
  auto part = [&](std::string_view type, std::string_view text, const std::string* imageURL,
                  std::string_view key) {
    w.BeginObject().Key("type").String(type);
    if (!text.empty()) w.Key("text").String(text);
    if (imageURL) w.Key("image_url").BeginObject().Key("url").String(*imageURL).EndObject();
    if (!key.empty()) w.Key("key").String(key);
    w.EndObject();
  };
  for (const auto& p : Parts) {
    if (!p) continue;
    // A failure or a nested list has no part form: it is left out.
    std::visit(base::Overloaded{
                   [&](const TextContent& t) { part(MultimodalTypeText, t.Value, nullptr, ""); },
                   [&](const ImageContent& i) { part(MultimodalTypeImageURL, i.URL, nullptr, ""); },
                   [&](const ImageDetailContent& id) { part(MultimodalTypeImageURL, "", &id.URL, ""); },
                   [&](const ImageRefContent& r) { part(MultimodalTypeImageURL, r.URL, nullptr, r.Key); },
                   [&](const DocumentContent& d) {
                     part(MultimodalTypeText, base::Sprintf(kPartDocumentFormat, d.Source, d.Content), nullptr, "");
                   },
                   [](const ToolFailureContent&) {},
                   [](const MultimodalContent&) {},
               },
               static_cast<const ContentKinds&>(*p));
  }
  w.EndArray();
  return w.Take();
}

void AppendContentJSON(std::string& out, const ContentPtr& p) {
  if (!p) {
    out += "null";
    return;
  }
  std::visit(base::Overloaded{
                 [&](const TextContent& t) { base::json::AppendString(out, t.Value); },
                 [&](const ImageContent& i) { base::json::AppendString(out, i.URL); },
                 [&](const ImageDetailContent& id) {
                   base::json::Writer w;
                   w.BeginObject().Key("ImageContent").String(id.URL).Key("detail").String(id.Detail).EndObject();
                   out += w.str();
                 },
                 [&](const ImageRefContent& r) {
                   base::json::Writer w;
                   w.BeginObject().Key("ImageContent").String(r.URL).Key("Key").String(r.Key).EndObject();
                   out += w.str();
                 },
                 [&](const DocumentContent& d) {
                   base::json::Writer w;
                   w.BeginObject().Key("Source").String(d.Source).Key("DocumentContent").String(d.Content).EndObject();
                   out += w.str();
                 },
                 // A failure is written as its text.
                 [&](const ToolFailureContent& f) { base::json::AppendString(out, f.Value); },
                 [&](const MultimodalContent& m) { out += m.MarshalJSON(); },
             },
             static_cast<const ContentKinds&>(*p));
}

namespace {

void writeToolCall(base::json::Writer& w, const ToolCall& c) {
  w.BeginObject().Key("type").String(c.Type).Key("id").String(c.ID).Key("index").Int(c.Index);
  w.Key("function")
      .BeginObject()
      .Key("name")
      .String(c.Function.Name)
      .Key("arguments")
      .String(c.Function.Arguments)
      .EndObject();
  if (!c.ThoughtSignature.empty()) w.Key("thought_signature").String(c.ThoughtSignature);
  w.EndObject();
}

}  // namespace

void ToolCall::AppendJSON(std::string& out) const {
  base::json::Writer w;
  writeToolCall(w, *this);
  out += w.str();
}

void WriteToolCalls(base::json::Writer& w, const std::vector<ToolCall>& calls) {
  w.BeginArray();
  for (const auto& c : calls) writeToolCall(w, c);
  w.EndArray();
}

std::string MarshalToolCalls(const std::vector<ToolCall>& calls) {
  base::json::Writer w;
  WriteToolCalls(w, calls);
  return w.Take();
}

base::Error ObjectProperty::AppendJSON(std::string& out) const {
  auto text = base::record::Marshal(*this);
  if (!text) return text.error();
  out += *text;
  return {};
}

base::Error ObjectProperty::DecodeJSON(std::string_view raw) { return base::record::Unmarshal(raw, *this); }

namespace {

// sameDocument is true when two documents are written alike: the same kinds all through (an integer
// and a float of one value are not the same), numbers of the same bits, members in the same order.
bool sameDocument(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.type() != b.type()) return false;
  using Kind = nlohmann::ordered_json::value_t;
  switch (a.type()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.get<bool>() == b.get<bool>();
    case Kind::number_integer:
      return a.get<int64_t>() == b.get<int64_t>();
    case Kind::number_unsigned:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case Kind::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Kind::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::binary:
      return a.get_binary() == b.get_binary();
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameDocument(a[i], b[i])) return false;
      return true;
    }
    case Kind::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !sameDocument(i.value(), j.value())) return false;
      return true;
    }
    case Kind::discarded:
      return false;
  }
  return false;
}

// sameProperty compares every member a property's encoding writes.
bool sameProperty(const ObjectProperty& a, const ObjectProperty& b) {
  return a.Type == b.Type && a.Description == b.Description && a.Enum == b.Enum &&
         a.RequiredProps == b.RequiredProps && sameDocument(*a.Items, *b.Items) && sameDocument(*a.Properties, *b.Properties);
}

bool sameProperties(const std::shared_ptr<PropertyMap>& a, const std::shared_ptr<PropertyMap>& b) {
  if (!a || !b) return !a && !b;
  const auto& keys = a->Keys();
  if (keys != b->Keys()) return false;
  // The values are compared in place: copying every schema of every tool on each request would
  // cost about what encoding them does.
  for (const auto& k : keys) {
    const ObjectProperty *i = a->Find(k), *j = b->Find(k);
    if (!i || !j || !sameProperty(*i, *j)) return false;
  }
  return true;
}

// sameTool compares every member a tool's encoding writes: a new member of FunctionTool, Function,
// FunctionParameters or ObjectProperty that is written must be compared here too.
bool sameTool(const FunctionTool& a, const FunctionTool& b) {
  const auto &f = a.Function, &g = b.Function;
  return a.Type == b.Type && a.CacheEnabled == b.CacheEnabled && f.Name == g.Name &&
         (f.Description.SharesWith(g.Description) || f.Description.str() == g.Description.str()) &&
         f.Parameters.Type == g.Parameters.Type && f.Parameters.Required == g.Parameters.Required &&
         sameProperties(f.Parameters.Properties, g.Parameters.Properties);
}

// keptTools holds the encoded text of the tools offered lately, process-wide: a session offers the
// same tools run after run, each declared anew, and encoding their schemas is most of a request's
// body work. A declaration is found by its whole content, never by its name or address alone, so a
// tool that changed in any member it writes is encoded again. At most kPerName declarations of one
// name are kept (the latest first) and kMaxNames names; past that the store starts over.
class keptTools {
 public:
  struct entry {
    FunctionTool tool;  // a deep copy: the caller's property map may change after it is kept
    std::string text;
  };

  std::shared_ptr<const entry> Find(const FunctionTool& t) const {
    std::shared_lock g(mu_);
    auto it = byName_.find(t.Function.Name);
    if (it == byName_.end()) return nullptr;
    for (const auto& e : it->second)
      if (sameTool(e->tool, t)) return e;
    return nullptr;
  }

  // Keep keeps t's text and returns the entry that stands for t: this one, or the equal one another
  // request kept meanwhile.
  std::shared_ptr<const entry> Keep(const FunctionTool& t, std::string text) {
    auto e = std::make_shared<entry>(entry{t, std::move(text)});
    if (t.Function.Parameters.Properties)
      e->tool.Function.Parameters.Properties = std::make_shared<PropertyMap>(*t.Function.Parameters.Properties);
    std::unique_lock g(mu_);
    if (byName_.size() >= kMaxNames && !byName_.contains(t.Function.Name)) byName_.clear();
    auto& kept = byName_[t.Function.Name];
    for (const auto& k : kept)
      if (sameTool(k->tool, t)) return k;  // another request kept it meanwhile
    kept.insert(kept.begin(), e);
    if (kept.size() > kPerName) kept.pop_back();
    return e;
  }


 private:
  static constexpr size_t kPerName = 4;
  static constexpr size_t kMaxNames = 512;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<const entry>>> byName_;
};

keptTools& toolTexts() {
  static auto* kept = new keptTools;  // lives until the process ends; requests may be built at exit
  return *kept;
}

// keptToolLists holds the joined texts of the tool lists offered lately: a list is found by the
// kept entries of its tools, which stand for their whole content, so two lists of equal declarations
// in one order find the one text. The list used least lately goes past kLists.
class keptToolLists {
 public:
  using entries = std::vector<std::shared_ptr<const keptTools::entry>>;

  std::shared_ptr<const std::string> Find(const entries& of) {
    std::lock_guard g(mu_);
    for (auto& l : lists_) {
      if (l.of == of) {
        l.used = ++uses_;
        return l.text;
      }
    }
    return nullptr;
  }

  std::shared_ptr<const std::string> Keep(entries of) {
    auto text = std::make_shared<std::string>();
    size_t n = of.size();
    for (const auto& e : of) n += e->text.size();
    text->reserve(n);
    for (const auto& e : of) {
      if (!text->empty()) *text += ',';
      *text += e->text;
    }
    std::lock_guard g(mu_);
    for (auto& l : lists_)
      if (l.of == of) return l.text;  // another request kept it meanwhile
    if (lists_.size() >= kLists)
      lists_.erase(std::min_element(lists_.begin(), lists_.end(), [](const auto& a, const auto& b) { return a.used < b.used; }));
    lists_.push_back({.of = std::move(of), .text = text, .used = ++uses_});
    return text;
  }

 private:
  static constexpr size_t kLists = 16;
  struct list {
    entries of;
    std::shared_ptr<const std::string> text;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<list> lists_;
  uint64_t uses_ = 0;
};

keptToolLists& toolLists() {
  static auto* kept = new keptToolLists;  // as toolTexts
  return *kept;
}

// keptEntry is the kept entry of t, encoding and keeping it first when there is none.
base::Result<std::shared_ptr<const keptTools::entry>> keptEntry(const FunctionTool& t) {
  base::KeptScope keptScope;  // the texts and the lists kept (Keep) are kept for the process's life
  if (auto kept = toolTexts().Find(t)) return kept;
  auto text = base::record::Marshal(t);
  if (!text) return std::unexpected(text.error());
  return toolTexts().Keep(t, std::move(*text));
}

}  // namespace

base::Error FunctionTool::AppendJSON(std::string& out) const {
  auto kept = keptEntry(*this);
  if (!kept) return kept.error();
  out += (*kept)->text;
  return {};
}

base::Result<std::shared_ptr<const std::string>> EncodedTools(const std::vector<FunctionTool>& tools) {
  base::KeptScope keptScope;
  keptToolLists::entries of;
  of.reserve(tools.size());
  for (const auto& t : tools) {
    auto kept = keptEntry(t);
    if (!kept) return std::unexpected(kept.error());
    of.push_back(std::move(*kept));
  }
  if (auto text = toolLists().Find(of)) return text;
  return toolLists().Keep(std::move(of));
}

std::string FunctionTool::String() const {
  std::string out;
  if (AppendJSON(out)) return "";
  return out;
}

std::string Message::Text() const { return Content ? Content->Text() : std::string(); }

void Message::SetFinishReason(std::string_view text) {
  FinishReason = ParseFinishReason(text);
  OtherFinishReason = FinishReason == llm::FinishReason::Other ? std::string(text) : std::string();
}

bool Message::IsMultimodalMessage() const {
  return IsImageContent(Content.get()) || std::get_if<MultimodalContent>(Content.get());
}

bool Message::IsPlainTextMessage() const {
  if (IsImageContent(Content.get())) return false;
  if (auto m = std::get_if<MultimodalContent>(Content.get())) {
    for (const auto& p : m->Parts) {
      if (IsImageContent(p.get())) return false;
    }
  }
  return true;
}

Message& Message::AddContent(ContentPtr part) {
  if (!Content) {
    Content = MakeContent<MultimodalContent>(std::vector<ContentPtr>{std::move(part)});
  } else if (auto m = std::get_if<MultimodalContent>(Content.get())) {
    auto parts = m->Parts;
    parts.push_back(std::move(part));
    Content = MakeContent<MultimodalContent>(std::move(parts));
  } else if (std::get_if<TextContent>(Content.get())) {
    Content = MakeContent<MultimodalContent>(std::vector<ContentPtr>{Content, std::move(part)});
  }
  return *this;
}

Message& Message::AddText(std::string text) {
  return AddContent(MakeContent<TextContent>(std::move(text)));
}
Message& Message::AddImageURL(std::string url) {
  return AddContent(MakeContent<ImageContent>(std::move(url)));
}
Message& Message::AddImageURLDetail(std::string url, ImageDetail detail) {
  return AddContent(MakeContent<ImageDetailContent>(std::move(url), std::move(detail)));
}

namespace {

std::string dataURL(std::string_view mimeType, std::string_view bytes) {
  return "data:" + std::string(mimeType) + ";base64," + EncodeBase64(bytes);
}

}  // namespace

Message& Message::AddImage(std::string_view mimeType, std::string_view bytes) {
  return AddImageURL(dataURL(mimeType, bytes));
}
Message& Message::AddImageDetail(std::string_view mimeType, std::string_view bytes, ImageDetail detail) {
  return AddImageURLDetail(dataURL(mimeType, bytes), std::move(detail));
}
Message& Message::AddDocument(std::string source, std::string text) {
  return AddContent(MakeContent<DocumentContent>(std::move(source), std::move(text)));
}

Message& Message::AddImageFile(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return *this;
  const std::string_view ext = std::string_view(path).substr(dot);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif") return *this;
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) return *this;
  return AddImage("image/" + std::string(ext.substr(1)), *bytes);
}

void Message::AppendJSON(std::string& out) const {
  out += "{\"role\":";
  base::json::AppendString(out, String(Role));
  out += ",\"content\":";
  AppendContentJSON(out, Content);
  auto text = [&](std::string_view key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    out += ",\"";
    out += key;
    out += "\":";
    base::json::AppendString(out, v);
  };
  text("reasoning_content", ReasoningContent);
  text("encrypted_content", EncryptedContent);
  if (!ToolCalls.empty()) {
    out += ",\"tool_calls\":";
    out += MarshalToolCalls(ToolCalls);
  }
  text("tool_call_id", ToolCallID);
  text("previous_response_id", PreviousResponseID);
  text("FinishReason", FinishReasonText(), true);
  text("type", Type);
  text("name", Name);
  if (CacheControl) {
    base::json::Writer w;
    w.BeginObject().Key("kind").Int(CacheControl->Kind());
    auto v = CacheControl->AttachedValue();
    if (v.is_boolean()) w.Key("value").Bool(v.get<bool>());
    w.EndObject();
    out += ",\"cache_control\":" + w.str();
  }
  out += '}';
}

std::string Message::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

Message UserMessage(std::string text) {
  Message m;
  m.Content = MakeContent<TextContent>(std::move(text));
  return m;
}

std::string MarshalMessages(const std::vector<Message>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    messages[i].AppendJSON(out);
  }
  out += ']';
  return out;
}

std::string EncodeBase64(std::string_view bytes) { return rer_over::pkg::encrypt::StdEncode(bytes); }

Parameters::Parameters() = default;
Parameters::Parameters(const Parameters&) = default;
Parameters::Parameters(Parameters&&) noexcept = default;
Parameters& Parameters::operator=(const Parameters&) = default;
Parameters& Parameters::operator=(Parameters&&) noexcept = default;
Parameters::~Parameters() = default;

std::string Parameters::GetResourceType() const {
  constexpr std::string_view kResourceType = "resource_type";  // an open map, looked up by exact key
  auto it = ExtendedArguments.find(kResourceType);
  if (it == ExtendedArguments.end() || !it->second->is_string()) return {};
  return it->second->get<std::string>();
}

}  // namespace rer_over::ollmagent::llm

namespace rer_over::ollmagent::llm {

namespace {
// memberBits is 0 when m has no member beside its role and content (its bits tell nothing else).
// Every member is read, ORed without a branch: a long list of such messages is looked over in a
// few instructions a message. An unset rare member is a null pointer, a set text never empty.
[[gnu::always_inline]] inline uint64_t memberBits(const Message& m) {
  return uint64_t(!m.ReasoningContent.empty()) | uint64_t(!m.EncryptedContent.empty()) |
         uint64_t(!m.ToolCalls.empty()) | uint64_t(!m.ToolCallID.empty()) |
         uint64_t(!m.PreviousResponseID.empty()) | uint64_t(m.FinishReason) |
         uint64_t(!m.OtherFinishReason.empty()) | uint64_t(!m.Type.empty()) | uint64_t(!m.Name.empty()) |
         uint64_t(m.CacheControl != nullptr) | uint64_t(m.Usage.IsSet());
}

// sameContent: m's content is the very object of's is, of the same owner, and their roles are one.
[[gnu::always_inline]] inline bool sameContent(const Message& m, const Message& of) {
  return m.Content.get() == of.Content.get() && m.Role == of.Role && !m.Content.owner_before(of.Content) &&
         !of.Content.owner_before(m.Content);
}

bool sameUsage(const Rare<Usage>& x, const Rare<Usage>& y) {
  if (x.SharesWith(y)) return true;
  const Usage &a = x, &b = y;
  if (a.CacheTokens.has_value() != b.CacheTokens.has_value()) return false;
  if (a.CacheTokens && (a.CacheTokens->CreateCacheTokens != b.CacheTokens->CreateCacheTokens ||
                        a.CacheTokens->CachedTokens != b.CacheTokens->CachedTokens))
    return false;
  return a.CompletionTokens == b.CompletionTokens && a.PromptTokens == b.PromptTokens &&
         a.TotalTokens == b.TotalTokens && a.ReasoningTokens == b.ReasoningTokens && a.Credits == b.Credits &&
         a.TaskID == b.TaskID;
}
}  // namespace

// Every member is compared below: a member added to Message is compared and counted in memberBits
// too (the size tells).
static_assert(sizeof(Message) == 128, "a new member of Message is compared by IsCopyOf as well");

// A copy of a message is a reference count for its content and for each rare member it has: the
// plain copy is what a copy costs.
void AppendCopies(std::vector<Message>& out, std::span<const Message> from) {
  const size_t need = out.size() + from.size();
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  out.insert(out.end(), from.begin(), from.end());
}

bool IsCopyOf(const Message& m, const Message& of) {
  if (!sameContent(m, of)) return false;
  const uint64_t mBits = memberBits(m), ofBits = memberBits(of);
  if (mBits == 0 || ofBits == 0) return mBits == ofBits;
  // A cache control is a policy object: only the same one is the same.
  return m.CacheControl == of.CacheControl && m.ReasoningContent == of.ReasoningContent &&
         m.EncryptedContent == of.EncryptedContent && m.ToolCalls == of.ToolCalls &&
         m.ToolCallID == of.ToolCallID && m.PreviousResponseID == of.PreviousResponseID &&
         m.FinishReason == of.FinishReason && m.OtherFinishReason == of.OtherFinishReason &&
         m.Type == of.Type && m.Name == of.Name && sameUsage(m.Usage, of.Usage);
}

bool IsBare(const Message& m) { return memberBits(m) == 0; }

void KeepCopies(std::vector<Message>& out, size_t at, std::span<const Message> from) {
  const size_t kept = std::min(out.size() - at, from.size());
  Message* to = out.data() + at;
  for (size_t i = 0; i < kept; ++i) {
    // Most are copies with no other member: told in one pass without a call.
    if (sameContent(to[i], from[i]) && (memberBits(to[i]) | memberBits(from[i])) == 0) continue;
    if (!IsCopyOf(to[i], from[i])) to[i] = from[i];
  }
  out.erase(out.begin() + std::ptrdiff_t(at + kept), out.end());
  AppendCopies(out, from.subspan(kept));
}

}  // namespace rer_over::ollmagent::llm

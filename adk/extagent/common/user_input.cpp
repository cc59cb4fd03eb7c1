#include "adk/extagent/common/user_input.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::common {

bool CanvasImageEdit::Complete() const {
  return !base::TrimSpace(Operation).empty() && !base::TrimSpace(Image.Ref).empty() && Image.Width > 0 &&
         Image.Height > 0;
}

bool Complete(const CanvasImageEdit* edit) { return edit != nullptr && edit->Complete(); }

AgentMode NormalizeAgentMode(std::string_view mode) {
  return mode == AgentModePlan ? AgentMode(AgentModePlan) : AgentMode(AgentModeAgent);
}

namespace {
// importSourcesOnly reads the one member a stored turn is asked for.
struct importSourcesOnly {
  std::optional<MemoryImportSources> Sources;
  static constexpr std::string_view kRecordName = "importSourcesOnly";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("memory_import_sources", s.Sources);
  }
};
}  // namespace

MemoryImportSources ResolveMemoryImportSources(const std::vector<std::string>& historyInputs,
                                               const UserInput& input) {
  for (const auto& raw : historyInputs) {
    // A turn that does not decode names nothing.
    auto got = base::record::Decode<importSourcesOnly>(raw);
    if (got && got->Sources) return *got->Sources;
  }
  return input.MemoryImportSources.value_or(MemoryImportSources{});
}

AgentMode UserInput::NormalizedCurrentMode() const { return NormalizeAgentMode(CurrentMode); }

UserInput::UserInput() = default;
UserInput::UserInput(const UserInput&) = default;
UserInput::UserInput(UserInput&&) noexcept = default;
UserInput& UserInput::operator=(const UserInput&) = default;
UserInput& UserInput::operator=(UserInput&&) noexcept = default;
UserInput::~UserInput() = default;

UserInput UserInput::BashApprovalInput() const {
  UserInput v;
  v.CanvasImageEdit = CanvasImageEdit;
  v.PptxTemplate = PptxTemplate;
  v.DocContext = DocContext;
  v.VeloDocsContext = VeloDocsContext;
  v.VeloDocsSelection = VeloDocsSelection;
  v.WebpageEditSelections = WebpageEditSelections;
  v.Text = Text;
  v.BashApproval = BashApproval;
  return v;
}

void UserInput::AppendJSON(std::string& out) const { out += base::record::Marshal(*this).value(); }

std::string UserInput::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

namespace {

// clientOnlyKeys are the members only the client's form carries (read-only in the table, and not
// also a member of the agent's form): the agent's form never had them, so their kind refuses nothing.
struct clientOnlyKeys {
  std::vector<std::string_view> readOnly, written;
  template <class T>
  void operator()(std::string_view key, T&, unsigned flags = 0) {
    ((flags & base::record::ReadOnly) ? readOnly : written).push_back(key);
  }
  bool contains(std::string_view key) const {
    return std::ranges::find(readOnly, key) != readOnly.end() && std::ranges::find(written, key) == written.end();
  }
};

const clientOnlyKeys& clientOnly() {
  static const clientOnlyKeys keys = [] {
    clientOnlyKeys k;
    UserInput in;
    UserInput::Fields(in, k);
    return k;
  }();
  return keys;
}

}  // namespace

base::Error UserInput::DecodeJSON(std::string_view raw) {
  UserInput fresh;
  if (auto err = DecodeUserInputLenient(raw, fresh)) return err;
  *this = std::move(fresh);
  return {};
}

base::Error DecodeUserInputLenient(std::string_view raw, UserInput& out) {
  std::vector<base::Error> mismatches;
  base::Error err = base::record::Unmarshal(raw, out, {.Mismatches = &mismatches});
  if (err && mismatches.empty()) return err;  // not JSON, or no object
  for (const auto& m : mismatches) {
    const auto* tm = base::As<base::record::TypeMismatch>(m);
    const std::string_view path = tm ? std::string_view(tm->Path()) : std::string_view();
    if (!tm || !clientOnly().contains(path.substr(0, path.find_first_of(".[")))) return m;
  }
  return {};
}

std::vector<GroupChatMessage> UserInput::RuntimeGroupChatMessages() const {
  std::vector<GroupChatMessage> out;
  out.reserve(ChannelMessages.size());
  for (const auto& m : ChannelMessages) {
    GroupChatMessage c = m;
    if (m.Quote) {
      GroupChatMessage q = *m.Quote;
      q.Quote.reset();  // one level only
      c.Quote = std::make_shared<const GroupChatMessage>(std::move(q));
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Error NullableText::UnmarshalJSON(std::string_view raw) {
  Present = true;
  Null = base::TrimSpace(raw) == "null";
  // A value of another kind leaves the text empty; the record's text member names the mismatch.
  if (!Null) (void)base::record::UnmarshalValue(raw, Text);
  return {};
}

std::string NullableText::MarshalJSON() const { return Null ? "null" : base::json::Quote(Text); }

namespace {

bool isTemplateNameSeparator(char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

std::string templateFileName(std::string_view themeName) {
  std::string out;
  bool inRun = false;
  for (char c : themeName) {
    if (isTemplateNameSeparator(c)) {
      if (!inRun) out.push_back('_');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  const std::string_view trimmed = base::Trim(out, "_");
  return trimmed.empty() ? std::string("template") : std::string(trimmed);
}

}  // namespace

bool PptxTemplate::Valid() const {
  if (Source != "official" && Source != "user") return false;
  if (ThemeID.empty() || ThemeID == "." || ThemeID == "..") return false;
  return ThemeID.find_first_of("/\\:") == std::string::npos;
}

std::string PptxTemplate::Dir() const { return "pptx_templates/" + ThemeID; }
std::string PptxTemplate::SourcePath() const { return Dir() + "/" + templateFileName(ThemeName) + ".pptx"; }
std::string PptxTemplate::ScreenshotPath(int page) const {
  return Dir() + "/shots/" + base::Sprintf("slide_%03d.png", page);
}
std::string PptxTemplate::PageTypesPath() const { return Dir() + "/page_types.json"; }
std::string PptxTemplate::RawDir() const { return Dir() + "/raw"; }

namespace {
std::atomic<int64_t> turnDecodes{0};
}  // namespace

int64_t internal::TurnDecodes() { return turnDecodes.load(); }

const base::record::TypeMismatch* Turn::MismatchAt(std::string_view path) const {
  for (const auto& err : Mismatches) {
    const auto* m = base::As<base::record::TypeMismatch>(err);
    if (m && m->Path() == path) return m;
  }
  return nullptr;
}

bool Turn::MismatchedUnder(std::string_view path) const {
  for (const auto& err : Mismatches) {
    const auto* m = base::As<base::record::TypeMismatch>(err);
    if (!m || !m->Path().starts_with(path)) continue;
    const std::string_view rest = std::string_view(m->Path()).substr(path.size());
    if (rest.empty() || rest.front() == '.' || rest.front() == '[') return true;
  }
  return false;
}

base::Result<TurnPtr> DecodeTurn(std::string_view agentInput) {
  auto turn = std::make_shared<Turn>();
  const std::string_view raw = base::TrimSpace(agentInput);
  if (raw.empty()) return turn;
  // The stored form: the document re-encoded, keys in ascending order.
  auto doc = base::json::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_null() && !doc->is_object()) {
    return std::unexpected(base::Errorf("agent_input must be a JSON object, got %s", base::json::KindName(*doc)));
  }
  turn->JSON = base::json::Marshal(*doc);
  // Read from the stored form, so that the raw members hold the bytes the session keeps.
  turnDecodes.fetch_add(1);
  base::Error err = base::record::Unmarshal(turn->JSON, turn->Input, {.Mismatches = &turn->Mismatches});
  if (err && !base::As<base::record::TypeMismatch>(err)) return std::unexpected(err);
  return turn;
}

TurnPtr TurnOf(UserInput in, std::string json) {
  return std::make_shared<const Turn>(Turn{.Input = std::move(in), .JSON = std::move(json)});
}

}  // namespace adk::extagent::common

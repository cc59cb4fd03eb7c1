// Rollout items, their validation and the line codec; the JSON field decoding the
// package shares; the page builder.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/store/rollout/rollout.h"

namespace quillo::core::store::rollout {

const base::Error ErrInvalidArgument = base::New("rollout: invalid argument");
const base::Error ErrCorruptData = base::New("rollout: corrupt data");
const base::Error ErrDuplicateAppend = base::New("rollout: duplicate append");
const base::Error ErrSessionRemoved = base::New("rollout: session removed");
const base::Error ErrPermissionDenied = base::New("rollout: permission denied");
const base::Error ErrBackendUnavailable = base::New("rollout: backend unavailable");
const base::Error ErrInvalidCursor = base::New("rollout: invalid cursor");

namespace {

// trimSpace removes ASCII white space from both ends.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---- Items

namespace {

// knownTypes are the event types a run records, each kept once for every item that names it.
// Never destroyed: items may outlive the statics of the process.
const std::string* knownTypes(size_t& count) {
  static const std::string* const names = new const std::string[]{
      "component.start", "component.content", "component.end", "turn.start", "turn.end",
      "run.start",       "run.end",           "user.input",    "force.stop", "steer.accepted",
      "steer.consumed",  "steer.failed",      "trace.init",
  };
  count = 13;
  return names;
}

const std::string* knownType(std::string_view name) {
  size_t count = 0;
  const std::string* names = knownTypes(count);
  for (size_t i = 0; i < count; ++i)
    if (names[i] == name) return &names[i];
  return nullptr;
}

}  // namespace

MessageType::MessageType(std::string_view name) {
  if (name.empty()) return;
  text_ = knownType(name);
  if (!text_) text_ = new std::string(name);
}

bool MessageType::owned() const {
  if (text_ == nullptr) return false;
  size_t count = 0;
  const std::string* names = knownTypes(count);
  const std::less<const std::string*> before;
  return before(text_, names) || !before(text_, names + count);
}

const std::string& MessageType::none() {
  static const std::string* const nothing = new const std::string;
  return *nothing;
}

void MessageType::Format(base::FmtState& f, char verb) const { f.Print(base::FmtArg(str()), verb); }

std::string NormalizeMessageType(std::string_view t) { return std::string(trimSpace(t)); }

bool ValidSessionID(std::string_view id) {
  if (id.empty()) return false;
  for (const char ch : id) {
    const unsigned char c = ch;
    // Bytes from 0x80 on belong to characters beyond ASCII (or to invalid UTF-8, which counts as the
    // replacement character): allowed.
    if (c <= 0x20 || c == '.' || c == '/' || c == ':' || c == '\\' || c == 0x7F) return false;
  }
  return true;
}

base::Error ValidateItem(const RolloutItem* item) {
  if (item == nullptr) return base::Errorf("%w: nil item", ErrInvalidArgument);
  return item->Validate();
}

// A session holds one item for every event it recorded: the type a pointer, the extra most items lack
// no text at all, so that an item with its shared pointer's count takes a 128-byte heap block.
static_assert(sizeof(RolloutItem) <= 104);

base::Error RolloutItem::Validate() const {
  if (ID <= 0) return base::Errorf("%w: id must be positive, got %d", ErrInvalidArgument, ID);
  if (!ValidSessionID(SessionID.str()))
    return base::Errorf("%w: invalid session id %q", ErrInvalidArgument, SessionID);
  if (GroupID <= 0) return base::Errorf("%w: group id must be positive, got %d", ErrInvalidArgument, GroupID);
  if (Type.empty()) return base::Errorf("%w: type must not be empty", ErrInvalidArgument);
  if (Content.empty() || Content == "null")
    return base::Errorf("%w: content must not be empty or null", ErrInvalidArgument);
  if (static_cast<uint8_t>(Status) > 1)
    return base::Errorf("%w: invalid status %d", ErrInvalidArgument, Status);
  if (CreateTime <= 0)
    return base::Errorf("%w: create_time must be positive, got %d", ErrInvalidArgument, CreateTime);
  return {};
}

bool IsLive(const RolloutItem& item, const TombstoneSet& tombs) {
  return item.Status != CCMessageStatusDeleted && !tombs.contains(item.GroupID);
}

// ---- Line codec

base::Result<std::string> CanonicalJSON(std::string_view raw) {
  std::string out;
  if (base::Error err = base::json::AppendCompact(out, raw)) return std::unexpected(err);
  return out;
}

base::Error EncodeJSONL(const RolloutItem& item, std::string& out) {
  if (base::Error err = item.Validate()) return err;
  auto line = base::record::Marshal(item);
  if (!line) return base::Errorf("%w: marshal item: %v", ErrCorruptData, line.error());
  out += *line;
  out += '\n';
  return {};
}

namespace {

// presence reads a value only as whether it is there: not null (nor empty).
struct presence {
  bool Present = false;
  base::Error UnmarshalJSON(std::string_view raw) {
    raw = trimSpace(raw);
    Present = !raw.empty() && raw != "null";
    return {};
  }
};

// nonEmptyText reads a text only as whether it is non-empty; null leaves it as it was.
struct nonEmptyText {
  bool Set = false;
  base::Error UnmarshalJSON(std::string_view raw) {
    std::string text;
    if (base::Error err = base::record::UnmarshalValue(raw, text)) return err;
    if (trimSpace(raw) != "null") Set = !text.empty();
    return {};
  }
};

// groupIDRecord is the light record of the group-id scan: content only as a presence flag.
struct groupIDRecord {
  int64_t ID = 0;
  std::string SessionID;
  int64_t GroupID = 0;
  nonEmptyText HasType;
  presence HasContent;
  int8_t Status = 0;
  int64_t CreateTime = 0;
  static constexpr std::string_view kRecordName = "groupIDRecord";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("session_id", s.SessionID);
    v("group_id", s.GroupID);
    v("type", s.HasType);
    v("content", s.HasContent);
    v("status", s.Status);
    v("create_time", s.CreateTime);
  }
};

// forEachRolloutLine splits r into lines through a 64 KiB buffer and hands each trimmed non-empty
// line to fn with the offset of the line's first byte in the stream; an error of fn stops and is
// returned; a read error gives "<what>: <cause>" wrapped in ErrCorruptData.
template <class Fn>
base::Error forEachRolloutLine(base::Reader& r, std::string_view what, Fn&& fn) {
  constexpr size_t kBuffer = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::string carry;
  int64_t at = 0;  // the offset of the line being read (its carry's first byte)
  auto handle = [&](std::string_view line) -> base::Error {
    const int64_t start = at;
    at += static_cast<int64_t>(line.size()) + 1;
    const std::string_view t = trimSpace(line);
    if (t.empty()) return {};
    return fn(t, start);
  };
  for (;;) {
    auto n = r.Read(std::span<char>(buf.get(), kBuffer));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return carry.empty() ? base::Error{} : handle(carry);
      return base::Errorf("%w: %s: %v", ErrCorruptData, what, n.error());
    }
    std::string_view chunk(buf.get(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      base::Error err;
      if (carry.empty()) {
        err = handle(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        err = handle(carry);
        carry.clear();
      }
      if (err) return err;
      chunk.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

}  // namespace quillo::core::store::rollout

namespace quillo::core::store::rollout {

base::Result<RolloutItem> DecodeJSONLLine(std::string_view line) {
  const std::string_view t = trimSpace(line);
  if (t.empty()) return std::unexpected(base::Errorf("%w: empty line", ErrCorruptData));
  RolloutItem item;
  if (base::Error err = base::record::Unmarshal(t, item))
    return std::unexpected(base::Errorf("%w: unmarshal line: %v", ErrCorruptData, err));
  if (base::Error err = item.Validate()) return std::unexpected(err);
  return item;
}

base::Error ReadRolloutJSONL(base::Reader& r, const RolloutVisitor& visit, const BadLineFunc& bad) {
  return forEachRolloutLine(r, "read rollout", [&](std::string_view line, int64_t offset) -> base::Error {
    auto item = DecodeJSONLLine(line);
    if (!item) {
      // A bad line is skipped; the caller may say where it stands.
      if (bad) bad(offset, item.error());
      return {};
    }
    return visit(std::move(*item));
  });
}

base::Result<std::vector<int64_t>> ReadRolloutGroupIDs(base::Reader& r) {
  std::vector<int64_t> ids;
  base::Error err =
      forEachRolloutLine(r, "read rollout group ids", [&](std::string_view line, int64_t) -> base::Error {
        groupIDRecord rec;
        if (base::record::Unmarshal(line, rec)) return {};
        if (rec.ID <= 0 || !ValidSessionID(rec.SessionID) || rec.GroupID <= 0 || !rec.HasType.Set ||
            !rec.HasContent.Present || static_cast<uint8_t>(rec.Status) > 1 || rec.CreateTime <= 0)
          return {};
        // Lines of one group mostly stand together: keep the list short while reading.
        if (ids.empty() || ids.back() != rec.GroupID) ids.push_back(rec.GroupID);
        return {};
      });
  if (err) return std::unexpected(err);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// ---- Compaction points and continuation

namespace {

struct compactFullInfo {
  std::string Err;
  std::string Summary;
  static constexpr std::string_view kRecordName = "compactFullInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("summary", s.Summary);
  }
};

struct compactContent {
  std::string Type;
  std::optional<compactFullInfo> FullContent;
  static constexpr std::string_view kRecordName = "compactContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("full_content", s.FullContent);
  }
};

}  // namespace

bool IsSuccessfulCompactPoint(const RolloutItem* item) {
  if (item == nullptr || item->Type != "component.end") return false;
  if (item->Content.empty() || item->Content == "null") return false;
  // Every read of a continuation asks this of each stored component end: a content that neither
  // holds the type's text nor a \u escape (which could spell it) is not decoded.
  constexpr std::string_view compactType = "c_compact", unicodeEscape = "\\u";
  const std::string_view raw = item->Content;
  if (!raw.contains(compactType) && !raw.contains(unicodeEscape)) return false;
  auto content = base::record::Decode<compactContent>(item->Content);
  if (!content || base::json::KindName(item->Content) != "object") return false;
  return content->Type == "c_compact" && content->FullContent && content->FullContent->Err.empty() &&
         !content->FullContent->Summary.empty();
}

std::vector<ItemPtr> ItemsAfterLastCompact(std::span<const ItemPtr> items) {
  size_t from = 0;
  for (size_t i = items.size(); i > 0; --i) {
    if (IsSuccessfulCompactPoint(items[i - 1].get())) {
      from = i - 1;
      break;
    }
  }
  return std::vector<ItemPtr>(items.begin() + static_cast<std::ptrdiff_t>(from), items.end());
}

base::Result<ContinuationSince> RolloutStore::UntilLastCompactSince(const base::Context& ctx,
                                                                    const std::string& sessionID,
                                                                    const ContinuationMark&) {
  auto items = UntilLastCompact(ctx, sessionID);
  if (!items) return std::unexpected(items.error());
  return ContinuationSince{.Items = std::move(*items)};
}

base::Result<MessageItem> ToMessageItem(const RolloutItem& item) {
  if (base::Error err = item.Validate()) return std::unexpected(err);
  return MessageItem{.Event = item.Type,
                     .GroupID = std::to_string(item.GroupID),
                     .Data = item.Content,
                     .MessageID = std::to_string(item.ID),
                     .MessageStatus = item.Status,
                     .CreateTime = item.CreateTime};
}

// ---- Pages

base::Result<int64_t> ParsePageGroupID(std::string_view text, std::string_view what) {
  if (text.empty()) return -1;
  std::string_view digits = text;
  // Like strconv.ParseInt, a leading "+" is taken.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(base::Errorf("%w: %s %q", ErrInvalidCursor, what, text));
  return v;
}

base::Result<RolloutPage> PaginateByGroup(std::span<const ItemPtr> items, const TombstoneSet& tombs,
                                          const RolloutQuery& q) {
  if (q.SessionID.empty() || q.Limit <= 0)
    return std::unexpected(
        base::Errorf("%w: session id and a positive limit are required", ErrInvalidArgument));
  auto cursor = ParsePageGroupID(q.Cursor, "cursor");
  if (!cursor) return std::unexpected(cursor.error());
  auto exclude = ParsePageGroupID(q.ExcludeGroupID, "excluded group id");
  if (!exclude) return std::unexpected(exclude.error());
  std::map<int64_t, std::vector<ItemPtr>> buckets;
  for (const ItemPtr& it : items) {
    if (it->GroupID == *exclude) continue;
    if (!q.IncludeDeleted && !IsLive(*it, tombs)) continue;
    if (*cursor >= 0 && it->GroupID >= *cursor) continue;
    buckets[it->GroupID].push_back(it);
  }
  RolloutPage page;
  const size_t take = std::min(buckets.size(), static_cast<size_t>(q.Limit));
  auto first = std::prev(buckets.end(), static_cast<std::ptrdiff_t>(take));
  for (auto it = first; it != buckets.end(); ++it)
    page.Items.insert(page.Items.end(), it->second.begin(), it->second.end());
  if (take > 0 && first != buckets.begin()) {
    page.HasMore = true;
    page.NextCursor = std::to_string(first->first);
  }
  page.Complete = true;
  return page;
}

}  // namespace quillo::core::store::rollout

namespace base::record {

using RolloutMessageType = quillo::core::store::rollout::MessageType;
using RolloutExtraJSON = quillo::core::store::rollout::ExtraJSON;
using RolloutSessionText = quillo::core::store::rollout::SessionText;

base::Error ValueTraits<RolloutMessageType>::Encode(base::json::Writer& w, const RolloutMessageType& v) {
  w.String(v.str());
  return {};
}

base::Error ValueTraits<RolloutMessageType>::Decode(std::string_view raw, RolloutMessageType& v) {
  // A known name is written as it is, without escapes: it is taken without unquoting it first.
  if (raw.size() > 2 && raw.front() == '"' && raw.back() == '"' && !raw.contains('\\')) {
    if (RolloutMessageType name(raw.substr(1, raw.size() - 2)); name.Known()) {
      v = std::move(name);
      return {};
    }
  }
  std::string text;
  if (base::Error err = UnmarshalValue(raw, text)) return err;
  if (!text.empty() || base::TrimSpace(raw) != "null") v = RolloutMessageType(text);
  return {};
}

base::Error ValueTraits<RolloutSessionText>::Encode(base::json::Writer& w, const RolloutSessionText& v) {
  w.String(v.str());
  return {};
}

base::Error ValueTraits<RolloutSessionText>::Decode(std::string_view raw, RolloutSessionText& v) {
  std::string text;
  if (base::Error err = UnmarshalValue(raw, text)) return err;
  if (!text.empty() || base::TrimSpace(raw) != "null") v = RolloutSessionText(std::move(text));
  return {};
}

base::Error ValueTraits<RolloutExtraJSON>::Encode(base::json::Writer& w, const RolloutExtraJSON& v) {
  base::Error err;
  internal::WriteRaw(w, v.str(), err, true);
  return err;
}

base::Error ValueTraits<RolloutExtraJSON>::Decode(std::string_view raw, RolloutExtraJSON& v) {
  v = RolloutExtraJSON(raw);
  return {};
}

}  // namespace base::record

// Rollout items, their validation and the line codec; the JSON field decoding the
// package shares; the page builder.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/store/rollout/json_fields.h"
#include "quillo/core/store/rollout/rollout.h"

namespace quillo::core::store::rollout {

const base::Error ErrInvalidArgument = base::New("rollout: invalid argument");
const base::Error ErrCorruptData = base::New("rollout: corrupt data");
const base::Error ErrDuplicateAppend = base::New("rollout: duplicate append");
const base::Error ErrSessionRemoved = base::New("rollout: session removed");
const base::Error ErrPermissionDenied = base::New("rollout: permission denied");
const base::Error ErrBackendUnavailable = base::New("rollout: backend unavailable");
const base::Error ErrInvalidCursor = base::New("rollout: invalid cursor");

// ---- JSON fields

namespace fields {

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {

base::Error fieldTypeError(std::string_view what, std::string_view record, std::string_view field,
                           std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, record, field,
                      type);
}

}  // namespace

base::Error Int(std::string_view raw, int64_t& out, int bits, std::string_view record,
                std::string_view field) {
  if (IsNull(raw)) return {};
  const std::string type = "int" + std::to_string(bits);
  const std::string_view kind = base::json::KindName(raw);
  if (kind != "number") return fieldTypeError(kind, record, field, type);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v, 10);
  const int64_t hi = bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  const int64_t lo = bits >= 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
  if (ec != std::errc() || end != raw.data() + raw.size() || v > hi || v < lo)
    return fieldTypeError("number " + std::string(raw), record, field, type);
  out = v;
  return {};
}

base::Error String(std::string_view raw, std::string& out, std::string_view record, std::string_view field) {
  if (IsNull(raw)) return {};
  const std::string_view kind = base::json::KindName(raw);
  if (kind != "string") return fieldTypeError(kind, record, field, "string");
  auto s = base::json::Unquote(raw);
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

base::Error Bool(std::string_view raw, bool& out, std::string_view record, std::string_view field) {
  if (IsNull(raw)) return {};
  if (raw == "true" || raw == "false") {
    out = raw == "true";
    return {};
  }
  return fieldTypeError(base::json::KindName(raw), record, field, "bool");
}

base::Error Int64Array(std::string_view raw, std::vector<int64_t>& out, std::string_view record,
                       std::string_view field) {
  if (IsNull(raw)) {
    out.clear();
    return {};
  }
  const std::string_view kind = base::json::KindName(raw);
  if (kind != "array") return fieldTypeError(kind, record, field, "[]int64");
  // The value was validated with its document, so its elements are separated by commas; any element
  // that is not a number or null is a type error, so no comma inside an element needs handling.
  std::vector<int64_t> values;
  std::string_view body = TrimSpace(raw.substr(1, raw.size() - 2));
  while (!body.empty()) {
    const size_t comma = body.find(',');
    const std::string_view elem = TrimSpace(body.substr(0, comma));
    int64_t v = 0;
    if (base::Error err = Int(elem, v, 64, record, field)) {
      return fieldTypeError(base::json::KindName(elem), record, field, "int64");
    }
    values.push_back(v);
    if (comma == std::string_view::npos) break;
    body = body.substr(comma + 1);
  }
  out = std::move(values);
  return {};
}

}  // namespace fields

// ---- Items

std::string NormalizeMessageType(std::string_view t) { return std::string(fields::TrimSpace(t)); }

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

base::Error RolloutItem::Validate() const {
  if (ID <= 0) return base::Errorf("%w: id must be positive, got %d", ErrInvalidArgument, ID);
  if (!ValidSessionID(SessionID))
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
  const size_t mark = out.size();
  auto fail = [&](const base::Error& cause) {
    out.resize(mark);
    return base::Errorf("%w: marshal item: %v", ErrCorruptData,
                        base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %v", cause));
  };
  out += "{\"id\":";
  out += std::to_string(item.ID);
  out += ",\"session_id\":";
  base::json::AppendString(out, item.SessionID);
  out += ",\"group_id\":";
  out += std::to_string(item.GroupID);
  out += ",\"type\":";
  base::json::AppendString(out, item.Type);
  out += ",\"content\":";
  if (base::Error err = base::json::AppendCompact(out, item.Content)) return fail(err);
  out += ",\"status\":";
  out += std::to_string(item.Status);
  out += ",\"create_time\":";
  out += std::to_string(item.CreateTime);
  if (!item.Extra.empty()) {
    out += ",\"extra\":";
    if (base::Error err = base::json::AppendCompact(out, item.Extra)) return fail(err);
  }
  out += "}\n";
  return {};
}

namespace {

constexpr std::string_view kItemRecord = "RolloutItem";

// decodeItemFields fills item from the members of one line.
base::Error decodeItemFields(std::string_view line, RolloutItem& item) {
  auto members = base::json::Members(line);
  if (!members) return members.error();
  base::Error first;
  auto keep = [&](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const auto& m : *members) {
    int64_t v = 0;
    if (fields::KeyIs(m.key, "id")) {
      v = item.ID;
      keep(fields::Int(m.value, v, 64, kItemRecord, "id"));
      item.ID = v;
    } else if (fields::KeyIs(m.key, "session_id")) {
      keep(fields::String(m.value, item.SessionID, kItemRecord, "session_id"));
    } else if (fields::KeyIs(m.key, "group_id")) {
      v = item.GroupID;
      keep(fields::Int(m.value, v, 64, kItemRecord, "group_id"));
      item.GroupID = v;
    } else if (fields::KeyIs(m.key, "type")) {
      keep(fields::String(m.value, item.Type, kItemRecord, "type"));
    } else if (fields::KeyIs(m.key, "content")) {
      item.Content.assign(m.value);
    } else if (fields::KeyIs(m.key, "status")) {
      v = item.Status;
      keep(fields::Int(m.value, v, 8, kItemRecord, "status"));
      item.Status = static_cast<CCMessageStatus>(v);
    } else if (fields::KeyIs(m.key, "create_time")) {
      v = item.CreateTime;
      keep(fields::Int(m.value, v, 64, kItemRecord, "create_time"));
      item.CreateTime = v;
    } else if (fields::KeyIs(m.key, "extra")) {
      item.Extra.assign(m.value);
    }
  }
  return first;
}

// groupIDRecord is the light record of the group-id scan: content only as a presence flag.
struct groupIDRecord {
  int64_t ID = 0;
  std::string SessionID;
  int64_t GroupID = 0;
  bool HasType = false;
  bool HasContent = false;  // discardJSON: trimmed, non-empty and not null
  int64_t Status = 0;
  int64_t CreateTime = 0;
};

bool decodeGroupIDRecord(std::string_view line, groupIDRecord& rec) {
  auto members = base::json::Members(line);
  if (!members) return false;
  bool ok = true;
  constexpr std::string_view record = "groupIDRecord";
  for (const auto& m : *members) {
    if (fields::KeyIs(m.key, "id")) {
      ok &= !fields::Int(m.value, rec.ID, 64, record, "id");
    } else if (fields::KeyIs(m.key, "session_id")) {
      ok &= !fields::String(m.value, rec.SessionID, record, "session_id");
    } else if (fields::KeyIs(m.key, "group_id")) {
      ok &= !fields::Int(m.value, rec.GroupID, 64, record, "group_id");
    } else if (fields::KeyIs(m.key, "type")) {
      // Only whether the type is non-empty counts; decode it without keeping it.
      std::string t;
      if (fields::String(m.value, t, record, "type")) {
        ok = false;
      } else if (!fields::IsNull(m.value)) {
        rec.HasType = !t.empty();
      }
    } else if (fields::KeyIs(m.key, "content")) {
      const std::string_view v = fields::TrimSpace(m.value);
      rec.HasContent = !v.empty() && !fields::IsNull(v);
    } else if (fields::KeyIs(m.key, "status")) {
      ok &= !fields::Int(m.value, rec.Status, 8, record, "status");
    } else if (fields::KeyIs(m.key, "create_time")) {
      ok &= !fields::Int(m.value, rec.CreateTime, 64, record, "create_time");
    }
  }
  return ok;
}

// forEachRolloutLine splits r into lines through a 64 KiB buffer and hands each trimmed non-empty
// line to fn; an error of fn stops and is returned; a read error gives "<what>: <cause>" wrapped in
// ErrCorruptData.
template <class Fn>
base::Error forEachRolloutLine(base::Reader& r, std::string_view what, Fn&& fn) {
  constexpr size_t kBuffer = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  std::string carry;
  auto handle = [&](std::string_view line) -> base::Error {
    const std::string_view t = fields::TrimSpace(line);
    if (t.empty()) return {};
    return fn(t);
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

base::Result<RolloutItem> DecodeJSONLLine(std::string_view line) {
  const std::string_view t = fields::TrimSpace(line);
  if (t.empty()) return std::unexpected(base::Errorf("%w: empty line", ErrCorruptData));
  RolloutItem item;
  if (base::Error err = decodeItemFields(t, item))
    return std::unexpected(base::Errorf("%w: unmarshal line: %v", ErrCorruptData, err));
  if (base::Error err = item.Validate()) return std::unexpected(err);
  return item;
}

base::Error ReadRolloutJSONL(base::Reader& r, const RolloutVisitor& visit) {
  return forEachRolloutLine(r, "read rollout", [&](std::string_view line) -> base::Error {
    auto item = DecodeJSONLLine(line);
    if (!item) return {};  // a bad line is skipped without a report
    return visit(std::move(*item));
  });
}

base::Result<std::vector<int64_t>> ReadRolloutGroupIDs(base::Reader& r) {
  std::vector<int64_t> ids;
  base::Error err =
      forEachRolloutLine(r, "read rollout group ids", [&](std::string_view line) -> base::Error {
        groupIDRecord rec;
        if (!decodeGroupIDRecord(line, rec)) return {};
        if (rec.ID <= 0 || !ValidSessionID(rec.SessionID) || rec.GroupID <= 0 || !rec.HasType ||
            !rec.HasContent || static_cast<uint8_t>(rec.Status) > 1 || rec.CreateTime <= 0)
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

bool IsSuccessfulCompactPoint(const RolloutItem* item) {
  if (item == nullptr || item->Type != "component.end") return false;
  if (item->Content.empty() || item->Content == "null") return false;
  // compactContent {type, full_content *compactFullInfo{err, summary}}
  auto members = base::json::Members(item->Content);
  if (!members) return false;
  constexpr std::string_view record = "compactContent";
  std::string type;
  bool hasFull = false;
  std::string errText, summary;
  for (const auto& m : *members) {
    if (fields::KeyIs(m.key, "type")) {
      if (fields::String(m.value, type, record, "type")) return false;
    } else if (fields::KeyIs(m.key, "full_content")) {
      if (fields::IsNull(m.value)) {
        hasFull = false;
        continue;
      }
      auto full = base::json::Members(m.value);
      if (!full) return false;  // not an object: the decode fails
      hasFull = true;
      for (const auto& f : *full) {
        if (fields::KeyIs(f.key, "err")) {
          if (fields::String(f.value, errText, "compactFullInfo", "err")) return false;
        } else if (fields::KeyIs(f.key, "summary")) {
          if (fields::String(f.value, summary, "compactFullInfo", "summary")) return false;
        }
      }
    }
  }
  return type == "c_compact" && hasFull && errText.empty() && !summary.empty();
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

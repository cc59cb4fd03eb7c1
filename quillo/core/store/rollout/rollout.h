// Rollout items and the rollout log format: the RolloutItem record and its
// validation, the line codec (the only code that turns items into lines of rollout.jsonl and lines
// into items), the compact-point test and the continuation of a session, the conversion into the
// public API's message item, the error kinds of the package, and the operation set RolloutStore
// with its query and page types.
//
//   std::string line;
//   if (base::Error err = rollout::EncodeJSONL(item, line)) ...;   // one line with its line feed
//   rollout::ReadRolloutJSONL(reader, [&](rollout::RolloutItem&& it) { ...; return base::Error{}; });
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/rare.h"
#include "base/shared_text.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace quillo::core::store::rollout {

// Error kinds. An error of this package that belongs to a kind wraps the kind's value (test with
// base::Is) and its text begins with the kind's text, then ": " and the detail.
extern const base::Error ErrInvalidArgument;     // "rollout: invalid argument"
extern const base::Error ErrCorruptData;         // "rollout: corrupt data"
extern const base::Error ErrDuplicateAppend;     // "rollout: duplicate append"
extern const base::Error ErrSessionRemoved;      // "rollout: session removed"
extern const base::Error ErrPermissionDenied;    // "rollout: permission denied"
extern const base::Error ErrBackendUnavailable;  // "rollout: backend unavailable"
extern const base::Error ErrInvalidCursor;       // "rollout: invalid cursor"

// MessageType is an event type name such as "component.end". A session's items have a handful of
// names among them, so a name the store knows (every event type a run records) is held as a
// pointer to the one copy of it the process keeps; any other name is held as a text of its own. It
// stands where a string is read: compared with texts, formatted, converted to one.
class MessageType {
 public:
  MessageType() = default;
  MessageType(std::string_view name);  // NOLINT(google-explicit-constructor): stands where a string did
  MessageType(const std::string& name) : MessageType(std::string_view(name)) {}  // NOLINT
  MessageType(const char* name) : MessageType(std::string_view(name)) {}         // NOLINT
  MessageType(const MessageType& o) : text_(o.owned() ? new std::string(*o.text_) : o.text_) {}
  MessageType(MessageType&& o) noexcept : text_(std::exchange(o.text_, nullptr)) {}
  MessageType& operator=(const MessageType& o) {
    if (this != &o) *this = MessageType(o);
    return *this;
  }
  MessageType& operator=(MessageType&& o) noexcept {
    std::swap(text_, o.text_);
    return *this;
  }
  ~MessageType() {
    if (owned()) delete text_;
  }

  const std::string& str() const { return text_ ? *text_ : none(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  // Known: the name is one of the process's own copies (not a text of this value's own).
  bool Known() const { return text_ != nullptr && !owned(); }
  // Format formats the name as a string (base::Sprintf's verbs).
  void Format(base::FmtState& f, char verb) const;

  friend bool operator==(const MessageType& a, const MessageType& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const MessageType& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const MessageType& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const MessageType& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const MessageType& a, const MessageType& b) { return a.str() <=> b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const MessageType& t) { return os << t.str(); }

 private:
  static const std::string& none();
  // owned: text_ is this value's own text, not one of the known names.
  bool owned() const;
  const std::string* text_ = nullptr;  // null for the empty name
};

// ExtraJSON is an item's extra: a raw JSON value most items lack (an empty one takes no text), and
// coded as the raw value it holds (<>& escaped, left out when empty).
struct ExtraJSON : base::RareText {
  using base::RareText::RareText;
  ExtraJSON() = default;
};

// NormalizeMessageType trims leading and trailing white space. Validation and the compact-point
// test use the type exactly as stored.
std::string NormalizeMessageType(std::string_view t);

// CCMessageStatus: 0 a live message, 1 a deleted one; any other value is invalid.
using CCMessageStatus = int8_t;
inline constexpr CCMessageStatus CCMessageStatusNormal = 0;
inline constexpr CCMessageStatus CCMessageStatusDeleted = 1;

// SessionText is an item's session id: a text that never changes, shared by the items that a
// store holds of one session (a long session's items are many, its id one) instead of copied into
// each (ShareFrom), and coded as a string (null leaves it as it was, as a string's does).
struct SessionText : base::RareText {
  using base::RareText::RareText;
  SessionText() = default;
};

// RolloutItem is one message event of one run group; the fields in the key order of a line.
struct RolloutItem {
  int64_t ID = 0;         // "id": above 0, unique within the session
  SessionText SessionID;  // "session_id": names the session's folder
  int64_t GroupID = 0;    // "group_id": the run group (turn); groups are ordered by it
  MessageType Type;       // "type": not empty
  std::string Content;    // "content": a raw JSON value, never empty nor the literal null
  CCMessageStatus Status = CCMessageStatusNormal;  // "status"
  int64_t CreateTime = 0;                          // "create_time": Unix milliseconds, above 0
  ExtraJSON Extra;  // "extra": a raw JSON value; empty means none (left out of the line)

  // Validate runs its checks in order; every failure wraps ErrInvalidArgument.
  base::Error Validate() const;
  friend bool operator==(const RolloutItem&, const RolloutItem&) = default;

  static constexpr std::string_view kRecordName = "RolloutItem";
  static constexpr std::string_view kRecordPackage = "rollout";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::EscapeHTML, base::record::OmitEmpty, base::record::Raw;
    v("id", s.ID);
    v("session_id", s.SessionID);
    v("group_id", s.GroupID);
    v("type", s.Type);
    v("content", s.Content, Raw | EscapeHTML);
    v("status", s.Status);
    v("create_time", s.CreateTime);
    v("extra", s.Extra, Raw | EscapeHTML | OmitEmpty);
  }
};

// ItemPtr is an item as stores hand it out: shared, never changed once published.
using ItemPtr = std::shared_ptr<const RolloutItem>;

// ValidateItem is Validate for an item that may be absent ("nil item").
base::Error ValidateItem(const RolloutItem* item);
// ValidSessionID is the session-id rule (validation step 3): not empty, and no character at or
// below U+0020, no ".", "/", ":", "\" or U+007F. Bytes beyond ASCII pass.
bool ValidSessionID(std::string_view id);

// EncodeJSONL appends one line (compact JSON, keys in order, <>& and U+2028/9 escaped, then a line
// feed) to out. It validates first; a content or extra that is not JSON fails with
// "rollout: corrupt data: marshal item: ...". On failure out is left as it was.
base::Error EncodeJSONL(const RolloutItem& item, std::string& out);
// CanonicalJSON is the form a raw value takes in a line: compact, <>& and U+2028/9 escaped. An
// invalid value gives the syntax error.
base::Result<std::string> CanonicalJSON(std::string_view raw);

// DecodeJSONLLine decodes one line (white space around it allowed, keys in any order, unknown keys
// ignored) and validates the item. Errors: "rollout: corrupt data: empty line",
// "rollout: corrupt data: unmarshal line: ..." or the validation error.
base::Result<RolloutItem> DecodeJSONLLine(std::string_view line);

// ReadRolloutJSONL reads r line by line through a 64 KiB buffer (lines may be longer) and hands each
// good item to visit in file order; a bad line is skipped, handed to bad (when given) with the
// offset of its first byte and why it did not decode. An error of visit stops the reading and is
// returned as it is; a read error gives "rollout: corrupt data: read rollout: ...".
using RolloutVisitor = std::function<base::Error(RolloutItem&& item)>;
using BadLineFunc = std::function<void(int64_t offset, const base::Error& why)>;
base::Error ReadRolloutJSONL(base::Reader& r, const RolloutVisitor& visit, const BadLineFunc& bad = nullptr);
// ReadRolloutGroupIDs gives the distinct group ids of the good lines in ascending order, without
// keeping any content in memory.
base::Result<std::vector<int64_t>> ReadRolloutGroupIDs(base::Reader& r);

// IsSuccessfulCompactPoint: the item ends a context compaction that produced a summary.
bool IsSuccessfulCompactPoint(const RolloutItem* item);
// ItemsAfterLastCompact is the continuation: the last successful compact point and every item after
// it, or the whole list when there is none. Always a new list.
std::vector<ItemPtr> ItemsAfterLastCompact(std::span<const ItemPtr> items);

// ToMessageItem converts a valid item into the public API's message item (its extra not carried).
using MessageItem = rer_over::qvoclients::publicapi::MessageItem;
base::Result<MessageItem> ToMessageItem(const RolloutItem& item);

// RolloutQuery selects one page of a session's history.
struct RolloutQuery {
  std::string SessionID;
  int Limit = 0;       // most event groups on the page; above 0
  std::string Cursor;  // empty for the newest page, else a group id: only older groups
  bool IncludeDeleted = false;
  std::string ExcludeGroupID;  // empty, or one group id whose items are left out
};

// RolloutPage holds whole groups, oldest first; Total counts the live items of the whole session.
struct RolloutPage {
  std::vector<ItemPtr> Items;
  std::string NextCursor;
  bool HasMore = false;
  bool Complete = true;
  int64_t Total = 0;
};

// ContinuationMark is where a continuation read ended, as the store that gave it names it: a later
// read since the mark may give only the items appended after it. Version 0 names no read.
struct ContinuationMark {
  uint64_t Version = 0;  // the store's state of the session's log the read saw
  size_t Start = 0;      // where the continuation began in the log
  size_t End = 0;        // the log items the read went over
  friend bool operator==(const ContinuationMark&, const ContinuationMark&) = default;
};

// ContinuationSince is a continuation read since a mark: the whole continuation, or (Whole false)
// the items appended after the mark's, tombstoned groups left out either way.
struct ContinuationSince {
  std::vector<ItemPtr> Items;
  bool Whole = true;
  ContinuationMark Mark;  // where this read ended; Version 0 when no later read can go on from it
  // List, when the store has one, is the whole continuation as the store's own list, which it
  // never changes while a reader holds it: a reader keeps it instead of a list of its own.
  std::shared_ptr<const std::vector<ItemPtr>> List;
};

// RolloutStore is the operation set of every rollout store.
class ContinuationCache;
class CreatedSessionMarker;
class ReadStateSource;
class SessionRemover;
class TombstoneSource;

// RolloutCapabilities is what a rollout store offers beyond RolloutStore (capabilities.h), one
// typed member each, null when it offers none; the members point into the store. A new
// capability is a member here.
struct RolloutCapabilities {
  ContinuationCache* Cache = nullptr;
  ReadStateSource* ReadState = nullptr;
  TombstoneSource* Tombstones = nullptr;
  SessionRemover* Remover = nullptr;
  CreatedSessionMarker* CreatedSessions = nullptr;
};

class RolloutStore {
 public:
  virtual ~RolloutStore() = default;
  // Capabilities names what the store offers beyond these operations; none by default.
  virtual RolloutCapabilities Capabilities() { return {}; }
  // Append writes the items (all of one session) as one batch, whole or not at all.
  virtual base::Error Append(const base::Context& ctx, std::span<const RolloutItem> items) = 0;
  virtual base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context& ctx,
                                                        const std::string& sessionID, int64_t groupID) = 0;
  // GetByID gives the item, or nullptr when there is none.
  virtual base::Result<ItemPtr> GetByID(const base::Context& ctx, const std::string& sessionID,
                                        int64_t id) = 0;
  virtual base::Result<RolloutPage> Query(const base::Context& ctx, const RolloutQuery& q) = 0;
  virtual base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                     int64_t groupID) = 0;
  // UntilLastCompact gives the session's continuation, tombstoned groups left out.
  virtual base::Result<std::vector<ItemPtr>> UntilLastCompact(const base::Context& ctx,
                                                              const std::string& sessionID) = 0;
  // UntilLastCompactSince is UntilLastCompact for a reader that holds the read that ended at since:
  // only the items appended after it while the log only grew and the continuation begins where it
  // did, else the whole continuation (so by default, and after a compaction, restore or tombstone).
  virtual base::Result<ContinuationSince> UntilLastCompactSince(const base::Context& ctx,
                                                                const std::string& sessionID,
                                                                const ContinuationMark& since);
};

// SessionRemover is offered by a store that keeps sessions' history on the local disk: when a
// session is deleted, its local history goes too, and the session's writes are refused for the rest
// of the store's life.
class SessionRemover {
 public:
  virtual ~SessionRemover() = default;
  virtual base::Error RemoveSession(const base::Context& ctx, const std::string& sessionID) = 0;
};

// TombstoneSet holds a session's tombstoned group ids.
using TombstoneSet = std::unordered_set<int64_t>;

// IsLive: the item's group is not tombstoned and the item is not deleted.
bool IsLive(const RolloutItem& item, const TombstoneSet& tombs);

// ParsePageGroupID parses a page cursor or an excluded group id (what names it in the error): -1
// when empty; text that is not a base-10 64-bit integer gives ErrInvalidCursor.
base::Result<int64_t> ParsePageGroupID(std::string_view text, std::string_view what);

// PaginateByGroup builds the page of q over items (in file order) without Total.
base::Result<RolloutPage> PaginateByGroup(std::span<const ItemPtr> items, const TombstoneSet& tombs,
                                          const RolloutQuery& q);

}  // namespace quillo::core::store::rollout

// An item's type is coded as the string it names; null leaves it as it was, as it does a string.
template <>
struct base::record::ValueTraits<quillo::core::store::rollout::MessageType> {
  static base::Error Encode(base::json::Writer& w, const quillo::core::store::rollout::MessageType& v);
  static base::Error Decode(std::string_view raw, quillo::core::store::rollout::MessageType& v);
  static bool IsEmpty(const quillo::core::store::rollout::MessageType& v) { return v.empty(); }
};

// An item's session id is coded as the string it holds.
template <>
struct base::record::ValueTraits<quillo::core::store::rollout::SessionText> {
  static base::Error Encode(base::json::Writer& w, const quillo::core::store::rollout::SessionText& v);
  static base::Error Decode(std::string_view raw, quillo::core::store::rollout::SessionText& v);
  static bool IsEmpty(const quillo::core::store::rollout::SessionText& v) { return v.empty(); }
};

// An item's extra is coded as the raw value it holds, byte for byte when read (null too), compacted
// with <>& escaped when written.
template <>
struct base::record::ValueTraits<quillo::core::store::rollout::ExtraJSON> {
  static base::Error Encode(base::json::Writer& w, const quillo::core::store::rollout::ExtraJSON& v);
  static base::Error Decode(std::string_view raw, quillo::core::store::rollout::ExtraJSON& v);
  static bool IsEmpty(const quillo::core::store::rollout::ExtraJSON& v) { return v.empty(); }
};

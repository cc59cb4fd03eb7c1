#include "quillo/core/store/store.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"
#include "quillo/core/store/rollout/rollout.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store {

const base::Error ErrInvalidConversationStoreConfig = base::New("invalid conversation store config");
const base::Error ErrSessionNotFound = base::New("session not found");
const base::Error ErrGroupNotActive = base::New("group not active");

base::Result<std::vector<RecordPtr>> ConversationStore::ReadSharedContinuation(const base::Context& ctx,
                                                                                const std::string& sessionID) {
  auto records = ReadContinuation(ctx, sessionID);
  if (!records) return std::unexpected(records.error());
  auto idOf = [](std::string_view text) -> int64_t {
    auto v = base::ParseInt(text);
    return v && *v > 0 ? *v : 0;
  };
  std::vector<RecordPtr> out;
  out.reserve(records->size());
  for (EventRecord& rec : *records) {
    out.push_back(std::make_shared<const rollout::RolloutItem>(rollout::RolloutItem{
        .ID = idOf(rec.MessageID),
        .SessionID = {},
        .GroupID = idOf(rec.GroupID),
        .Type = std::move(rec.EventType),
        .Content = rec.Data.str(),
        .Status = rec.MessageStatus,
        .CreateTime = rec.CreatedAt}));
  }
  return out;
}

base::Result<SharedRecordList> ConversationStore::ReadSharedRecordList(const base::Context& ctx,
                                                                      const std::string& sessionID) {
  auto records = ReadSharedContinuation(ctx, sessionID);
  if (!records) return std::unexpected(records.error());
  return SharedRecordList{.Records = std::make_shared<const std::vector<RecordPtr>>(std::move(*records))};
}

uint64_t NewLineage() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

bool isTransientEventType(std::string_view eventType) {
  return eventType == "error" || eventType == "warning" || eventType == "component.content";
}

std::vector<EventRecord> withoutHiddenSystemInjectRecords(std::vector<EventRecord> records) {
  std::erase_if(records, [](const EventRecord& r) {
    return history::IsHiddenSystemInjectRecord(r.EventType, r.Data);
  });
  return records;
}

void logSkippedEventType(const base::Context& ctx, std::string_view eventType) {
  if (eventType == "component.content") return;
  rer_over::pkg::logs::WithContext(ctx)->Debugf("store: skip persisting %q (transient event type)",
                                                std::string(eventType));
}

base::Result<int64_t> parseDecimalID(std::string_view text, std::string_view label) {
  auto v = base::ParseInt(text);
  if (!v) return std::unexpected(base::Errorf("rollout: invalid %s %q: %w", label, text, v.error()));
  if (*v <= 0) return std::unexpected(base::Errorf("rollout: %s must be positive, got %q", label, text));
  return *v;
}

base::Result<std::string> normalizeDecimalID(std::string_view text) {
  if (text.empty()) return std::unexpected(base::New("decimal ID is empty"));
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(base::Errorf("decimal ID %q contains a non-digit", text));
  }
  const size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

int compareDecimalIDs(std::string_view a, std::string_view b) {
  const std::string na = normalizeDecimalID(a).value_or(""), nb = normalizeDecimalID(b).value_or("");
  if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
  const int c = na.compare(nb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::pair<int64_t, int64_t> pageBounds(int64_t offset, int64_t limit, int64_t n) {
  const int64_t begin = std::clamp<int64_t>(offset, 0, n);
  // Written so that a huge limit cannot overflow.
  const int64_t end = limit > 0 && limit < n - begin ? begin + limit : n;
  return {begin, end};
}

MessagePage pageMessages(std::vector<Message> messages, const MessageQuery& q) {
  const int64_t n = static_cast<int64_t>(messages.size());
  auto [begin, end] = pageBounds(q.Offset, q.Limit, n);
  MessagePage page;
  page.Items.assign(std::make_move_iterator(messages.begin() + begin),
                    std::make_move_iterator(messages.begin() + end));
  page.Total = n;
  page.HasMore = end < n;
  return page;
}

}  // namespace quillo::core::store

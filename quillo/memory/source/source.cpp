#include "quillo/memory/source/source.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/ids.h"

namespace quillo::memory::source {

namespace {

constexpr int kMaxScanPages = 10;
constexpr int64_t kMaxPageSize = 100;
// A lookup without a SessionLookup scans one page of this size.
constexpr int64_t kLookupPageSize = 5000;

std::vector<std::string> candidateTypes() {
  return {std::string(SessionTypeClient), std::string(SessionTypeClientProject)};
}

bool isCandidateType(std::string_view type) {
  return type == SessionTypeClient || type == SessionTypeClientProject;
}

int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

memory::SourceSession sourceOf(const SessionInfo& info) {
  return memory::SourceSession{
      .SessionID = info.ID,
      .SessionType = info.Type,
      .UpdatedAt = info.UpdatedAt ? unixSeconds(*info.UpdatedAt) : 0,
      .WorkspaceDir = info.WorkspaceDir,
      .RolloutPath = info.RolloutPath,
  };
}

}  // namespace

namespace internal {

CandidateFilter normalizedFilter(const CandidateFilter& in) {
  CandidateFilter f = in;
  f.DeviceID = std::string(base::TrimSpace(f.DeviceID));
  if (f.MaxAgeDays == 0 && !f.Configured) f.MaxAgeDays = 10;
  f.MaxAgeDays = std::clamp<int64_t>(f.MaxAgeDays, 0, 90);
  if (f.MinIdleHours < 0) f.MinIdleHours = 0;
  if (f.MinIdleHours == 0 && !f.Configured) f.MinIdleHours = 6;
  if (f.MinIdleHours > 48) f.MinIdleHours = 48;
  if (f.MinGroupLength < 0 || (f.MinGroupLength == 0 && !f.Configured)) f.MinGroupLength = 2;
  if (f.ScanLimit < 1) f.ScanLimit = 100;
  if (f.ScanLimit > 1000) f.ScanLimit = 1000;
  return f;
}

}  // namespace internal

StoreDataSource::StoreDataSource(StoreDataSourceDeps deps) : deps_(deps) {}

void StoreDataSource::ExcludeSession(const std::string& id) {
  if (base::TrimSpace(id).empty()) return;
  std::lock_guard l(mu_);
  excluded_.insert(id);
}

void StoreDataSource::ReleaseExcludedSession(const std::string& id) {
  if (base::TrimSpace(id).empty()) return;
  std::lock_guard l(mu_);
  excluded_.erase(id);
}

bool StoreDataSource::excluded(const std::string& id) const {
  std::lock_guard l(mu_);
  return excluded_.contains(id);
}

base::Time StoreDataSource::now() const { return (deps_.Clock ? *deps_.Clock : base::RealClock()).Now(); }

base::Result<std::optional<memory::SourceSession>> StoreDataSource::SourceSession(const base::Context& ctx,
                                                                                  const std::string& id) {
  if (base::TrimSpace(id).empty() || excluded(id)) return std::nullopt;
  if (deps_.Lookup) {
    auto found = deps_.Lookup->GetSession(ctx, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    const SessionInfo& info = **found;
    if (!isCandidateType(info.Type) && info.Type != SessionTypeMemoryImport) return std::nullopt;
    return sourceOf(info);
  }
  auto page = deps_.Sessions->ListSessions(
      ctx, SessionQuery{.Limit = kLookupPageSize, .SessionTypes = candidateTypes(), .ExcludeAgent = true});
  if (!page) return std::unexpected(page.error());
  for (const auto& info : page->Items) {
    // The query asks for conversations only; a reader that lists more still finds no other type.
    if (info.ID == id) return isCandidateType(info.Type) ? std::optional(sourceOf(info)) : std::nullopt;
  }
  return std::nullopt;
}

CandidateScan StoreDataSource::ScanCandidates(const base::Context& ctx, const CandidateFilter& in) {
  CandidateScan scan;
  const CandidateFilter f = internal::normalizedFilter(in);
  if (f.MaxAgeDays == 0) return scan;  // a configured zero: nothing is young enough

  const base::Time current = now();
  const base::Time oldest = current - std::chrono::hours(24 * f.MaxAgeDays);
  const base::Time newest = current - std::chrono::hours(f.MinIdleHours);
  CandidateScanStats& st = scan.Stats;
  std::vector<memory::SourceSession> out;
  std::unordered_set<std::string> seen;
  int64_t received = 0;
  std::string cursor;

  for (int page = 0; page < kMaxScanPages; ++page) {
    auto got = deps_.Sessions->ListSessions(ctx, SessionQuery{
                                                     .Limit = std::min(f.ScanLimit, kMaxPageSize),
                                                     .Offset = received,
                                                     .Cursor = cursor,
                                                     .SessionTypes = candidateTypes(),
                                                     .DeviceID = f.DeviceID,
                                                     .ExcludeAgent = true,
                                                 });
    if (!got) {
      scan.Err = base::Errorf("memory source: list sessions: %w", got.error());
      return scan;
    }
    received += static_cast<int64_t>(got->Items.size());
    bool anyNew = false;
    bool full = false;
    for (const auto& item : got->Items) {
      ++st.ScannedCount;
      if (item.ID.empty()) {
        ++st.SkippedInvalidID;
        continue;
      }
      if (!seen.insert(item.ID).second) {
        ++st.SkippedDuplicate;
        continue;
      }
      anyNew = true;
      if (!isCandidateType(item.Type)) {
        ++st.SkippedType;
      } else if (!f.SkipSingleGroupFilter && f.MinGroupLength > 0 && item.GroupLength < f.MinGroupLength) {
        ++st.SkippedSingleGroup;
      } else if (excluded(item.ID)) {
        ++st.SkippedExcluded;
      } else if (base::EqualFold(item.ExecutionStatus, "running")) {
        ++st.SkippedRunning;
      } else if (!item.UpdatedAt) {
        ++st.SkippedMissingUpdated;
      } else if (*item.UpdatedAt < oldest) {
        ++st.SkippedTooOld;
      } else if (*item.UpdatedAt > newest) {
        ++st.SkippedTooRecent;
      } else {
        ++st.EligibleCount;
        out.push_back(sourceOf(item));
        if (static_cast<int64_t>(out.size()) >= f.ScanLimit) {
          full = true;
          break;
        }
      }
    }
    if (full || !anyNew || (!got->HasMore && got->NextCursor.empty())) break;
    cursor = got->NextCursor;
  }

  std::stable_sort(out.begin(), out.end(),
                   [](const memory::SourceSession& a, const memory::SourceSession& b) {
                     return a.UpdatedAt > b.UpdatedAt;
                   });
  scan.Sessions = std::move(out);
  return scan;
}

base::Result<std::vector<memory::SourceSession>> StoreDataSource::ListCandidates(
    const base::Context& ctx, const CandidateFilter& filter) {
  CandidateScan scan = ScanCandidates(ctx, filter);
  if (scan.Err) return std::unexpected(scan.Err);
  return std::move(scan.Sessions);
}

std::optional<base::Result<CandidateListing>> StoreDataSource::ListCandidatesWithStats(
    const base::Context& ctx, const CandidateFilter& filter) {
  CandidateScan scan = ScanCandidates(ctx, filter);
  if (scan.Err) return base::Result<CandidateListing>(std::unexpected(scan.Err));
  return base::Result<CandidateListing>(
      CandidateListing{.Sessions = std::move(scan.Sessions), .Stats = scan.Stats});
}

base::Result<std::string> StoreDataSource::MaxMessageID(const base::Context& ctx,
                                                        const std::string& sessionID) {
  auto events = deps_.Events->ReadEventRecordsContext(ctx, sessionID, 0, 0);
  if (!events) {
    return std::unexpected(
        base::Errorf("memory source: read events for watermark %s: %w", sessionID, events.error()));
  }
  std::string best;
  for (const auto& ev : *events) {
    const std::string_view id = base::TrimSpace(ev.MessageID);
    if (id.empty()) continue;
    if (best.empty() || compareDecimalIDs(id, best) > 0) best = std::string(id);
  }
  return best;
}

base::Result<std::vector<EventRecordInput>> StoreDataSource::FetchEvents(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  auto events = deps_.Events->ReadEventRecordsContext(ctx, sessionID, 0, 0);
  if (!events)
    return std::unexpected(base::Errorf("memory source: read events %s: %w", sessionID, events.error()));
  return std::move(*events);
}

base::Result<std::vector<EventRecordInput>> StoreDataSource::FetchEventsThrough(const base::Context& ctx,
                                                                                const std::string& sessionID,
                                                                                std::string_view watermark) {
  auto events = FetchEvents(ctx, sessionID);
  if (!events) return events;
  auto cut = FilterEventsThrough(*events, watermark);
  if (!cut) {
    return std::unexpected(
        base::Errorf("memory source: snapshot %s at %s: %w", sessionID, watermark, cut.error()));
  }
  return cut;
}

base::Result<std::vector<EventRecordInput>> FilterEventsThrough(const std::vector<EventRecordInput>& events,
                                                                std::string_view watermark) {
  const std::string_view mark = base::TrimSpace(watermark);
  if (mark.empty()) return std::unexpected(base::New("empty snapshot watermark"));

  struct groupIDs {
    bool any = false;
    std::string max;
  };
  std::map<std::string, groupIDs, std::less<>> groups;
  std::vector<std::string> keys;
  keys.reserve(events.size());
  bool found = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& ev = events[i];
    std::string key(base::TrimSpace(ev.GroupID));
    if (key.empty()) key = "__ungrouped_" + std::to_string(i);
    groupIDs& g = groups[key];
    const std::string_view id = base::TrimSpace(ev.MessageID);
    if (!id.empty()) {
      if (!g.any || compareDecimalIDs(id, g.max) > 0) g.max = std::string(id);
      g.any = true;
      if (id == mark) found = true;
    }
    keys.push_back(std::move(key));
  }
  if (!found) return std::unexpected(base::New("claimed watermark not found"));

  std::vector<EventRecordInput> kept;
  for (size_t i = 0; i < events.size(); ++i) {
    const groupIDs& g = groups.find(keys[i])->second;
    if (g.any && compareDecimalIDs(g.max, mark) <= 0) kept.push_back(events[i]);
  }
  return kept;
}

}  // namespace quillo::memory::source

// The cloud read leg over the backend's message-group listing.
#include "quillo/core/store/rollout/cloud_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/context.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/qvoclients/errors/errors.h"

namespace quillo::core::store::rollout {

namespace {

// classifyCloudError turns a failure of the backend client into the package's error kinds; what
// it does not know passes unchanged.
base::Error classifyCloudError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded))
    return base::Errorf("%w: %v", ErrBackendUnavailable, err);
  const auto* coded = base::As<rer_over::qvoclients::errors::Error>(err);
  if (coded == nullptr) return err;
  const std::string& no = coded->ErrNo;
  if (no == "Timeout" || no == "RateLimiter" || no == "ContextCanceled" || no == "ContextDeadlineExceeded")
    return base::Errorf("%w: %v", ErrBackendUnavailable, err);
  if (no == "PermissionDenied" || no == "UserUnauthorized" || no == "PrivilegeInsufficient")
    return base::Errorf("%w: %v", ErrPermissionDenied, err);
  if (no == "JSONSyntaxError") return base::Errorf("%w: %v", ErrCorruptData, err);
  return err;
}

// estimateCloudEventCount scales the session's group total by the live events per group of the
// page: the backend counts groups, a page counts items.
int64_t estimateCloudEventCount(const serverapi::MessageGroupPage& page) {
  if (page.Total < 1) return 0;
  int64_t groups = 0, events = 0;
  for (const serverapi::MessageGroup& g : page.Groups) {
    ++groups;
    for (const serverapi::ArchiveEvent& ev : g.Events) {
      if (ev.MessageStatus != CCMessageStatusDeleted) ++events;
    }
  }
  if (groups == 0 || events == 0) return page.Total;
  return static_cast<int64_t>(std::llround(static_cast<double>(page.Total) * static_cast<double>(events) /
                                           static_cast<double>(groups)));
}

base::Result<ItemPtr> fromArchiveEvent(const std::string& sessionID, const serverapi::ArchiveEvent& ev) {
  auto id = base::ParseInt(ev.MessageID);
  if (!id) return std::unexpected(base::Errorf("%w: parse message_id %q: %v", ErrCorruptData, ev.MessageID, id.error()));
  auto group = base::ParseInt(ev.GroupID);
  if (!group)
    return std::unexpected(base::Errorf("%w: parse group_id %q: %v", ErrCorruptData, ev.GroupID, group.error()));
  auto item = std::make_shared<RolloutItem>(RolloutItem{
      .ID = *id,
      .SessionID = sessionID,
      .GroupID = *group,
      .Type = ev.Event,
      .Content = ev.Data,
      .Status = ev.MessageStatus,
      .CreateTime = base::UnixMilli(ev.CreatedAt),
  });
  if (base::Error err = item->Validate())
    return std::unexpected(base::Errorf("validate cloud item %d in group %d: %w", item->ID, item->GroupID, err));
  return ItemPtr(std::move(item));
}

// flattenCloudGroups maps the page's groups into items ordered by group, page order inside a
// group; the excluded group, and deleted events unless asked for, are left out.
base::Result<std::vector<ItemPtr>> flattenCloudGroups(const std::string& sessionID,
                                                      const std::vector<serverapi::MessageGroup>& groups,
                                                      bool includeDeleted, const std::string& excludeGroupID) {
  int64_t exclude = 0;
  const bool excluding = !excludeGroupID.empty();
  if (excluding) {
    auto parsed = base::ParseInt(excludeGroupID);
    if (!parsed) return std::unexpected(base::Errorf("%w: exclude group id %q", ErrInvalidCursor, excludeGroupID));
    exclude = *parsed;
  }
  std::vector<ItemPtr> items;
  for (const serverapi::MessageGroup& g : groups) {
    auto id = base::ParseInt(g.GroupID);
    if (!id) return std::unexpected(base::Errorf("%w: group id %q", ErrCorruptData, g.GroupID));
    if (excluding && *id == exclude) continue;
    for (const serverapi::ArchiveEvent& ev : g.Events) {
      if (!includeDeleted && ev.MessageStatus == CCMessageStatusDeleted) continue;
      auto item = fromArchiveEvent(sessionID, ev);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const ItemPtr& a, const ItemPtr& b) { return a->GroupID < b->GroupID; });
  return items;
}

class cloudRolloutStore : public RolloutStore {
 public:
  explicit cloudRolloutStore(std::shared_ptr<serverapi::CloudGroupAPI> client) : client_(std::move(client)) {}

  base::Error Append(const base::Context&, std::span<const RolloutItem>) override {
    return base::Errorf("%w: cloud store does not support direct Append; writes go through local store + syncer",
                        ErrPermissionDenied);
  }

  base::Error TombstoneGroup(const base::Context&, const std::string&, int64_t) override {
    return base::Errorf("%w: cloud store does not support TombstoneGroup", ErrPermissionDenied);
  }

  base::Result<RolloutPage> Query(const base::Context& ctx, const RolloutQuery& q) override {
    if (q.SessionID.empty() || q.Limit <= 0)
      return std::unexpected(
          base::Errorf("%w: session id and a positive limit are required", ErrInvalidArgument));
    auto got = client_->ReadMessageGroupPage(
        ctx, q.SessionID, {.Limit = std::min(q.Limit, kCloudMaxPageGroups), .Cursor = q.Cursor});
    if (!got) return std::unexpected(classifyCloudError(got.error()));
    auto items = flattenCloudGroups(q.SessionID, got->Groups, q.IncludeDeleted, q.ExcludeGroupID);
    if (!items) return std::unexpected(items.error());
    return RolloutPage{.Items = std::move(*items),
                       .NextCursor = got->NextCursor,
                       .HasMore = got->HasMore,
                       .Complete = true,
                       .Total = estimateCloudEventCount(*got)};
  }

  base::Result<ItemPtr> GetByID(const base::Context& ctx, const std::string& sessionID, int64_t id) override {
    auto all = scanAll(ctx, sessionID);
    if (!all) return std::unexpected(all.error());
    for (ItemPtr& it : *all) {
      if (it->ID == id) return std::move(it);
    }
    return ItemPtr{};
  }

  base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& sessionID,
                                                int64_t groupID) override {
    if (sessionID.empty())
      return std::unexpected(base::Errorf("%w: session id is required", ErrInvalidArgument));
    // No group lies above the largest id, and its successor does not exist as a cursor.
    if (groupID == std::numeric_limits<int64_t>::max()) return std::vector<ItemPtr>{};
    // The cursor is exclusive: one above the wanted id brings back the first group at or below it.
    auto got = client_->ReadMessageGroupPage(ctx, sessionID, {.Limit = 1, .Cursor = std::to_string(groupID + 1)});
    if (!got) return std::unexpected(classifyCloudError(got.error()));
    auto items = flattenCloudGroups(sessionID, got->Groups, false, "");
    if (!items) return std::unexpected(items.error());
    std::erase_if(*items, [&](const ItemPtr& it) { return it->GroupID != groupID; });
    return std::move(*items);
  }

  base::Result<std::vector<ItemPtr>> UntilLastCompact(const base::Context& ctx,
                                                      const std::string& sessionID) override {
    if (sessionID.empty())
      return std::unexpected(base::Errorf("%w: session id is required", ErrInvalidArgument));
    auto got = client_->ReadContinuationGroups(ctx, sessionID, "");
    if (!got) return std::unexpected(classifyCloudError(got.error()));
    if (!got->Status.empty() && got->Status != "reset")
      return std::unexpected(
          base::Errorf("%w: full continuation returned status %q", ErrCorruptData, got->Status));
    auto items = flattenCloudGroups(sessionID, got->Groups, true, "");
    if (!items) return std::unexpected(items.error());
    return ItemsAfterLastCompact(*items);
  }

 private:
  // scanAll reads the session's whole cloud history, deleted items left out, newest pages first.
  base::Result<std::vector<ItemPtr>> scanAll(const base::Context& ctx, const std::string& sessionID) {
    std::vector<ItemPtr> all;
    RolloutQuery q{.SessionID = sessionID, .Limit = kCloudMaxPageGroups};
    for (;;) {
      auto page = Query(ctx, q);
      if (!page) return std::unexpected(page.error());
      all.insert(all.end(), std::make_move_iterator(page->Items.begin()),
                 std::make_move_iterator(page->Items.end()));
      if (!page->HasMore || page->NextCursor.empty()) return all;
      q.Cursor = page->NextCursor;
    }
  }

  const std::shared_ptr<serverapi::CloudGroupAPI> client_;
};

}  // namespace

base::Result<std::shared_ptr<RolloutStore>> NewCloudRolloutStore(std::shared_ptr<serverapi::CloudGroupAPI> client) {
  if (!client)
    return std::unexpected(base::Errorf("%w: cloud store requires serverapi client", ErrInvalidArgument));
  return std::make_shared<cloudRolloutStore>(std::move(client));
}

}  // namespace quillo::core::store::rollout

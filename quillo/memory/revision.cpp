// Published phase-2 revisions: built from a consolidation's result, stored by its completion, read
// back by the personal presentation; and the gate that initialises the workspace only while no
// consolidation runs.
#include "quillo/memory/revision.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/store.h"

namespace quillo::memory {

namespace {

// revisionPayload is the stored JSON of a revision; its summary lives in a column of its own. An
// empty inventory is stored as null.
struct revisionPayload {
  std::string Revision;
  base::record::JSONList<publishedSource> Sources;
  static constexpr std::string_view kRecordName = "revisionPayload";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("revision", s.Revision);
    v("sources", s.Sources);
  }
};

}  // namespace

std::optional<PublishRevision> publishedRevision(const Phase2Result& result, std::string_view inputWatermark) {
  if (result.PublishedDigest.empty() || !result.Publication) return std::nullopt;
  PublishRevision rev;
  rev.ID = base::Sprintf("snapshot-%s-%s", inputWatermark, result.PublishedDigest);
  for (const SnapshotFile& f : result.Publication->BaselineFiles) {
    if (f.Path == "memory_summary.md") {
      rev.Summary = f.Content;
      break;
    }
  }
  for (const Stage1Output& o : result.SelectedOutputs) {
    std::string title(base::TrimSpace(o.RolloutSlug));
    if (title.empty()) title = "rollout-" + o.SourceSessionID;
    rev.Inventory.push_back(publishedSource{.Page = publishedPage{.Path = "rollout/" + o.SourceSessionID,
                                                                  .Title = std::move(title),
                                                                  .Summary = "",
                                                                  .Content = o.RolloutSummary}});
  }
  return rev;
}

base::Error Store::savePublishedRevision(const base::Context& ctx, ImmediateTx& tx,
                                         const std::optional<PublishRevision>& rev) {
  if (!rev) return {};
  revisionPayload payload{.Revision = rev->ID, .Sources = {}};
  payload.Sources.assign(rev->Inventory.begin(), rev->Inventory.end());
  auto encoded = base::record::Marshal(payload);
  if (!encoded) return encoded.error();
  // The revision id is unique: a revision recorded before fails the insert.
  auto res = tx.Exec(ctx,
                     "INSERT INTO memory_publish_revisions (revision, payload, summary, status)"
                     " VALUES (?, ?, ?, 'published')",
                     {rev->ID, *encoded, rev->Summary});
  if (!res) return res.error();
  return {};
}

base::Result<PublishRevision> Store::PublishedRevision(const base::Context& ctx, std::string_view revisionID) {
  PublishRevision rev;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto row = conn.QueryRow(ctx,
                             "SELECT payload, summary FROM memory_publish_revisions"
                             " WHERE revision = ? AND status = 'published'",
                             {revisionID});
    if (!row) return row.error();
    revisionPayload payload;
    if (base::Error e = base::record::Unmarshal(row->Text(0), payload)) return e;
    rev.ID = std::move(payload.Revision);
    rev.Inventory.assign(payload.Sources.begin(), payload.Sources.end());
    rev.Summary = row->Text(1);
    return {};
  });
  if (err) return std::unexpected(err);
  return rev;
}

base::Result<PublishRevision> Store::LatestPublishedRevision(const base::Context& ctx) {
  std::string id;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto row = conn.QueryRow(ctx,
                             "SELECT revision FROM memory_publish_revisions WHERE status = 'published'"
                             " ORDER BY sequence DESC LIMIT 1");
    if (!row) return row.error();
    id = row->Text(0);
    return {};
  });
  if (err) return std::unexpected(err);
  return PublishedRevision(ctx, id);
}

base::Result<bool> Store::initializeWorkspaceIfIdle(const base::Context& ctx, const TxFunc& step) {
  bool ran = false;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    // A consolidation that is running, even on an ended lease not yet reclaimed, may still write
    // the workspace.
    auto running = tx.QueryRowContext(
        ctx, "SELECT 1 FROM jobs WHERE kind = 'memory_consolidate_global' AND status = 'running' LIMIT 1");
    if (running) return {};
    if (!base::Is(running.error(), sqlite::ErrNoRows)) return running.error();
    if (step) {
      if (base::Error e = step(tx)) return e;
    }
    ran = true;
    return {};
  });
  if (err) return std::unexpected(err);
  return ran;
}

}  // namespace quillo::memory

// The records of the memory store: stage-1 outputs and their two completions, memory runs, their
// job links and trace, the phase-2 selection and the pruning of old outputs.
#include <algorithm>
#include <cstdint>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/store.h"
#include "quillo/memory/store_internal.h"

namespace quillo::memory {

using internal::fromUnix;
using internal::optTime;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kPruneBatch = 200;

// The statements are whole constants; these macros only share their common parts (undefined at
// the end of the file).
// The columns of a Stage1Output, in its field order.
#define MEMORY_OUTPUT_COLUMNS                                                                              \
  "source_session_id, watermark_message_id, rollout_summary, rollout_slug, COALESCE(source_updated_at, 0)," \
  " COALESCE(rollout_path, ''), COALESCE(workspace_dir, ''), generated_at, selected_for_phase2,"           \
  " COALESCE(selected_for_phase2_watermark, '')"

Stage1Output scanOutput(const sqlite::Rows& r) {
  return Stage1Output{.SourceSessionID = r.Text(0),
                      .WatermarkMessageID = r.Text(1),
                      .RolloutSummary = r.Text(2),
                      .RolloutSlug = r.Text(3),
                      .SourceUpdatedAt = r.Int(4),
                      .RolloutPath = r.Text(5),
                      .WorkspaceDir = r.Text(6),
                      .GeneratedAt = r.Int(7),
                      .SelectedForPhase2 = r.Int(8) != 0,
                      .SelectedForPhase2Watermark = r.Text(9)};
}

// The recency of an output: its source session's last update when known, else when it was made.
#define MEMORY_OUTPUT_RECENCY \
  "(CASE WHEN source_updated_at IS NOT NULL AND source_updated_at <> 0 THEN source_updated_at ELSE generated_at END)"

// The output upsert rule: a new row unselected; an existing one changes only for a greater
// watermark, and never in its selection columns.
constexpr std::string_view kUpsertOutput =
    "INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
    " source_updated_at, rollout_path, workspace_dir, generated_at, selected_for_phase2,"
    " selected_for_phase2_watermark) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, NULL)"
    " ON CONFLICT (source_session_id) DO UPDATE SET watermark_message_id = excluded.watermark_message_id,"
    " rollout_summary = excluded.rollout_summary, rollout_slug = excluded.rollout_slug,"
    " source_updated_at = excluded.source_updated_at, rollout_path = excluded.rollout_path,"
    " workspace_dir = excluded.workspace_dir, generated_at = excluded.generated_at"
    " WHERE CAST(excluded.watermark_message_id AS INTEGER) > CAST(stage1_outputs.watermark_message_id AS INTEGER)";

// cutoffBefore is now minus the days in seconds; a configured number of days too large for that
// saturates instead of overflowing.
int64_t cutoffBefore(int64_t now, int64_t days) {
  int64_t span = 0, cutoff = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &span) || __builtin_sub_overflow(now, span, &cutoff)) {
    return days > 0 ? INT64_MIN : INT64_MAX;
  }
  return cutoff;
}

int clampLimit(int limit, int max, int fallback) { return limit < 1 || limit > max ? fallback : limit; }

RunRecord scanRun(const sqlite::Rows& r) {
  return RunRecord{.RunID = r.Text(0),
                   .Trigger = r.Text(1),
                   .Status = r.Text(2),
                   .Error = r.Text(3),
                   .StartedAt = optTime(r, 4),
                   .FinishedAt = optTime(r, 5),
                   .P1Prepared = r.Int(6),
                   .P1Failed = r.Int(7),
                   .P1Skipped = r.Int(8),
                   .P2Consolidated = r.Int(9) != 0,
                   .P3Published = r.Int(10) != 0};
}

RunJobRecord scanRunJob(const sqlite::Rows& r) {
  return RunJobRecord{.RunID = r.Text(0),
                      .Kind = r.Text(1),
                      .JobKey = r.Text(2),
                      .InputWatermark = r.Text(3),
                      .CreatedAt = fromUnix(r.Int(4))};
}

#define MEMORY_RUN_COLUMNS                                                                                 \
  "run_id, trigger, status, COALESCE(error, ''), started_at, finished_at, p1_prepared, p1_failed, p1_skipped," \
  " p2_consolidated, p3_published"

}  // namespace

base::Result<bool> Store::UpsertOutput(const base::Context& ctx, const Stage1Output& out) {
  if (base::TrimSpace(out.SourceSessionID).empty()) {
    return std::unexpected(base::New("memory store: empty source session id"));
  }
  bool changed = false;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx, kUpsertOutput,
                         {out.SourceSessionID, out.WatermarkMessageID, out.RolloutSummary, out.RolloutSlug,
                          out.SourceUpdatedAt, out.RolloutPath, out.WorkspaceDir, out.GeneratedAt});
    if (!res) return base::Errorf("memory store: upsert %s: %w", out.SourceSessionID, res.error());
    changed = res->RowsAffected > 0;
    return {};
  });
  if (err) return std::unexpected(err);
  return changed;
}

base::Result<Stage1Completion> Store::CompleteStage1(const base::Context& ctx, const JobClaim& claim,
                                                     Stage1Output* out, bool noop) {
  if (claim.Kind != JobKindStage1 || claim.OwnershipToken.empty()) {
    return std::unexpected(base::New("memory store: invalid stage1 claim"));
  }
  if (!noop && out == nullptr) return std::unexpected(base::New("memory store: stage1 output is required"));
  Stage1Completion result;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const int64_t now = nowUnix();
    auto row = tx.QueryRowContext(ctx,
                                  "SELECT COALESCE(pending_input_watermark, input_watermark, '') FROM jobs"
                                  " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                                  {claim.Kind, claim.JobKey, claim.OwnershipToken});
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      return base::Errorf("memory store: stage1 completion: %w", ErrOwnershipLost);
    }
    if (!row) return row.error();
    const std::string target = row->Text(0);
    row->Close();

    int64_t deleted = 0;
    if (!noop) {
      out->SourceSessionID = claim.JobKey;
      out->WatermarkMessageID = claim.InputWatermark;
      auto res = tx.Exec(ctx, kUpsertOutput,
                         {out->SourceSessionID, out->WatermarkMessageID, out->RolloutSummary, out->RolloutSlug,
                          out->SourceUpdatedAt, out->RolloutPath, out->WorkspaceDir, out->GeneratedAt});
      if (!res) return res.error();
    } else {
      auto res = tx.Exec(ctx, "DELETE FROM stage1_outputs WHERE source_session_id = ?", {claim.JobKey});
      if (!res) return res.error();
      deleted = res->RowsAffected;
    }

    // A newer watermark that arrived while the job ran sends it back to the queue.
    result.Status = std::string(compareDecimalIDs(target, claim.InputWatermark) > 0 ? JobStatusQueued : JobStatusDone);
    auto done = tx.Exec(ctx,
                        "UPDATE jobs SET status = ?, finished_at = ?, worker_id = NULL, ownership_token = NULL,"
                        " holder = NULL, lease_until = NULL, last_error = NULL, retry_at = NULL,"
                        " last_success_watermark = CASE WHEN CAST(? AS INTEGER) >"
                        " CAST(COALESCE(last_success_watermark, '0') AS INTEGER) THEN ? ELSE last_success_watermark END"
                        " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                        {result.Status, now, claim.InputWatermark, claim.InputWatermark, claim.Kind, claim.JobKey,
                         claim.OwnershipToken});
    if (!done) return done.error();
    if (base::Error e = requireSingleOwnedRow(*done, "stage1 completion ownership lost")) return e;
    if (noop && deleted == 0) return {};  // the outputs did not change: nothing to consolidate

    // The consolidation's input watermark counts the changes of the outputs.
    auto current = tx.QueryRowContext(ctx,
                                      "SELECT COALESCE(input_watermark, '0') FROM jobs"
                                      " WHERE kind = 'memory_consolidate_global' AND job_key = 'global'");
    if (!current && !base::Is(current.error(), sqlite::ErrNoRows)) return current.error();
    const bool exists = static_cast<bool>(current);
    const std::string next = incrementDecimal(exists ? current->Text(0) : std::string());
    if (exists) current->Close();
    if (!exists) {
      auto ins = tx.Exec(ctx,
                         "INSERT INTO jobs (kind, job_key, status, retry_remaining, input_watermark, run_id)"
                         " VALUES ('memory_consolidate_global', 'global', 'queued', 3, ?, ?)",
                         {next, claim.RunID});
      if (!ins) return ins.error();
    } else if (base::Error e = internal::rearmConsolidation(ctx, tx, GlobalJobKey, next, claim.RunID)) {
      return e;
    }
    // The runs that asked for this stage-1 work now wait for the consolidation that takes it in.
    auto links = tx.Exec(ctx,
                         "INSERT OR IGNORE INTO memory_run_jobs (run_id, kind, job_key, input_watermark, created_at)"
                         " SELECT DISTINCT run_id, 'memory_consolidate_global', 'global', ?, ? FROM memory_run_jobs"
                         " WHERE kind = 'memory_stage1' AND job_key = ? AND input_watermark = ?",
                         {next, now, claim.JobKey, claim.InputWatermark});
    if (!links) return links.error();
    result.ConsolidationArmed = true;
    return {};
  });
  if (err) return std::unexpected(err);
  return result;
}

base::Result<std::vector<Stage1Output>> Store::ListStage1Outputs(const base::Context& ctx, int limit) {
  limit = clampLimit(limit, 100, 20);
  std::vector<Stage1Output> outputs;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT " MEMORY_OUTPUT_COLUMNS " FROM stage1_outputs"
                           " ORDER BY generated_at DESC, source_session_id DESC LIMIT ?",
                           {limit});
    if (!rows) return base::Errorf("memory store: list stage1 outputs: %w", rows.error());
    while (rows->Next()) outputs.push_back(scanOutput(*rows));
    if (base::Error e = rows->Err()) return base::Errorf("memory store: list stage1 output rows: %w", e);
    return {};
  });
  if (err) return std::unexpected(err);
  return outputs;
}

base::Error Store::CreateRun(const base::Context& ctx, std::string_view runID, std::string_view trigger) {
  return withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx, "INSERT INTO memory_runs (run_id, trigger, status, started_at) VALUES (?, ?, 'running', ?)",
                         {runID, trigger, nowUnix()});
    return res ? base::Error() : res.error();
  });
}

base::Error Store::CreateRunForStage1Claims(const base::Context& ctx, std::string_view runID, std::string_view trigger,
                                            const std::vector<Stage1Claim>& claims) {
  if (runID.empty() || claims.empty()) return base::New("memory store: run id and stage1 claims are required");
  return withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const int64_t now = nowUnix();
    auto run = tx.Exec(ctx, "INSERT INTO memory_runs (run_id, trigger, status, started_at) VALUES (?, ?, 'running', ?)",
                       {runID, trigger, now});
    if (!run) return run.error();
    for (const Stage1Claim& c : claims) {
      auto owned = tx.Exec(ctx,
                           "UPDATE jobs SET run_id = ? WHERE kind = 'memory_stage1' AND job_key = ?"
                           " AND ownership_token = ? AND status = 'running'",
                           {runID, c.JobKey, c.OwnershipToken});
      if (!owned) return owned.error();
      if (base::Error e = requireSingleOwnedRow(*owned, "stage1 run association ownership lost")) return e;
      auto link = tx.Exec(ctx,
                          "INSERT INTO memory_run_jobs (run_id, kind, job_key, input_watermark, created_at)"
                          " VALUES (?, 'memory_stage1', ?, ?, ?)",
                          {runID, c.JobKey, c.InputWatermark, now});
      if (!link) return link.error();
    }
    return {};
  });
}

base::Error Store::FinishRun(const base::Context& ctx, std::string_view runID, std::string_view status,
                             std::string_view errorText) {
  return withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx, "UPDATE memory_runs SET status = ?, finished_at = ?, error = ? WHERE run_id = ?",
                         {status, nowUnix(), errorText, runID});
    return res ? base::Error() : res.error();
  });
}

base::Result<std::string> Store::RunTrigger(const base::Context& ctx, std::string_view runID) {
  if (!db_) return std::unexpected(base::New("memory store: store is not configured"));
  if (runID.empty()) return std::string();
  std::string trigger;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto row = conn.QueryRow(ctx, "SELECT trigger FROM memory_runs WHERE run_id = ?", {runID});
    if (row) {
      trigger = row->Text(0);
      return {};
    }
    return base::Is(row.error(), sqlite::ErrNoRows) ? base::Error() : row.error();
  });
  if (err) return std::unexpected(err);
  return trigger;
}

base::Error Store::UpdateRunCounters(const base::Context& ctx, std::string_view runID, int64_t p1Prepared,
                                     int64_t p1Failed, int64_t p1Skipped, bool p2Consolidated, bool p3Published) {
  return withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx,
                         "UPDATE memory_runs SET p1_prepared = p1_prepared + ?, p1_failed = p1_failed + ?,"
                         " p1_skipped = p1_skipped + ?, p2_consolidated = p2_consolidated + ?,"
                         " p3_published = p3_published + ? WHERE run_id = ?",
                         {p1Prepared, p1Failed, p1Skipped, p2Consolidated, p3Published, runID});
    return res ? base::Error() : res.error();
  });
}

base::Error Store::AppendTrace(const base::Context& ctx, std::string_view runID, std::string_view phase,
                               std::string_view jobKey, std::string_view status, std::string_view message,
                               std::string_view payload) {
  return withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx,
                         "INSERT INTO memory_trace (run_id, phase, job_key, status, at, message, payload)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {runID, phase, jobKey, status, nowUnix(), message, payload});
    return res ? base::Error() : res.error();
  });
}

base::Result<std::vector<RunRecord>> Store::ListRuns(const base::Context& ctx, int limit) {
  limit = clampLimit(limit, 100, 20);
  std::vector<RunRecord> runs;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx, "SELECT " MEMORY_RUN_COLUMNS " FROM memory_runs ORDER BY started_at DESC, run_id LIMIT ?",
                           {limit});
    if (!rows) return rows.error();
    while (rows->Next()) runs.push_back(scanRun(*rows));
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return runs;
}

base::Result<std::vector<RunRecord>> Store::ListRunningRuns(const base::Context& ctx) {
  std::vector<RunRecord> runs;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(
        ctx, "SELECT " MEMORY_RUN_COLUMNS " FROM memory_runs WHERE status = 'running' ORDER BY started_at, run_id");
    if (!rows) return rows.error();
    while (rows->Next()) runs.push_back(scanRun(*rows));
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return runs;
}

base::Result<std::vector<RunJobRecord>> Store::ListRunJobs(const base::Context& ctx, std::string_view runID,
                                                           int limit) {
  limit = clampLimit(limit, 500, 200);
  std::vector<RunJobRecord> links;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT run_id, kind, job_key, input_watermark, created_at FROM memory_run_jobs"
                           " WHERE (?1 = '' OR run_id = ?1) ORDER BY created_at DESC, kind, job_key LIMIT ?2",
                           {runID, limit});
    if (!rows) return rows.error();
    while (rows->Next()) links.push_back(scanRunJob(*rows));
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return links;
}

base::Result<std::vector<RunJobRecord>> Store::ListAllRunJobs(const base::Context& ctx, std::string_view runID) {
  std::vector<RunJobRecord> links;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT run_id, kind, job_key, input_watermark, created_at FROM memory_run_jobs"
                           " WHERE run_id = ? ORDER BY created_at DESC, kind, job_key",
                           {runID});
    if (!rows) return rows.error();
    while (rows->Next()) links.push_back(scanRunJob(*rows));
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return links;
}

base::Result<std::vector<std::string>> Store::ListRunIDsForJob(const base::Context& ctx, std::string_view kind,
                                                               std::string_view jobKey,
                                                               std::string_view inputWatermark) {
  std::vector<std::string> ids;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT run_id FROM memory_run_jobs"
                           " WHERE kind = ? AND job_key = ? AND input_watermark = ? AND run_id <> ''"
                           " GROUP BY run_id ORDER BY MAX(created_at) DESC, run_id",
                           {kind, jobKey, inputWatermark});
    if (!rows) return rows.error();
    while (rows->Next()) ids.push_back(rows->Text(0));
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return ids;
}

base::Result<std::vector<TraceRecord>> Store::ListTrace(const base::Context& ctx, std::string_view runID, int limit) {
  limit = clampLimit(limit, 500, 200);
  std::vector<TraceRecord> trace;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT id, run_id, phase, COALESCE(job_key, ''), status, COALESCE(message, ''),"
                           " COALESCE(payload, ''), at FROM memory_trace"
                           " WHERE (?1 = '' OR run_id = ?1) ORDER BY id DESC LIMIT ?2",
                           {runID, limit});
    if (!rows) return rows.error();
    while (rows->Next()) {
      trace.push_back(TraceRecord{.ID = rows->Int(0),
                                  .RunID = rows->Text(1),
                                  .Phase = rows->Text(2),
                                  .JobKey = rows->Text(3),
                                  .Status = rows->Text(4),
                                  .Message = rows->Text(5),
                                  .Payload = rows->Text(6),
                                  .At = fromUnix(rows->Int(7))});
    }
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return trace;
}

base::Result<std::vector<Stage1Output>> Store::ListForPhase2(const base::Context& ctx, int limit,
                                                            int64_t maxUnusedDays) {
  std::vector<Stage1Output> outputs;
  if (limit < 1) return outputs;
  const int64_t cutoff = cutoffBefore(nowUnix(), maxUnusedDays);
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    // SQLite's TRIM removes spaces only, as the selection wants.
    auto rows = conn.Query(ctx,
                           "SELECT " MEMORY_OUTPUT_COLUMNS " FROM stage1_outputs"
                           " WHERE " MEMORY_OUTPUT_RECENCY " >= ? AND TRIM(rollout_summary) <> ''"
                           " ORDER BY " MEMORY_OUTPUT_RECENCY " DESC, source_session_id DESC LIMIT ?",
                           {cutoff, limit});
    if (!rows) return base::Errorf("memory store: list for phase2: %w", rows.error());
    while (rows->Next()) outputs.push_back(scanOutput(*rows));
    if (base::Error e = rows->Err()) return base::Errorf("memory store: list for phase2 rows: %w", e);
    return {};
  });
  if (err) return std::unexpected(err);
  std::sort(outputs.begin(), outputs.end(),
            [](const Stage1Output& a, const Stage1Output& b) { return a.SourceSessionID < b.SourceSessionID; });
  return outputs;
}

base::Result<ConsolidationInput> Store::LoadConsolidationInputs(const base::Context& ctx, int limit,
                                                               int64_t maxUnusedDays) {
  auto outputs = ListForPhase2(ctx, limit, maxUnusedDays);
  if (!outputs) return std::unexpected(outputs.error());
  return ConsolidationInput{.Rollouts = std::move(*outputs)};
}

base::Error Store::MarkPhase2Selected(const base::Context& ctx, const std::vector<std::string>& sessionIDs) {
  return withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    auto clear = tx.Exec(ctx, "UPDATE stage1_outputs SET selected_for_phase2 = 0 WHERE selected_for_phase2 <> 0");
    if (!clear) return base::Errorf("memory store: clear phase2 selection: %w", clear.error());
    for (const std::string& id : sessionIDs) {
      auto mark = tx.Exec(ctx,
                          "UPDATE stage1_outputs SET selected_for_phase2 = 1,"
                          " selected_for_phase2_watermark = watermark_message_id WHERE source_session_id = ?",
                          {id});
      if (!mark) return base::Errorf("memory store: mark %s selected: %w", id, mark.error());
    }
    return {};
  });
}

base::Result<JobStatus> Store::CompletePhase2(const base::Context& ctx, const JobClaim& claim,
                                              const std::vector<Stage1Output>& outputs,
                                              const std::vector<std::optional<PublishRevision>>& revisions) {
  if (claim.Kind != JobKindConsolidateGlobal || claim.OwnershipToken.empty()) {
    return std::unexpected(base::New("memory store: invalid phase2 claim"));
  }
  JobStatus status;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    auto row = tx.QueryRowContext(ctx,
                                  "SELECT COALESCE(input_watermark, '') FROM jobs"
                                  " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                                  {claim.Kind, claim.JobKey, claim.OwnershipToken});
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      return base::Errorf("memory store: phase2 completion: %w", ErrOwnershipLost);
    }
    if (!row) return row.error();
    const std::string current = row->Text(0);
    row->Close();
    auto clear = tx.Exec(ctx, "UPDATE stage1_outputs SET selected_for_phase2 = 0 WHERE selected_for_phase2 <> 0");
    if (!clear) return base::Errorf("memory store: clear phase2 selection: %w", clear.error());
    // Only an output still at the watermark that was consolidated becomes selected.
    for (const Stage1Output& o : outputs) {
      auto mark = tx.Exec(ctx,
                          "UPDATE stage1_outputs SET selected_for_phase2 = 1, selected_for_phase2_watermark = ?"
                          " WHERE source_session_id = ? AND watermark_message_id = ?",
                          {o.WatermarkMessageID, o.SourceSessionID, o.WatermarkMessageID});
      if (!mark) return base::Errorf("memory store: mark phase2 snapshot %s: %w", o.SourceSessionID, mark.error());
    }
    status = std::string(compareDecimalIDs(current, claim.InputWatermark) > 0 ? JobStatusQueued : JobStatusDone);
    auto done = tx.Exec(ctx,
                        "UPDATE jobs SET status = ?, finished_at = ?, worker_id = NULL, ownership_token = NULL,"
                        " holder = NULL, lease_until = NULL, last_error = NULL, retry_at = NULL,"
                        " last_success_watermark = ?"
                        " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                        {status, nowUnix(), claim.InputWatermark, claim.Kind, claim.JobKey, claim.OwnershipToken});
    if (!done) return done.error();
    if (base::Error e = requireSingleOwnedRow(*done, "phase2 completion ownership lost")) return e;
    for (const auto& rev : revisions) {
      if (base::Error e = savePublishedRevision(ctx, tx, rev)) {
        return base::Errorf("memory store: record published revision: %w", e);
      }
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return status;
}

base::Result<int64_t> Store::PruneExpired(const base::Context& ctx, int64_t maxUnusedDays) {
  const int64_t cutoff = cutoffBefore(nowUnix(), maxUnusedDays);
  int64_t deleted = 0;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto res = conn.Exec(ctx,
                         "DELETE FROM stage1_outputs WHERE source_session_id IN ("
                         "SELECT source_session_id FROM stage1_outputs"
                         " WHERE selected_for_phase2 = 0 AND " MEMORY_OUTPUT_RECENCY " < ?"
                         " ORDER BY " MEMORY_OUTPUT_RECENCY ", source_session_id LIMIT ?)",
                         {cutoff, kPruneBatch});
    if (!res) return base::Errorf("memory store: prune expired: %w", res.error());
    deleted = res->RowsAffected;
    return {};
  });
  if (err) return std::unexpected(err);
  return deleted;
}

#undef MEMORY_OUTPUT_RECENCY
#undef MEMORY_OUTPUT_COLUMNS
#undef MEMORY_RUN_COLUMNS

}  // namespace quillo::memory

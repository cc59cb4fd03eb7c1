#include "quillo/memory/pipeline/snapshot.h"

#include <filesystem>
#include <system_error>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/store.h"

namespace quillo::memory::pipeline {

const base::Error ErrConsolidationUnavailable = base::New("memory consolidation: unavailable");

namespace {

class unavailableConsolidator : public Consolidator {
 public:
  Phase2Result RunConsolidateAndPublish(const base::Context& ctx, const manager::Phase2Options&,
                                        const manager::CommitFunc&) override {
    if (base::Error err = ctx.Err()) return Phase2Result{.Error = err};
    return Phase2Result{.Error = ErrConsolidationUnavailable};
  }
  base::Error ConfirmConsolidationBaseline(const base::Context&, const Phase2Result& result) override {
    return result.Publication ? ErrConsolidationUnavailable : base::Error{};
  }
};

}  // namespace

std::unique_ptr<Consolidator> NewUnavailableConsolidator() {
  return std::make_unique<unavailableConsolidator>();
}

SnapshotPipelineRunner::SnapshotPipelineRunner(LocalPipelineRunner& local,
                                               std::unique_ptr<Consolidator> consolidator)
    : local_(local), consolidator_(consolidator ? std::move(consolidator) : NewUnavailableConsolidator()) {}

base::Result<std::vector<memory::SourceSession>> SnapshotPipelineRunner::ListCandidates(
    const base::Context& ctx, const CandidateFilter& filter) {
  return local_.ListCandidates(ctx, filter);
}
std::optional<base::Result<CandidateListing>> SnapshotPipelineRunner::ListCandidatesWithStats(
    const base::Context& ctx, const CandidateFilter& filter) {
  return local_.ListCandidatesWithStats(ctx, filter);
}
base::Result<std::string> SnapshotPipelineRunner::MaxMessageID(const base::Context& ctx,
                                                               const std::string& sessionID) {
  return local_.MaxMessageID(ctx, sessionID);
}
base::Result<std::optional<memory::SourceSession>> SnapshotPipelineRunner::SourceSession(
    const base::Context& ctx, const std::string& id) {
  return local_.SourceSession(ctx, id);
}
base::Result<std::optional<phase1::Phase1Output>> SnapshotPipelineRunner::SampleStage1(
    const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark) {
  return local_.SampleStage1(ctx, source, watermark);
}
base::Result<std::optional<phase1::Phase1Output>> SnapshotPipelineRunner::SampleStage1WithConfig(
    const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark,
    const phase1::Phase1Config& cfg) {
  return local_.SampleStage1WithConfig(ctx, source, watermark, cfg);
}
base::Result<bool> SnapshotPipelineRunner::MemoryEnabled(const base::Context& ctx) {
  return local_.MemoryEnabled(ctx);
}

base::Error SnapshotPipelineRunner::ConfirmConsolidationBaseline(const base::Context& ctx,
                                                                 const Phase2Result& result) {
  return consolidator_->ConfirmConsolidationBaseline(ctx, result);
}

Phase2Result SnapshotPipelineRunner::RunConsolidateAndPublish(const base::Context& ctx,
                                                              const manager::Phase2Options& opts,
                                                              const manager::CommitFunc& commit) {
  return consolidator_->RunConsolidateAndPublish(ctx, opts, commit);
}

std::optional<base::Result<bool>> SnapshotPipelineRunner::InitializeWorkspace(const base::Context& ctx,
                                                                              bool) {
  std::unique_lock g(initMu_, std::try_to_lock);
  if (!g.owns_lock()) return base::Result<bool>(false);
  memory::Store* store = local_.Deps().Store;
  const std::string root = local_.Deps().Paths.WorkspaceRoot;
  if (!store || base::TrimSpace(root).empty()) {
    return base::Result<bool>(
        std::unexpected(base::New("memory initialization: store and workspace are required")));
  }
  // The layout is made whole even when the caller is cancelled meanwhile.
  const base::Context layoutCtx = base::WithoutCancel(ctx);
  return store->initializeWorkspaceIfIdle(
      ctx, [&](ImmediateTx&) { return EnsureWorkspaceLayout(layoutCtx, root); });
}

base::Error EnsureWorkspaceLayout(const base::Context& ctx, const std::string& root) {
  namespace fs = std::filesystem;
  if (base::Error err = ctx.Err()) return err;
  if (base::TrimSpace(root).empty()) return base::New("memory workspace: root is required");
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("memory workspace: inspect root: %w", base::New(ec.message()));
  }
  if (fs::is_symlink(st)) return base::New("memory workspace: root cannot be a symbolic link");
  if (!fs::exists(st)) {
    fs::create_directories(root, ec);
    if (ec) return base::Errorf("memory workspace: mkdir %s: %w", root, base::New(ec.message()));
    fs::permissions(root, fs::perms(0755), ec);
  }
  // Links inside the workspace could make its files reach outside it.
  std::vector<fs::path> links;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) links.push_back(it->path());
  }
  if (!ec) {
    for (const auto& l : links) {
      if (!fs::remove(l, ec) || ec) break;
    }
  }
  if (ec) return base::Errorf("memory workspace: remove symbolic links: %w", base::New(ec.message()));
  return {};
}

}  // namespace quillo::memory::pipeline

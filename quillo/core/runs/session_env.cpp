#include "quillo/core/runs/session_env.h"

#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace quillo::core::runs {

namespace common = adk::quillo_harness::agents::quilloperch::common;

std::string CanvasImageEditContextPath(std::string_view workspaceDir) {
  return base::fs::Join({workspaceDir, ".quillo", "canvas", "image_edit_context.json"});
}

base::Error removeStaleCanvasContext(const std::string& path) {
  base::Error err = base::fs::Remove(path);
  if (!err || base::Is(err, base::ErrNotExist)) return {};
  return base::Errorf("remove stale canvas context: %w", err);
}

namespace {

// canvasImageEditProbe takes canvas_image_edit out of an agent input as it arrived.
struct canvasImageEditProbe {
  std::string CanvasImageEdit;
  static constexpr std::string_view kRecordName = "canvasImageEditProbe";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("canvas_image_edit", s.CanvasImageEdit, base::record::Raw);
  }
};

// canvasImageEdit checks the member's raw value: none for absent or null, an error for anything
// but an object.
base::Result<std::optional<std::string>> canvasImageEdit(std::string_view raw) {
  const std::string_view v = base::TrimSpace(raw);
  if (v.empty() || v == "null") return std::nullopt;
  if (base::json::KindName(v) != "object") {
    return std::unexpected(base::Errorf(
        "canvas_image_edit must be a JSON object: %w",
        base::New(base::json::MismatchText("canvas_image_edit", "object", base::json::KindName(v)))));
  }
  return std::optional<std::string>(std::string(v));
}

base::Result<std::string> writeCanvasImageEditContext(std::string_view workspaceDir, std::string_view raw) {
  const std::string dir(base::TrimSpace(workspaceDir));
  if (dir.empty()) return std::string();
  const std::string path = CanvasImageEditContextPath(dir);
  auto edit = canvasImageEdit(raw);
  if (!edit) {
    if (base::Error rmErr = removeStaleCanvasContext(path))
      return std::unexpected(base::Errorf("%w; %v", edit.error(), rmErr));
    return std::unexpected(edit.error());
  }
  if (!*edit) {
    if (base::Error rmErr = removeStaleCanvasContext(path)) return std::unexpected(rmErr);
    return std::string();
  }
  if (base::Error rmErr = removeStaleCanvasContext(path)) return std::unexpected(rmErr);
  if (base::Error err = base::fs::MkdirPrivate(base::fs::Dir(path)))
    return std::unexpected(base::Errorf("create canvas context directory: %w", err));
  if (base::Error err = base::fs::WriteFile(path, **edit, 0600)) {
    if (base::Error rmErr = removeStaleCanvasContext(path))
      return std::unexpected(base::Errorf("write canvas context: %w; %v", err, rmErr));
    return std::unexpected(base::Errorf("write canvas context: %w", err));
  }
  return path;
}

}  // namespace

base::Result<std::string> WriteCanvasImageEditContext(std::string_view workspaceDir, std::string_view payload) {
  std::string raw;
  const std::string_view trimmed = base::TrimSpace(payload);
  if (base::json::KindName(trimmed) == "object") {
    // An input that does not decode carries no canvas edit.
    if (auto probe = base::record::Decode<canvasImageEditProbe>(trimmed)) raw = std::move(probe->CanvasImageEdit);
  }
  return writeCanvasImageEditContext(workspaceDir, raw);
}

base::Result<std::string> WriteCanvasImageEditContextOf(std::string_view workspaceDir,
                                                        const adk::extagent::common::Turn& turn) {
  return writeCanvasImageEditContext(workspaceDir, turn.Input.CanvasImageEditJSON);
}

std::optional<common::ProjectConfig> projectConfigFromSession(const std::optional<sessions::SessionProject>& project) {
  if (!project) return std::nullopt;
  common::ProjectConfig out{.ProjectID = project->ProjectID, .Name = project->Name,
                            .Instructions = project->Instructions};
  for (const auto& w : project->Workspaces) {
    if (!w.CWD) {
      auto st = base::fs::Lstat(w.Path);
      if (!st && base::Is(st.error(), base::ErrNotExist)) continue;
    }
    out.Workspaces.push_back({w.Path, w.CWD});
  }
  return out;
}

sessions::SessionRunConfig prepareSessionEnvironment(base::Time now, std::string_view osName,
                                                     sessions::SessionRunConfig cfg) {
  cfg.EnvironmentContext.clear();
  cfg.InjectEnvironmentContext = false;
  // The model reads every date in China time, whatever zone the machine is set to.
  const std::string date = adk::quillo_harness::agents::quilloperch::utils::DayInChina(now);
  if (cfg.Project) {
    cfg.EnvironmentContext =
        common::FormatProjectEnvironmentContext(projectConfigFromSession(cfg.Project), cfg.WorkSpaceDir, date, osName);
  } else {
    cfg.EnvironmentContext = common::FormatHostEnvironmentContext(cfg.WorkSpaceDir, osName, "", date, {});
  }
  return cfg;
}

}  // namespace quillo::core::runs
